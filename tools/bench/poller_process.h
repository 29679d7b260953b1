#pragma once
// The server benchmark's own program started again as a peer (poller or attacker mode) in a
// process of its own, spoken to over two pipes: its work and memory stay out of the server's
// figures.
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "poll_clients.h"

namespace bench {

class PollerProcess {
 public:
  PollerProcess() = default;
  ~PollerProcess();
  PollerProcess(const PollerProcess&) = delete;
  PollerProcess& operator=(const PollerProcess&) = delete;

  // Starts the pollers and waits until every connection is open.
  // intervalMs > 0: the state alone, that often on each connection.
  bool Start(uint16_t port, const std::string& token, int clients, int secs, bool fresh = false, int intervalMs = 0);
  // Starts the attacker and waits until its silent and dribbling connections are open.
  bool StartAttack(uint16_t port, const std::string& token, int idle = 1000, int slow = 64);
  // A line to the child, and its next line back ("" at its end).
  std::string Ask(const std::string& say);
  // A line to the child, whose answer is read later.
  void Tell(const std::string& say);
  // The child's next line ("" at its end).
  std::string Read() { return line(); }
  // Ends the child's standard input and reads what it says last.
  std::string Finish();
  // Starts the window and waits for its figures.
  std::optional<PollFigures> Run();

 private:
  bool start(std::vector<std::string> args);
  std::string line();

  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

// The figures of one path, or nullptr when it was not asked for.
const PathFigures* PathOf(const PollFigures& f, std::string_view path);

}  // namespace bench
