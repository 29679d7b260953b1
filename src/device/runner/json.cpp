/*
 * Builds the JSON objects for requests, events and port entries with keys in member order. Request
 * and event members after the first go through util::SetUnlessEmpty, so an unset member leaves no
 * key, while a port entry is built whole from an initializer list.
 */
#include "device/runner/json.h"

#include "util/json.h"

namespace device {

void to_json(nlohmann::ordered_json& j, const Request& r) {
  j = nlohmann::ordered_json::object();
  // The command text names a backup only; a restore and a flash leave it empty.
  j["command"] = r.Kind == JobKind::Backup ? "backup" : "";
  util::SetUnlessEmpty(j, "port", r.Port);
  util::SetUnlessEmpty(j, "image", r.Image);
  util::SetUnlessEmpty(j, "sha256", r.SHA256);
  util::SetUnlessEmpty(j, "size", r.Size);
  util::SetUnlessEmpty(j, "baud", r.Baud);
  util::SetUnlessEmpty(j, "backupDir", r.BackupDir);
  util::SetUnlessEmpty(j, "firmwareDir", r.FirmwareDir);
  util::SetUnlessEmpty(j, "fullBackup", r.FullBackup);
}

void to_json(nlohmann::ordered_json& j, const Event& e) {
  j = nlohmann::ordered_json::object();
  // The type key is always set; a None event gives "type": "".
  j["type"] = std::string(Name(e.Type));
  util::SetUnlessEmpty(j, "stage", std::string(Name(e.Stage)));
  util::SetUnlessEmpty(j, "percent", e.Percent);
  util::SetUnlessEmpty(j, "message", e.Message);
  util::SetUnlessEmpty(j, "code", e.Code);
  util::SetUnlessEmpty(j, "chip", e.Chip);
  util::SetUnlessEmpty(j, "mac", e.MAC);
  util::SetUnlessEmpty(j, "flash", e.Flash);
  util::SetUnlessEmpty(j, "port", e.Port);
  util::SetUnlessEmpty(j, "session", e.Session);
  util::SetUnlessEmpty(j, "file", e.File);
  util::SetUnlessEmpty(j, "cardid", e.CardID);
  util::SetUnlessEmpty(j, "status", e.Status);
  util::SetUnlessEmpty(j, "overwrite", e.Overwrite);
  util::SetUnlessEmpty(j, "restarted", e.Restarted);
}

// The ordered_json initializer list keeps the keys in the order written, including zero ids and a
// false recommended flag.
void to_json(nlohmann::ordered_json& j, const PortEntry& p) {
  j = nlohmann::ordered_json{{"path", p.Path},     {"vid", p.VID},     {"pid", p.PID},
                             {"serial", p.Serial}, {"label", p.Label}, {"recommended", p.Recommended}};
}

}  // namespace device
