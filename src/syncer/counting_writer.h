#pragma once
// The progress writer of transfers and copies: every chunk's length goes into the sync manager's
// byte counter ("bytesDone"), from which the speed sampler derives the speed.
#include <string_view>

namespace syncer {

class Manager;

struct countingWriter {
  Manager* m;
  // One atomic addition; never fails.
  void operator()(std::string_view chunk) const;
};

}  // namespace syncer
