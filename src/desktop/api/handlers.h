#pragma once
// The API's endpoints, one file per area. Every handler runs on the request's thread and returns
// util::Status: success, or a refusal whose code the answer carries (refuse.h).
#include <nlohmann/json.hpp>

#include "desktop/api/request.h"
#include "desktop/api/services.h"
#include "desktop/http/message.h"
#include "util/error.h"

namespace desktop {

// A GET handler writes its answer into res; on failure the router answers instead.
using GetHandler = util::Status (*)(Services& s, Response& res);
// A POST handler; on success the answer is `success`, which starts as {"ok":true}.
using PostHandler = util::Status (*)(Services& s, const apiRequest& r, nlohmann::ordered_json& success);

// The state document (state.cpp).
util::Status getState(Services& s, Response& res);

// Library (library.cpp).
util::Status getCatalog(Services& s, Response& res);
util::Status getUsage(Services& s, Response& res);
util::Status chooseLibrary(Services& s, const apiRequest& r, nlohmann::ordered_json& success);
util::Status setLibrary(Services& s, const apiRequest& r, nlohmann::ordered_json& success);

// Sync (sync.cpp).
util::Status getReady(Services& s, Response& res);
util::Status startSync(Services& s, const apiRequest& r, nlohmann::ordered_json& success);
util::Status cancelSync(Services& s, const apiRequest& r, nlohmann::ordered_json& success);
util::Status checkUpdates(Services& s, const apiRequest& r, nlohmann::ordered_json& success);
util::Status fetchFirmware(Services& s, const apiRequest& r, nlohmann::ordered_json& success);

// Device jobs and the backup folder (device.cpp).
util::Status getPorts(Services& s, Response& res);
util::Status startFlash(Services& s, const apiRequest& r, nlohmann::ordered_json& success);
util::Status resetFlash(Services& s, const apiRequest& r, nlohmann::ordered_json& success);
util::Status startRestore(Services& s, const apiRequest& r, nlohmann::ordered_json& success);
util::Status cancelRestore(Services& s, const apiRequest& r, nlohmann::ordered_json& success);
util::Status startBackup(Services& s, const apiRequest& r, nlohmann::ordered_json& success);
util::Status chooseBackup(Services& s, const apiRequest& r, nlohmann::ordered_json& success);
util::Status setBackup(Services& s, const apiRequest& r, nlohmann::ordered_json& success);

// The host: language, driver, file manager, browser (host.cpp).
util::Status setLanguage(Services& s, const apiRequest& r, nlohmann::ordered_json& success);
util::Status installDriver(Services& s, const apiRequest& r, nlohmann::ordered_json& success);
util::Status reveal(Services& s, const apiRequest& r, nlohmann::ordered_json& success);
util::Status openWeb(Services& s, const apiRequest& r, nlohmann::ordered_json& success);

}  // namespace desktop
