// Start-up. Until the desktop server lands, the program's one job is its self-test.
#include <cstdio>
#include <cstring>
#include <string>

#include "esp/loader.h"
#include "factory/factory.h"
#include "util/json.h"

namespace {

constexpr const char* kVersion = "0.4.1";

int runSelfTest() {
  auto stubBytes = esp::StubSize();
  util::Status factoryOK;
  if (stubBytes) factoryOK = factory::Verify();
  if (!stubBytes || !factoryOK) {
    const util::Error& e = !stubBytes ? stubBytes.error() : factoryOK.error();
    std::fprintf(stderr, "self-test failed: %s\n", e.Message().c_str());
    return 1;
  }
  nlohmann::ordered_json line;
  line["passed"] = true;
  line["version"] = kVersion;
  line["edition"] = "desktop";
  line["chip"] = "ESP32-C3";
  line["stub_bytes"] = *stubBytes;
  line["factory"] = factory::SetName;
  std::printf("%s\n", util::Dump(line).c_str());
  return 0;
}

bool isFlag(const char* arg, const char* name) {
  // Accepts -name and --name, as the command line has always been written.
  if (arg[0] != '-') return false;
  arg += arg[1] == '-' ? 2 : 1;
  return std::strcmp(arg, name) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (isFlag(argv[i], "self-test")) return runSelfTest();
  }
  std::fprintf(stderr, "usage: %s -self-test\n", argv[0]);
  return 2;
}
