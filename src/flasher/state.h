#pragma once
// The device job state document.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "device/runner/stage.h"
#include "util/code.h"
#include "util/time.h"

namespace flasher {

struct State {
  bool Active = false;
  device::JobKind Kind = device::JobKind::None;
  std::string Slug;
  std::string Port;
  device::Stage Stage = device::Stage::Idle;
  int Percent = 0;
  std::string Chip;
  std::string MAC;
  std::string Flash;
  std::optional<util::Code> ErrorCode;  // a failed job's
  std::string Error;
  std::vector<std::string> Logs;  // at most 400 lines
  std::string Hint;
  std::string Session;
  std::string File;
  std::string CardID;
  bool Cancelling = false;
  bool CardIDOverwritten = false;
  bool Restarted = false;
  util::Time StartedAt;
  util::Time EndedAt;  // zero while idle or running
};

// Members in declaration order, kind and stage by their names; optional members left out when
// empty, "logs" null when there are none, times in local RFC 3339.
void to_json(nlohmann::ordered_json& j, const State& s);

}  // namespace flasher
