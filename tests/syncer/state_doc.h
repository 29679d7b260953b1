#pragma once
// The sync manager's state records as the JSON text the page reads.
#include <nlohmann/json.hpp>

#include <string>

#include "util/json.h"

namespace syncertest {

template <class T>
std::string doc(const T& v) {
  return util::Dump(nlohmann::ordered_json(v));
}

// The state document of a manager that has run no job.
inline constexpr const char* kIdle =
    R"({"running":false,"kind":"","phase":"idle","total":0,"done":0,"firmwareTotal":0,"firmwareDone":0,)"
    R"("failed":0,"added":0,"updated":0,"removed":0,"failures":[],"bytesDone":0,"bytesTotal":0,"speed":0,)"
    R"("current":[],"throttledUntil":"0001-01-01T00:00:00Z","startedAt":"0001-01-01T00:00:00Z",)"
    R"("finishedAt":"0001-01-01T00:00:00Z"})";

}  // namespace syncertest
