#pragma once
// The communitysite program in a process of its own, on a pipe: its origin, its request counts
// and its catalog generation on demand. A site in its own process keeps its memory and its
// threads out of the figures of the benchmark that uses it.
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

namespace bench {

struct SiteSettings {
  std::string exe;  // the communitysite program
  int plays = 2000;
  int latencyMs = 20;
  int firmwarePercent = 10;
  int64_t firmwareSize = 2'621'440;
  int64_t playBytes = 0;  // every play's listed text padded to this many bytes (0: as made)
  std::string shape;      // a hostile listing the site serves ("tags", "junk", "topics"; empty: none)
};

class SiteProcess {
 public:
  SiteProcess() = default;
  SiteProcess(const SiteProcess&) = delete;
  SiteProcess& operator=(const SiteProcess&) = delete;
  ~SiteProcess();  // terminates the site and waits for it

  // Starts the site and reads its origin; false when it did not come up.
  bool Start(const SiteSettings& s);
  const std::string& Origin() const { return origin_; }
  // Requests served so far, by kind.
  std::map<std::string, int64_t> Counts();
  // Moves the catalog to its next generation (new revisions and firmware, renamed pictures,
  // removed and new plays); returns the generation now served, or -1 when the site is gone.
  int NextGeneration();

 private:
  std::string line();
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::string origin_;
};

// Reads one "--name=value" command-line option of the site (--plays, --latency-ms,
// --firmware-percent, --firmware-size, --communitysite) into `s`; false when `arg` is not one.
bool ParseSiteOption(std::string_view arg, SiteSettings& s);

// The communitysite program next to the benchmark programs.
std::string DefaultSite(const char* argv0);

}  // namespace bench
