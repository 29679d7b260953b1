/*
 * Builds the state document member by member into an ordered_json, so keys come out in that order.
 * The members active, stage, percent, logs and both times are always written; the rest go through
 * SetUnlessEmpty. The error code is written as its util::Name text, and logs becomes null rather
 * than an empty list.
 */
#include "flasher/state.h"

#include "util/json.h"

namespace flasher {

void to_json(nlohmann::ordered_json& j, const State& s) {
  j = nlohmann::ordered_json::object();
  j["active"] = s.Active;
  util::SetUnlessEmpty(j, "kind", std::string(device::Name(s.Kind)));
  util::SetUnlessEmpty(j, "slug", s.Slug);
  util::SetUnlessEmpty(j, "port", s.Port);
  j["stage"] = std::string(device::Name(s.Stage));
  j["percent"] = s.Percent;
  util::SetUnlessEmpty(j, "chip", s.Chip);
  util::SetUnlessEmpty(j, "mac", s.MAC);
  util::SetUnlessEmpty(j, "flash", s.Flash);
  util::SetUnlessEmpty(j, "errorCode", std::string(util::Name(s.ErrorCode)));
  util::SetUnlessEmpty(j, "error", s.Error);
  if (s.Logs.empty()) {
    j["logs"] = nullptr;
  } else {
    j["logs"] = s.Logs;
  }
  util::SetUnlessEmpty(j, "hint", s.Hint);
  util::SetUnlessEmpty(j, "session", s.Session);
  util::SetUnlessEmpty(j, "file", s.File);
  util::SetUnlessEmpty(j, "cardid", s.CardID);
  util::SetUnlessEmpty(j, "cancelling", s.Cancelling);
  util::SetUnlessEmpty(j, "cardidOverwritten", s.CardIDOverwritten);
  util::SetUnlessEmpty(j, "restarted", s.Restarted);
  // Both times are written unconditionally, so endedAt appears even while a job runs.
  j["startedAt"] = util::FormatRFC3339Local(s.StartedAt);
  j["endedAt"] = util::FormatRFC3339Local(s.EndedAt);
}

}  // namespace flasher
