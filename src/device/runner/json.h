#pragma once
// JSON forms of the records that cross the job boundary. Members in declaration order; a
// Request or Event leaves out every empty, zero or false member but its first.
#include <nlohmann/json.hpp>

#include "device/runner/event.h"
#include "device/runner/request.h"
#include "device/session/ports.h"

namespace device {

void to_json(nlohmann::ordered_json& j, const Request& r);
void to_json(nlohmann::ordered_json& j, const Event& e);
// Every member is written.
void to_json(nlohmann::ordered_json& j, const PortEntry& p);

}  // namespace device
