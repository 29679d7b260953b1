#include <cstdio>

#include "esp/loader.h"
#include "util/json.h"

int main() {
  auto size = esp::StubSize();
  nlohmann::ordered_json j;
  j["passed"] = size.has_value();
  j["stub_bytes"] = size.value_or(0);
  std::puts(util::Dump(j).c_str());
  return size ? 0 : 1;
}
