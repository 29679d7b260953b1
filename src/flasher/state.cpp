#include "flasher/state.h"

namespace flasher {

namespace {

template <class T>
void omitEmpty(nlohmann::ordered_json& j, const char* key, const T& v) {
  if (v != T{}) j[key] = v;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const State& s) {
  j = nlohmann::ordered_json::object();
  j["active"] = s.Active;
  omitEmpty(j, "kind", s.Kind);
  omitEmpty(j, "slug", s.Slug);
  omitEmpty(j, "port", s.Port);
  j["stage"] = s.Stage;
  j["percent"] = s.Percent;
  omitEmpty(j, "chip", s.Chip);
  omitEmpty(j, "mac", s.MAC);
  omitEmpty(j, "flash", s.Flash);
  omitEmpty(j, "errorCode", s.ErrorCode);
  omitEmpty(j, "error", s.Error);
  if (s.Logs.empty()) {
    j["logs"] = nullptr;
  } else {
    j["logs"] = s.Logs;
  }
  omitEmpty(j, "hint", s.Hint);
  omitEmpty(j, "session", s.Session);
  omitEmpty(j, "file", s.File);
  omitEmpty(j, "cardid", s.CardID);
  omitEmpty(j, "cancelling", s.Cancelling);
  omitEmpty(j, "cardidOverwritten", s.CardIDOverwritten);
  omitEmpty(j, "restarted", s.Restarted);
  j["startedAt"] = util::FormatRFC3339Local(s.StartedAt);
  j["endedAt"] = util::FormatRFC3339Local(s.EndedAt);
}

}  // namespace flasher
