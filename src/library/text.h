#pragma once
// A bilingual text: titles, descriptions, category and topic names.
#include <nlohmann/json.hpp>

#include <string>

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

}  // namespace library
