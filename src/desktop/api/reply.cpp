/*
 * Writes the API's JSON answers. FromTable builds objects with sorted keys, to_json gives apiError
 * the {"code","error"} shape, and reply sets the header and status, drops any stream and stores
 * compact JSON plus a line feed as the body.
 */
#include "desktop/api/reply.h"

#include "util/json.h"

namespace desktop {

nlohmann::ordered_json FromTable(const Table& table) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [key, value] : table) j[key] = value;  // std::map: ascending byte order
  return j;
}

void to_json(nlohmann::ordered_json& j, const apiError& e) {
  j = nlohmann::ordered_json::object();
  j["code"] = e.Code;
  j["error"] = e.Message;
}

void reply(Response& res, int status, const nlohmann::ordered_json& value) {
  res.headers.Set("Content-Type", "application/json; charset=utf-8");
  res.status = status;
  res.stream.reset();
  res.body = util::Dump(value);
  res.body.push_back('\n');
}

}  // namespace desktop
