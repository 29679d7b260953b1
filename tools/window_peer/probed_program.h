#pragma once
// The program (the development harness with --probe) in a process of its own: commands for its
// window go in on its standard input and its reports come back from its standard output, one
// JSON object a line (tools/harness/window_probe.h); its standard error goes to a file.
#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace windowpeer {

using Json = nlohmann::json;

class ProbedProgram {
 public:
  // Starts exe with args; env ("NAME=value") replaces or adds to this process's environment.
  static util::Result<std::unique_ptr<ProbedProgram>> Start(const std::string& exe,
                                                            const std::vector<std::string>& args,
                                                            const std::vector<std::string>& env,
                                                            const std::string& errFile);
  ~ProbedProgram();  // kills the program if it still runs
  ProbedProgram(const ProbedProgram&) = delete;
  ProbedProgram& operator=(const ProbedProgram&) = delete;

  pid_t Pid() const { return pid_; }

  // Sends a command (its "id" is filled in) and returns the id.
  int Send(Json command);
  // Waits for the answer to command `id`, at most `limit`: its "value", or the error it gave
  // (or that none came).
  util::Result<Json> Answer(int id, std::chrono::milliseconds limit);
  // Sends a command and waits for its answer.
  util::Result<Json> Ask(Json command, std::chrono::milliseconds limit);
  // Waits for the report {"event": name, ...}, at most `limit`.
  util::Result<Json> Event(const std::string& name, std::chrono::milliseconds limit);

  // Waits for the program to end, at most `limit`: its exit status, minus the signal that ended
  // it, or nothing after the limit.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  // Whether it has ended (without waiting).
  bool Ended();

 private:
  ProbedProgram() = default;
  // The first line read so far that matches, waiting for more at most until the deadline.
  template <class Match>
  std::optional<Json> take(Match match, std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;     // bytes read after the last whole line
  std::deque<Json> lines_;  // lines read and not yet taken
  int nextID_ = 1;
  std::optional<int> status_;
};

}  // namespace windowpeer
