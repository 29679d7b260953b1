#pragma once
// The program's window on a virtual display of its own: the program (or the harness with its
// probe) in a process, with a scratch home and state folder, and an X client that looks at its
// windows and acts on them from outside.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "image_builder.h"
#include "probed_program.h"
#include "x_client.h"
#include "xvfb.h"

namespace windowtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using windowpeer::Json;
using windowpeer::ProbedProgram;
using windowpeer::Size;
using windowpeer::XID;

inline const std::string kTitle = "Ovelio 玩法社区";
// How long anything the tests wait for may take on a slow machine (sanitizers, two cores).
constexpr auto kLimit = 120s;

class WindowRig : public testing::Test {
 protected:
  void SetUp() override {
    if (windowpeer::FindXvfb().empty()) {
      GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps installs it): the window's tests need a display";
    }
    fs::create_directories(home);
    auto x = windowpeer::Xvfb::Start(scratch.path());
    ASSERT_TRUE(x) << x.error().Message();
    xvfb = std::move(*x);
    auto c = windowpeer::XClient::Connect(xvfb->Display(), xvfb->AuthFile());
    ASSERT_TRUE(c) << c.error().Message();
    x11 = std::move(*c);
  }

  // The program (OVELIO_PATH) or the harness with its probe (HARNESS_PATH), on this display,
  // with the scratch home and state folder and the extra arguments.
  std::unique_ptr<ProbedProgram> start(const std::string& exe, std::vector<std::string> args,
                                       const std::string& name = "program", const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> all = {"-state-dir", state.string()};
    all.insert(all.end(), args.begin(), args.end());
    if (exe == HARNESS_PATH) all.push_back("--probe");
    std::vector<std::string> env = xvfb->Environment();
    env.insert(env.end(), {
                              "HOME=" + home.string(),
                              "XDG_CONFIG_HOME=" + (home / ".config").string(),
                              "XDG_DATA_HOME=" + (home / ".local/share").string(),
                              "WAYLAND_DISPLAY=",
                              "GDK_BACKEND=x11",
                              // No desktop session here: settings kept in memory, no
                              // accessibility bus to look for.
                              "GSETTINGS_BACKEND=memory",
                              "NO_AT_BRIDGE=1",
                          });
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    auto p = ProbedProgram::Start(exe, all, env, (scratch / (name + ".err")).string());
    EXPECT_TRUE(p) << p.error().Message();
    return p ? std::move(*p) : nullptr;
  }
  std::unique_ptr<ProbedProgram> startProbed(std::vector<std::string> args = {},
                                             const std::vector<std::string>& extraEnv = {}) {
    return start(HARNESS_PATH, std::move(args), "harness", extraEnv);
  }

  // What the program wrote to its standard error.
  std::string err(const std::string& name) const {
    std::ifstream in(scratch / (name + ".err"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The page calls the API through the web view: {"status": ..., "body": ...} with the body
  // parsed when it is JSON.
  static Json api(ProbedProgram& p, const std::string& method, const std::string& path, const Json& body = nullptr) {
    auto answer = p.Ask({{"do", "api"}, {"method", method}, {"path", path}, {"body", body.is_null() ? Json() : Json(body.dump())}},
                        kLimit);
    EXPECT_TRUE(answer) << method << " " << path << ": " << answer.error().Message();
    if (!answer) return nullptr;
    Json parsed = Json::parse((*answer)["body"].get<std::string>(), nullptr, false);
    return {{"status", (*answer)["status"]}, {"body", parsed.is_discarded() ? (*answer)["body"] : parsed}};
  }

  // Polls the state through the page until `done` holds; the last state.
  static Json waitState(ProbedProgram& p, const std::function<bool(const Json&)>& done) {
    auto deadline = std::chrono::steady_clock::now() + kLimit;
    Json state;
    while (std::chrono::steady_clock::now() < deadline) {
      state = api(p, "GET", "state")["body"];
      if (!state.is_object() || done(state)) return state;
    }
    ADD_FAILURE() << "the state never got there: " << state.dump();
    return state;
  }

  // Waits until the page has drawn what it has now (two frames), so a screenshot shows it.
  static void waitDrawn(ProbedProgram& p) {
    auto drawn = p.Ask(
        {{"do", "eval"},
         {"script", "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true"}},
        kLimit);
    EXPECT_TRUE(drawn) << drawn.error().Message();
  }

  // Makes the desktop's default browser (for the program's home) a script that notes each
  // address it is given in a file; that file.
  fs::path installBrowser() {
    fs::path opened = scratch / "opened";
    fs::path browser = scratch / "browser";
    std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
    fs::permissions(browser, fs::perms::owner_all);
    fs::create_directories(home / ".local/share/applications");
    std::ofstream(home / ".local/share/applications/test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << browser.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    fs::create_directories(home / ".config");
    std::ofstream(home / ".config/mimeapps.list") << "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n"
                                                     "x-scheme-handler/https=test-browser.desktop\n";
    return opened;
  }

  // Waits until the browser has noted an address; what it noted.
  static std::string waitOpened(const fs::path& opened) {
    auto deadline = std::chrono::steady_clock::now() + kLimit;
    std::string text;
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(opened);
      text.assign(std::istreambuf_iterator<char>(in), {});
      if (text.empty()) std::this_thread::sleep_for(10ms);
    }
    return text;
  }

  // Whether another open file could take the single-instance lock now.
  bool lockFree() const {
    int fd = ::open((state / "instance.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }

  // Where the screenshots the tests keep go.
  static fs::path artifact(const std::string& name) {
    fs::create_directories(ARTIFACT_DIR);
    return fs::path(ARTIFACT_DIR) / name;
  }

  testimage::TempDir scratch;
  fs::path home = scratch / "home";
  fs::path state = scratch / "state";
  std::unique_ptr<windowpeer::Xvfb> xvfb;
  std::unique_ptr<windowpeer::XClient> x11;
};

}  // namespace windowtest
