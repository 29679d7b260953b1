#pragma once
// A bilingual text: titles, descriptions, category and topic names.
#include <nlohmann/json.hpp>

#include <string>

#include "util/json_reader.h"

namespace library {

struct Text {
  std::string Zh;
  std::string En;
  bool operator==(const Text&) const = default;
};

// Both keys are always written.
inline void to_json(nlohmann::ordered_json& j, const Text& t) {
  j = nlohmann::ordered_json::object();
  j["zh"] = t.Zh;
  j["en"] = t.En;
}

// Where each member of a text goes when it is read (util::ReadJSON).
inline util::JSONSlot TextMembers(Text& t, const std::string& key) {
  if (key == "zh") return util::Field(t.Zh);
  if (key == "en") return util::Field(t.En);
  return util::JSONSkip{};
}

}  // namespace library
