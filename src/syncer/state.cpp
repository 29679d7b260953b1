/*
 * Bounds the texts that the sync records carry, and turns those records into the JSON of the state
 * document. Titles are cut from their end and error messages from their middle, both on character
 * boundaries and within kStateTextBytes. Each to_json overload builds its object from scratch in
 * ordered_json, so the members come out in the order they are assigned. The State overload writes
 * its failures through the Failure overload.
 */
#include "syncer/state.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "util/format.h"
#include "util/json.h"

namespace syncer {

std::string stateText(std::string_view text) { return std::string(util::CutUTF8(text, kStateTextBytes)); }

// Each language is cut on its own to the same byte limit.
library::Text stateText(const library::Text& text) { return {stateText(text.Zh), stateText(text.En)}; }

std::string stateError(std::string_view message) {
  // A message within the limit is kept whole, with no gap.
  if (message.size() <= kStateTextBytes) return std::string(message);
  constexpr std::string_view kGap = "…";
  // Example with a 512-byte limit and a 3-byte gap: room is 509 and head is at most 254 bytes. The
  // tail gets the rest, so a 1000-byte message keeps bytes from 745 on and totals 512.
  const size_t room = kStateTextBytes - kGap.size();
  const std::string_view head = util::CutUTF8(message, room / 2);
  size_t tail = message.size() - (room - head.size());
  // Forward over the continuation bytes of the character the cut falls into, as CutUTF8 goes
  // back over them.
  for (int k = 0; k < 3 && (static_cast<unsigned char>(message[tail]) & 0xc0) == 0x80; k++) tail++;
  // If the cut is still inside continuation bytes after three steps, the text is not valid UTF-8
  // there, and the first cut stands rather than shrinking further.
  if ((static_cast<unsigned char>(message[tail]) & 0xc0) == 0x80) tail = message.size() - (room - head.size());
  std::string out(head);
  out += kGap;
  out += message.substr(tail);
  return out;
}

void dropCurrent(std::vector<std::string>& current, const std::string& title) {
  if (auto it = std::find(current.begin(), current.end(), title); it != current.end()) current.erase(it);
}

std::string_view Name(JobKind kind) {
  switch (kind) {
    case JobKind::None: return "";
    case JobKind::Sync: return "sync";
    case JobKind::Move: return "move";
  }
  // Reached only for a value outside the enumerators, which then has an empty name.
  return "";
}

std::string_view Name(Phase phase) {
  switch (phase) {
    case Phase::Idle: return "idle";
    case Phase::Listing: return "listing";
    case Phase::Moving: return "moving";
    case Phase::Topics: return "topics";
    case Phase::Catalog: return "catalog";
    case Phase::Firmware: return "firmware";
    case Phase::Indexing: return "indexing";
    case Phase::Done: return "done";
    case Phase::Failed: return "failed";
    case Phase::Cancelled: return "cancelled";
  }
  return "";
}

namespace {

// A whole figure is written without a fraction ("0", "810"), as the web page's own JSON
// writer would; any other as the shortest text that reads back to the same value.
nlohmann::ordered_json number(double v) {
  constexpr double kExact = 9007199254740992.0;  // 2^53: every whole double below is exact
  // The bound also keeps the cast to int64_t within range.
  if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < kExact) return static_cast<int64_t>(v);
  return v;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Failure& f) {
  // Starting from an empty object drops whatever j held before.
  j = nlohmann::ordered_json::object();
  j["slug"] = f.Slug;
  j["title"] = f.Title;
  j["error"] = f.Error;
}

void to_json(nlohmann::ordered_json& j, const State& s) {
  j = nlohmann::ordered_json::object();
  j["running"] = s.Running;
  j["kind"] = Name(s.Kind);
  j["phase"] = Name(s.Phase);
  util::SetUnlessEmpty(j, "errorCode", std::string(util::Name(s.ErrorCode)));
  util::SetUnlessEmpty(j, "error", s.Error);
  j["total"] = s.Total;
  j["done"] = s.Done;
  j["firmwareTotal"] = s.FirmwareTotal;
  j["firmwareDone"] = s.FirmwareDone;
  j["failed"] = s.Failed;
  j["added"] = s.Added;
  j["updated"] = s.Updated;
  j["removed"] = s.Removed;
  // Made an array before the loop, so an empty list still writes [] rather than leaving the member
  // out.
  j["failures"] = nlohmann::ordered_json::array();
  for (const auto& f : s.Failures) j["failures"].push_back(f);
  j["bytesDone"] = s.BytesDone;
  j["bytesTotal"] = s.BytesTotal;
  j["speed"] = number(s.Speed);
  j["current"] = nlohmann::ordered_json::array();
  for (const auto& c : s.Current) j["current"].push_back(c);
  j["throttledUntil"] = util::FormatRFC3339Local(s.ThrottledUntil);
  j["startedAt"] = util::FormatRFC3339Local(s.StartedAt);
  j["finishedAt"] = util::FormatRFC3339Local(s.FinishedAt);
}

void to_json(nlohmann::ordered_json& j, const FetchState& f) {
  j = nlohmann::ordered_json::object();
  util::SetUnlessEmpty(j, "slug", f.Slug);
  j["running"] = f.Running;
  j["done"] = f.Done;
  util::SetUnlessEmpty(j, "errorCode", std::string(util::Name(f.ErrorCode)));
  util::SetUnlessEmpty(j, "error", f.Error);
  j["throttledUntil"] = util::FormatRFC3339Local(f.ThrottledUntil);
}

void to_json(nlohmann::ordered_json& j, const UpdateInfo& u) {
  j = nlohmann::ordered_json::object();
  j["checking"] = u.Checking;
  j["available"] = u.Available;
  j["changes"] = u.Changes;
  j["checkedAt"] = util::FormatRFC3339Local(u.CheckedAt);
  util::SetUnlessEmpty(j, "error", u.Error);
}

}  // namespace syncer
