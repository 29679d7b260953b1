#pragma once
// The memory of a process and every process it started (a web view's processes among them), as
// the kernel counts it now.
#include <sys/types.h>

#include <vector>

namespace bench {

// The process and all its descendants that are alive now.
std::vector<pid_t> ProcessTree(pid_t root);

struct TreeMemory {
  double rssMiB = 0;  // resident memory, each process counted whole (shared pages once per process)
  double pssMiB = 0;  // proportional: a page shared by n processes counts 1/n in each
  int processes = 0;
};

// The tree's memory now; processes that end while it is read are left out.
TreeMemory MeasureTree(pid_t root);

}  // namespace bench
