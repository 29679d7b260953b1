/*
 * Converts requests, events and ports to ordered JSON objects whose keys follow a fixed order.
 * Request and Event always write their first key and skip every other field that equals its
 * default. Port writes all six keys.
 */
#include "device/json.h"

namespace device {

namespace {

template <class T>
void omitEmpty(nlohmann::ordered_json& j, const char* key, const T& v) {
  // Zero, false and empty strings count as empty, so for example Percent 0 or Overwrite false
  // never appear, and a reader must treat an absent key as that default.
  if (v != T{}) j[key] = v;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Request& r) {
  // Resetting j to an empty object drops anything it held before.
  j = nlohmann::ordered_json::object();
  j["command"] = r.Command;
  omitEmpty(j, "port", r.Port);
  omitEmpty(j, "image", r.Image);
  omitEmpty(j, "sha256", r.SHA256);
  omitEmpty(j, "size", r.Size);
  omitEmpty(j, "baud", r.Baud);
  omitEmpty(j, "backupDir", r.BackupDir);
  omitEmpty(j, "firmwareDir", r.FirmwareDir);
  omitEmpty(j, "fullBackup", r.FullBackup);
}

void to_json(nlohmann::ordered_json& j, const Event& e) {
  j = nlohmann::ordered_json::object();
  j["type"] = e.Type;
  omitEmpty(j, "stage", e.Stage);
  omitEmpty(j, "percent", e.Percent);
  omitEmpty(j, "message", e.Message);
  omitEmpty(j, "code", e.Code);
  omitEmpty(j, "chip", e.Chip);
  omitEmpty(j, "mac", e.MAC);
  omitEmpty(j, "flash", e.Flash);
  omitEmpty(j, "port", e.Port);
  omitEmpty(j, "session", e.Session);
  omitEmpty(j, "file", e.File);
  omitEmpty(j, "cardid", e.CardID);
  omitEmpty(j, "status", e.Status);
  omitEmpty(j, "overwrite", e.Overwrite);
  omitEmpty(j, "restarted", e.Restarted);
}

void to_json(nlohmann::ordered_json& j, const Port& p) {
  j = nlohmann::ordered_json{{"path", p.Path},     {"vid", p.VID},     {"pid", p.PID},
                             {"serial", p.Serial}, {"label", p.Label}, {"recommended", p.Recommended}};
}

}  // namespace device
