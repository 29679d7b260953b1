#pragma once
// JSON answers of the local API.
#include <nlohmann/json.hpp>

#include <map>
#include <string>

#include "desktop/http/message.h"

namespace desktop {

// An object built from a table: written with its keys in ascending byte order, whatever order
// they were added in. Records (nlohmann::ordered_json from a to_json) keep declaration order.
using Table = std::map<std::string, nlohmann::ordered_json>;
nlohmann::ordered_json FromTable(const Table& table);

// The error body {"code":…,"error":…}.
struct apiError {
  std::string Code;
  std::string Message;
};
void to_json(nlohmann::ordered_json& j, const apiError& e);

// "application/json; charset=utf-8", the status, the value as compact JSON and a line feed.
void reply(Response& res, int status, const nlohmann::ordered_json& value);

}  // namespace desktop
