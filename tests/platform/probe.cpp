// A program the spawn tests start. It reports what it was given and what it inherited (its
// arguments, parent, session, open descriptors, blocked and ignored signals) into the file named
// by PROBE_REPORT, written whole through a rename; then, when PROBE_WAIT names a file, it waits
// for that file to appear before it ends.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  const char* report = std::getenv("PROBE_REPORT");
  if (!report) return 2;
  std::ostringstream out;
  for (int i = 0; i < argc; i++) out << "arg " << argv[i] << "\n";
  out << "pid " << ::getpid() << "\nppid " << ::getppid() << "\nsid " << ::getsid(0) << "\n";

  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 3;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == ::dirfd(dir)) continue;
    std::error_code ec;
    out << "fd " << e->d_name << " " << std::filesystem::read_symlink(std::string("/proc/self/fd/") + e->d_name, ec).string()
        << "\n";
  }
  ::closedir(dir);

  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    for (const char* key : {"SigBlk", "SigIgn"}) {
      if (line.starts_with(std::string(key) + ":")) out << key << " " << line.substr(line.find_first_of("0123456789abcdef", 7)) << "\n";
    }
  }

  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) out << "nofile " << files.rlim_cur << "\n";

  std::string tmp = std::string(report) + ".tmp";
  std::ofstream(tmp) << out.str();
  std::filesystem::rename(tmp, report);

  if (const char* wait = std::getenv("PROBE_WAIT")) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(wait) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return 0;
}
