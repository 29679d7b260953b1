/*
 * Reads /proc once to map each parent to its children, collects the root's descendants breadth
 * first, and adds each one's Rss and Pss from smaps_rollup into a TreeMemory. Processes started
 * after that scan are not seen. A process that exits before its files are read adds nothing and is
 * not counted.
 */
#include "process_tree.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace bench {

namespace {

// The parent of every process now, from /proc/<pid>/stat.
std::multimap<pid_t, pid_t> childrenByParent() {
  std::multimap<pid_t, pid_t> children;
  DIR* proc = opendir("/proc");
  if (!proc) return children;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Skips entries whose names are not wholly a positive number, such as "." and "..".
    if (*end || pid <= 0) continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string text;
    std::getline(stat, text);
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    auto close = text.rfind(')');
    // A process that ended after readdir leaves text empty, with no ')', so it is skipped.
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    children.emplace(ppid, static_cast<pid_t>(pid));
  }
  closedir(proc);
  return children;
}

// A kB field of /proc/<pid>/smaps_rollup, in MiB; 0 when the process is gone.
void addRollup(pid_t pid, TreeMemory& m) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  bool seen = false;
  for (std::string line; std::getline(rollup, line);) {
    // The values are in kB, so "Rss:     2048 kB" parses to 2048 and gives 2.0 MiB.
    auto value = [&line](std::string_view key) { return std::stod(line.substr(key.size())) / 1024.0; };
    if (line.starts_with("Rss:")) {
      m.rssMiB += value("Rss:");
      seen = true;
    } else if (line.starts_with("Pss:")) {
      m.pssMiB += value("Pss:");
    }
  }
  // Only processes whose rollup showed an Rss line are counted.
  if (seen) m.processes++;
}

}  // namespace

std::vector<pid_t> ProcessTree(pid_t root) {
  auto children = childrenByParent();
  std::vector<pid_t> tree = {root};
  // The loop goes by index because push_back grows tree while it is walked. The root is always
  // first, even when it is not in /proc.
  for (size_t i = 0; i < tree.size(); i++) {
    auto [from, to] = children.equal_range(tree[i]);
    for (auto it = from; it != to; ++it) tree.push_back(it->second);
  }
  return tree;
}

TreeMemory MeasureTree(pid_t root) {
  TreeMemory m;
  for (pid_t pid : ProcessTree(root)) addRollup(pid, m);
  return m;
}

}  // namespace bench
