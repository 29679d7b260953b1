#pragma once
// A virtual X display of its own for the window's tests and benchmark: Xvfb on a display number
// it picks itself (so parallel runs never race for one), reachable only with a cookie of its own.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "util/error.h"

namespace windowpeer {

// Where a program looks for Xvfb; "" when it is not installed.
std::string FindXvfb();

class Xvfb {
 public:
  // Starts Xvfb with one screen of width x height and waits until it takes connections. Its
  // cookie file and log go into `folder`.
  static util::Result<std::unique_ptr<Xvfb>> Start(const std::string& folder, int width = 1600, int height = 1000);
  ~Xvfb();  // ends the server
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& Display() const { return display_; }  // ":N"
  const std::string& AuthFile() const { return auth_; }
  // "DISPLAY=..." and "XAUTHORITY=..." for a program that should show its windows here.
  std::vector<std::string> Environment() const { return {"DISPLAY=" + display_, "XAUTHORITY=" + auth_}; }

 private:
  Xvfb() = default;
  pid_t pid_ = -1;
  std::string display_;
  std::string auth_;
};

}  // namespace windowpeer
