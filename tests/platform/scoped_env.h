#pragma once
// Environment variables, and the time zone, set for one test and put back afterwards.
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>

namespace testenv {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) apply(name, value ? value->c_str() : nullptr);
  }
  // A null value unsets the variable.
  void Set(const std::string& name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    apply(name, value);
  }

 private:
  static void apply(const std::string& name, const char* value) {
    if (value) {
      setenv(name.c_str(), value, 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// The process's time zone (TZ, in effect at once), e.g. "CET-1": one hour east of UTC all year.
class ScopedZone {
 public:
  ScopedZone() = default;  // the zone as it is until Set
  explicit ScopedZone(const char* tz) { Set(tz); }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;
  ~ScopedZone() {
    env_.reset();  // TZ put back first, then read again
    tzset();
  }
  void Set(const char* tz) {
    env_->Set("TZ", tz);
    tzset();
  }

 private:
  std::optional<ScopedEnv> env_{std::in_place};
};

}  // namespace testenv
