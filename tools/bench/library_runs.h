#pragma once
// The server benchmark's runs about the library's index: switches between a large and a small
// library while clients poll, the page's own flow through a switch back to a library whose index
// is read again, and a library whose index cannot be read, polled as the page polls.
#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

// An index of `plays` plays, each with about textBytes of description and instructions, written
// into dir; its size on disk, or 0 when it could not be written.
uintmax_t WritePaddedIndex(const std::string& dir, int plays, size_t textBytes);

// Each run makes a server of its own in a folder below work, prints its figures and its closing
// line, and is false when it could not be run. Pollers are this program again (PollerProcess).

// 32 clients ask for the state every 50 ms over kept-alive connections while the library is
// switched six times between 2,000 plays (about 55 MiB of index) and 5: "server switch:".
bool RunSwitches(const std::string& work);

// A library with a 220 MiB index, switched to a small one and back while 32 clients poll every
// 50 ms and a client follows the page's flow (the catalog asked for whenever the state's library
// changes); then, while that index is read again, ten catalog requests on connections of their
// own and fresh state requests: "switch back:".
bool RunSwitchBack(const std::string& work);

// A 220 MiB index broken in its last two bytes, opened and then polled every 4 s for 40 s as
// the page polls: the server's CPU time and its reads of the index, "broken index:".
bool RunBrokenIndex(const std::string& work);

}  // namespace bench
