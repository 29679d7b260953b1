/*
 * Builds the watch that WindowProbe returns: a Probe, owned by a shared pointer, hooks the shell's
 * served and shutdown callbacks and starts a thread that reads standard input line by line. Each
 * line is passed to the main thread, parsed as a command and answered through the shell's Evaluate
 * or Resize callbacks. Every report is one JSON line written with endl, so it is flushed at once
 * for the reading test. The callbacks and the reader thread each hold a shared pointer, which
 * keeps the Probe alive after WindowProbe's lambda returns.
 */
#include "window_probe.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "desktop/server.h"
#include "syncer/manager.h"
#include "window/gtk_shell.h"
#include "window/main_thread.h"

namespace harness {

namespace {

using Json = nlohmann::json;

// How long the shutdown report waits for a sync that was asked to stop.
constexpr auto kSyncStopLimit = std::chrono::seconds(30);

// Reports and commands, all on the main thread but for the reading of standard input.
class Probe : public std::enable_shared_from_this<Probe> {
 public:
  Probe(window::GtkShell& shell, desktop::Server& server, syncer::Manager& sync)
      : shell_(shell), server_(server), sync_(sync) {}

  void Attach() {
    // shared_from_this only works once the object is owned by a shared_ptr, so a Probe must be
    // made with make_shared before Attach is called, as WindowProbe does.
    auto self = shared_from_this();
    shell_.OnServed([self](const window::Served& s) { self->served(s); });
    shell_.OnShutdown([self] { self->shutdown(); });
    reader_ = std::jthread([self] { self->read(); });
  }

 private:
  static void emit(const Json& line) { std::cout << line.dump() << std::endl; }

  void served(const window::Served& s) {
    // Only the first successful GET of /api/state is reported; stateSeen_ needs no lock because
    // served runs on the main thread.
    if (stateSeen_ || s.request.method != "GET" || s.request.path != "/api/state" || s.status != 200) return;
    stateSeen_ = true;
    // Parsing with exceptions off turns a body that is not JSON into a discarded value instead of
    // throwing.
    emit({{"event", "state"},
          {"token", s.request.headers.Get("X-Vezed-Token")},
          {"body", Json::parse(s.body, nullptr, false)}});
  }

  void shutdown() {
    auto limit = std::chrono::steady_clock::now() + kSyncStopLimit;
    // Polls every 5 ms for at most kSyncStopLimit, 30 seconds; the phase is reported whether or
    // not the sync stopped in time.
    while (sync_.Running() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    emit({{"event", "shutdown"}, {"sync", std::string(syncer::Name(sync_.Snapshot().Phase))}});
  }

  void read() {
    std::string line;
    auto self = shared_from_this();
    while (std::getline(std::cin, line)) {
      // The line is captured by copy because getline overwrites it before the main thread runs the
      // command.
      window::OnMainThread([self, line] { self->command(line); });
    }
  }

  void command(const std::string& text) {
    // Text that is not JSON parses to a discarded value, which is not an object, so it gets an
    // error line with no id.
    Json cmd = Json::parse(text, nullptr, false);
    if (!cmd.is_object()) {
      emit({{"error", "not a JSON object: " + text}});
      return;
    }
    // A command without an id is answered with a null id.
    Json id = cmd.value("id", Json());
    auto answer = [id](util::Result<std::string> r) {
      if (!r) {
        emit({{"id", id}, {"error", r.error().Message()}});
        return;
      }
      emit({{"id", id}, {"value", Json::parse(*r, nullptr, false)}});
    };
    std::string what = cmd.value("do", "");
    if (what == "eval") {
      shell_.Evaluate(cmd.value("script", ""), answer);
    } else if (what == "api") {
      shell_.Evaluate(apiCall(cmd), answer);
    } else if (what == "resize") {
      // A missing width or height is sent as 0.
      shell_.Resize(cmd.value("width", 0), cmd.value("height", 0), [id](int w, int h) {
        emit({{"id", id}, {"value", {{"width", w}, {"height", h}}}});
      });
    } else {
      emit({{"id", id}, {"error", "unknown command: " + what}});
    }
  }

  // The page's own fetch, with the run's token, as its script calls the API.
  std::string apiCall(const Json& cmd) const {
    Json body = cmd.contains("body") ? cmd["body"] : Json();
    // Token, path and method all go through Json dump, so they land in the script as quoted string
    // literals; a null body sends neither body nor Content-Type. Example: path "library/choose"
    // becomes fetch("/api/library/choose", ...).
    return "const headers = {'X-Vezed-Token': " + Json(server_.Token).dump() + "};\n" +
           "const body = " + body.dump() + ";\n" +
           "if (body !== null) headers['Content-Type'] = 'application/json';\n" +
           "const r = await fetch(" + Json("/api/" + cmd.value("path", "")).dump() + ", {method: " +
           Json(cmd.value("method", "GET")).dump() + ", headers, body: body === null ? undefined : body, " +
           "cache: 'no-store'});\n" + "return {status: r.status, body: await r.text()};";
  }

  window::GtkShell& shell_;
  desktop::Server& server_;
  syncer::Manager& sync_;
  bool stateSeen_ = false;
  std::jthread reader_;
};

}  // namespace

startup::WindowWatch WindowProbe() {
  return [](window::GtkShell& shell, desktop::Server& server, syncer::Manager& sync) {
    std::make_shared<Probe>(shell, server, sync)->Attach();
  };
}

}  // namespace harness
