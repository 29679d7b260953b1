#pragma once
// The device job state document.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "util/time.h"

namespace flasher {

struct State {
  bool Active = false;
  std::string Kind;  // "flash", "restore" or "backup"
  std::string Slug;
  std::string Port;
  std::string Stage;
  int Percent = 0;
  std::string Chip;
  std::string MAC;
  std::string Flash;
  std::string ErrorCode;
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

// Members in declaration order; optional members left out when empty, "logs" null when there
// are none, times in local RFC 3339.
void to_json(nlohmann::ordered_json& j, const State& s);

}  // namespace flasher
