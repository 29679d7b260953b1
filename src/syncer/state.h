#pragma once
// The documents of the sync manager that the state document shows: the sync or move job
// ("sync"), the single firmware fetch ("fetch") and the update check ("update").
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/text.h"
#include "util/code.h"
#include "util/time.h"

namespace syncer {

// "failures" lists at most this many entries; later failures are only counted.
inline constexpr size_t kMaxFailures = 500;

// The site's texts have no length limit, and these records go to the page several times a
// second: a title or message they carry is cut to this many bytes (on a character boundary).
inline constexpr size_t kStateTextBytes = 512;
std::string stateText(std::string_view text);
library::Text stateText(const library::Text& text);
// An error's message as these records keep it: within the same length, but cut in its middle
// ("…"), so that the step and path it begins with and the reason it ends with both stay.
std::string stateError(std::string_view message);

// What the job of the sync manager is.
enum class JobKind {
  None,  // before the first job
  Sync,
  Move,
};

// Where the job is: one of the running phases, or how the last job ended.
enum class Phase {
  Idle,  // before the first job
  Listing,
  Moving,
  Topics,
  Catalog,
  Firmware,
  Indexing,
  Done,
  Failed,
  Cancelled,
};

// Their texts in the state document: "", "sync", "move"; "idle", "listing", ..., "cancelled".
std::string_view Name(JobKind kind);
std::string_view Name(Phase phase);

// One failed play: its firmware download, or a folder of it that the sync may not use.
struct Failure {
  std::string Slug;
  library::Text Title;
  std::string Error;  // the error's message
};

// The job state of a sync or a library move.
struct State {
  bool Running = false;
  JobKind Kind = JobKind::None;
  syncer::Phase Phase = syncer::Phase::Idle;
  std::optional<util::Code> ErrorCode;  // Target, Network, DiskSpace or Other for a failed job
  std::string Error;
  int64_t Total = 0;  // units of work of the current phase
  int64_t Done = 0;
  int64_t FirmwareTotal = 0;
  int64_t FirmwareDone = 0;
  int64_t Failed = 0;
  int64_t Added = 0;
  int64_t Updated = 0;
  int64_t Removed = 0;
  std::vector<Failure> Failures;
  int64_t BytesDone = 0;
  int64_t BytesTotal = 0;
  double Speed = 0;                  // smoothed bytes per second
  std::vector<std::string> Current;  // "zh" titles of the plays being worked on
  util::Time ThrottledUntil;
  util::Time StartedAt;
  util::Time FinishedAt;
};

// The single-play firmware fetch.
struct FetchState {
  std::string Slug;
  bool Running = false;
  bool Done = false;
  std::optional<util::Code> ErrorCode;  // RateLimited, Network or Other
  std::string Error;
  util::Time ThrottledUntil;
};

// The result of the last update check.
struct UpdateInfo {
  bool Checking = false;
  bool Available = false;
  int64_t Changes = 0;
  util::Time CheckedAt;
  std::string Error;
};

// Removes the first entry equal to title from a "current" list; the others keep their order, so
// of two plays with the same title one entry stays while the other is still worked on.
void dropCurrent(std::vector<std::string>& current, const std::string& title);

// Members in declaration order; "errorCode", "error" and the fetch's "slug" left out when
// empty; lists always arrays; times in local RFC 3339, the zero time written as such.
void to_json(nlohmann::ordered_json& j, const Failure& f);
void to_json(nlohmann::ordered_json& j, const State& s);
void to_json(nlohmann::ordered_json& j, const FetchState& f);
void to_json(nlohmann::ordered_json& j, const UpdateInfo& u);

}  // namespace syncer
