// communitysite: the simulated community site from the command line. Prints its origin (and,
// with --tls, the file of the authority to trust) on standard output, then serves until
// interrupted or terminated. On SIGUSR1 it prints one line with the requests served so far by
// kind ("counts listing=N topic=N ..."), so a benchmark in another process can count them; on
// SIGUSR2 it moves the catalog to its next generation and prints "generation N".
#include <signal.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "community/site.h"

namespace {

constexpr const char* usage =
    "usage: communitysite [--seed=N] [--size=N] [--port=N] [--latency-ms=N] [--tls]\n"
    "                     [--firmware-percent=N] [--firmware-size=BYTES] [--authors=N] [--gallery=N]\n"
    "                     [--invalid-slug-every=N] [--no-firmware-every=N] [--other-format-every=N]\n"
    "                     [--empty-image-every=N] [--off-site-picture-every=N] [--threads=N]\n"
    "                     [--title-bytes=N] [--topic-name-chars=N] [--nesting-depth=N] [--play-bytes=N]\n"
    "                     [--shape=tags|junk|topics]\n";

bool number(std::string_view text, int64_t& out) {
  std::string s(text);
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || v < 0) return false;
  out = v;
  return true;
}

bool parse(int argc, char** argv, community::SiteOptions& o) {
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (a == "--tls") {
      o.tls = true;
      continue;
    }
    if (a.starts_with("--shape=")) {
      o.catalog.shape = std::string(a.substr(8));
      continue;
    }
    auto eq = a.find('=');
    if (!a.starts_with("--") || eq == std::string_view::npos) return false;
    std::string_view key = a.substr(2, eq - 2);
    int64_t v = 0;
    if (!number(a.substr(eq + 1), v)) return false;
    auto& c = o.catalog;
    if (key == "seed") {
      c.seed = static_cast<uint64_t>(v);
    } else if (key == "size") {
      c.size = static_cast<int>(v);
    } else if (key == "port") {
      o.port = static_cast<int>(v);
    } else if (key == "latency-ms") {
      o.latency = std::chrono::milliseconds(v);
    } else if (key == "firmware-percent") {
      c.firmwarePercent = static_cast<int>(v);
    } else if (key == "firmware-size") {
      c.firmwareSize = v;
    } else if (key == "authors") {
      c.authors = static_cast<int>(v);
    } else if (key == "gallery") {
      c.galleryPictures = static_cast<int>(v);
    } else if (key == "invalid-slug-every") {
      c.invalidSlugEvery = static_cast<int>(v);
    } else if (key == "no-firmware-every") {
      c.noFirmwareEvery = static_cast<int>(v);
    } else if (key == "other-format-every") {
      c.otherFormatEvery = static_cast<int>(v);
    } else if (key == "empty-image-every") {
      c.emptyImageEvery = static_cast<int>(v);
    } else if (key == "off-site-picture-every") {
      c.offSitePictureEvery = static_cast<int>(v);
    } else if (key == "title-bytes") {
      c.titleBytes = v;
    } else if (key == "topic-name-chars") {
      c.topicNameChars = v;
    } else if (key == "nesting-depth") {
      c.nestingDepth = v;
    } else if (key == "play-bytes") {
      c.playBytes = v;
    } else if (key == "threads") {
      o.threads = static_cast<size_t>(v);
    } else {
      return false;
    }
  }
  return o.port <= 65535;
}

}  // namespace

int main(int argc, char** argv) {
  community::SiteOptions options;
  if (!parse(argc, argv, options)) {
    std::fputs(usage, stderr);
    return 2;
  }
  // Wait for the signals in this thread only; the server's threads never see them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGUSR1);
  sigaddset(&stopSignals, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto site = community::Site::Start(options);
  if (!site) {
    std::fprintf(stderr, "communitysite: %s\n", site.error().Message().c_str());
    return 1;
  }
  (*site)->Warm();
  std::printf("%s\n", (*site)->Origin().c_str());
  if (options.tls) std::printf("%s\n", (*site)->CAFile().c_str());
  std::fflush(stdout);

  for (int sig = 0; sigwait(&stopSignals, &sig) == 0 && (sig == SIGUSR1 || sig == SIGUSR2);) {
    if (sig == SIGUSR2) {
      (*site)->NextGeneration();
      (*site)->Warm();
      std::printf("generation %d\n", (*site)->State().generation);
      std::fflush(stdout);
      continue;
    }
    std::string line = "counts";
    for (size_t k = 0; k < community::kindCount; k++) {
      auto kind = static_cast<community::Kind>(k);
      line += fmt::format(" {}={}", community::KindName(kind), (*site)->Count(kind));
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  (*site)->Stop();
  return 0;
}
