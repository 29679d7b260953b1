#pragma once
// The progress writer of library copies: every chunk's length goes into the job's byte counter
// ("bytesDone"), from which the speed sampler derives the speed.
#include <string_view>

#include "syncer/job_frame.h"

namespace syncer {

struct countingWriter {
  JobFrame& frame;
  // One atomic addition; never fails.
  void operator()(std::string_view chunk) const { frame.Count(static_cast<int64_t>(chunk.size())); }
};

}  // namespace syncer
