// rig: the peers of the browser tests in one process, steered over HTTP on 127.0.0.1.
//
//   rig --dir=FOLDER      prints its control address, then serves until standard input closes
//                         or it is interrupted
//
// Control API (JSON bodies and answers):
//   POST /sites {"size","seed","firmwarePercent","firmwareSize","gallery","hostileEvery",
//                "longTitleEvery","titleBytes","topicNameChars","latencyMs"}
//                                           -> {"id","origin"}: a simulated community site
//   POST /sites/ID/script {"prefix","times","status","retryAfter","delayMs","hold"}
//   POST /sites/ID/release                  lets held answers go on
//   POST /sites/ID/clear                    drops the script and releases held answers
//   POST /gadgets {"link":"usb-jtag"|"uart","lineTiming":bool,"fillSeed":N}
//                                           -> {"id"}: a simulated gadget, not plugged in
//   POST /gadgets/ID/plug {"path"}          serves it on a pty, reachable through the symbolic
//                                           link `path` (inside FOLDER)
//   POST /gadgets/ID/unplug                 the link goes and the pty closes, as when the cable
//                                           is pulled
//   POST /gadgets/ID/unplug-on-write {"offset"}
//                                           unplugs it once a write reaches flash at or past offset
//   POST /gadgets/ID/slow-replies {"op","ms","times"}
//                                           holds back the answers to the next commands with that
//                                           opcode (0x11: a compressed write block), so a stage
//                                           takes a while
//   POST /gadgets/ID/boot                   into its bootloader (BOOT held while RESET is tapped)
//   POST /gadgets/ID/clear-log              forgets which flash was touched
//   PUT  /gadgets/ID/flash?offset=N         writes the body into its flash
//   GET  /gadgets/ID/flash?offset=N&length=N
//                                           the flash bytes
//   GET  /gadgets/ID/touched?begin=N&end=N  {"touched":bool}: erased or written since clear-log
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "community/site.h"
#include "sim/gadget.h"
#include "sim/pty_server.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

struct Plugged {
  std::unique_ptr<sim::PtyServer> pty;
  fs::path link;
};

struct GadgetEntry {
  std::unique_ptr<sim::Gadget> gadget;
  std::mutex mu;  // plugged, watcher
  std::optional<Plugged> plugged;
  std::jthread watcher;
};

class Rig {
 public:
  explicit Rig(fs::path dir) : dir_(std::move(dir)) {}

  void Serve(httplib::Server& http) {
    http.Post("/sites", [this](const httplib::Request& q, httplib::Response& r) { addSite(q, r); });
    http.Post(R"(/sites/(\d+)/(\w+))", [this](const httplib::Request& q, httplib::Response& r) { steerSite(q, r); });
    http.Post("/gadgets", [this](const httplib::Request& q, httplib::Response& r) { addGadget(q, r); });
    http.Post(R"(/gadgets/(\d+)/([\w-]+))",
              [this](const httplib::Request& q, httplib::Response& r) { steerGadget(q, r); });
    http.Put(R"(/gadgets/(\d+)/flash)", [this](const httplib::Request& q, httplib::Response& r) { poke(q, r); });
    http.Get(R"(/gadgets/(\d+)/flash)", [this](const httplib::Request& q, httplib::Response& r) { peek(q, r); });
    http.Get(R"(/gadgets/(\d+)/touched)", [this](const httplib::Request& q, httplib::Response& r) { touched(q, r); });
  }

  void Stop() {
    std::lock_guard g(mu_);
    for (auto& [id, e] : gadgets_) {
      e->watcher = {};
      unplug(*e);
    }
    for (auto& [id, s] : sites_) s->Stop();
  }

 private:
  static void answer(httplib::Response& r, const Json& j, int status = 200) {
    r.status = status;
    r.set_content(j.dump(), "application/json");
  }
  static void refuse(httplib::Response& r, const std::string& why, int status = 400) {
    answer(r, {{"error", why}}, status);
  }
  static Json body(const httplib::Request& q) {
    auto j = Json::parse(q.body.empty() ? "{}" : q.body, nullptr, false);
    return j.is_object() ? j : Json::object();
  }
  static uint32_t param(const httplib::Request& q, const char* name, uint32_t fallback = 0) {
    return q.has_param(name) ? static_cast<uint32_t>(std::stoul(q.get_param_value(name), nullptr, 0)) : fallback;
  }

  void addSite(const httplib::Request& q, httplib::Response& r) {
    Json j = body(q);
    community::SiteOptions o;
    o.catalog.size = j.value("size", 60);
    o.catalog.seed = j.value("seed", 1);
    o.catalog.firmwarePercent = j.value("firmwarePercent", 100);
    o.catalog.firmwareSize = j.value("firmwareSize", int64_t{96 * 1024});
    o.catalog.galleryPictures = j.value("gallery", 1);
    o.catalog.hostileTextEvery = j.value("hostileEvery", 0);
    o.catalog.longTitleEvery = j.value("longTitleEvery", 0);
    o.catalog.titleBytes = j.value("titleBytes", int64_t{0});
    o.catalog.topicNameChars = j.value("topicNameChars", int64_t{0});
    o.latency = std::chrono::milliseconds(j.value("latencyMs", 0));
    auto site = community::Site::Start(o);
    if (!site) return refuse(r, site.error().Message(), 500);
    (*site)->Warm();
    std::lock_guard g(mu_);
    int id = ++nextSite_;
    std::string origin = (*site)->Origin();
    sites_.emplace(id, std::move(*site));
    answer(r, {{"id", id}, {"origin", origin}});
  }

  community::Site* site(const httplib::Request& q) {
    std::lock_guard g(mu_);
    auto it = sites_.find(std::stoi(q.matches[1]));
    return it == sites_.end() ? nullptr : it->second.get();
  }

  void steerSite(const httplib::Request& q, httplib::Response& r) {
    community::Site* s = site(q);
    if (!s) return refuse(r, "no such site", 404);
    std::string verb = q.matches[2];
    if (verb == "script") {
      Json j = body(q);
      community::Fault f;
      f.prefix = j.value("prefix", "");
      f.times = j.value("times", -1);
      f.status = j.value("status", 0);
      if (j.contains("retryAfter")) f.retryAfter = j["retryAfter"].get<std::string>();
      f.delay = std::chrono::milliseconds(j.value("delayMs", 0));
      f.hold = j.value("hold", false);
      s->Script(f);
    } else if (verb == "release") {
      s->Release();
    } else if (verb == "clear") {
      s->ClearScript();
      s->Release();
    } else {
      return refuse(r, "no such verb", 404);
    }
    answer(r, {{"ok", true}});
  }

  void addGadget(const httplib::Request& q, httplib::Response& r) {
    Json j = body(q);
    sim::Config c = sim::Fast(sim::Mode::Bootloader);
    c.link = j.value("link", "usb-jtag") == "uart" ? sim::Link::UartBridge : sim::Link::UsbJtag;
    c.lineTiming = j.value("lineTiming", false);
    auto e = std::make_unique<GadgetEntry>();
    e->gadget = std::make_unique<sim::Gadget>(c);
    std::lock_guard g(mu_);
    int id = ++nextGadget_;
    gadgets_.emplace(id, std::move(e));
    answer(r, {{"id", id}});
  }

  GadgetEntry* gadget(const httplib::Request& q) {
    std::lock_guard g(mu_);
    auto it = gadgets_.find(std::stoi(q.matches[1]));
    return it == gadgets_.end() ? nullptr : it->second.get();
  }

  static void unplug(GadgetEntry& e) {
    std::lock_guard g(e.mu);
    if (!e.plugged) return;
    std::error_code ec;
    fs::remove(e.plugged->link, ec);
    e.plugged.reset();  // closes the pty's master: the host's reads and writes fail
  }

  void steerGadget(const httplib::Request& q, httplib::Response& r) {
    GadgetEntry* e = gadget(q);
    if (!e) return refuse(r, "no such gadget", 404);
    std::string verb = q.matches[2];
    Json j = body(q);
    if (verb == "plug") {
      fs::path link = dir_ / fs::path(j.value("path", "")).filename();
      if (link.filename().empty()) return refuse(r, "path missing");
      unplug(*e);
      auto pty = sim::PtyServer::Start(e->gadget->board());
      if (!pty) return refuse(r, pty.error().Message(), 500);
      std::error_code ec;
      fs::remove(link, ec);
      fs::create_symlink((*pty)->Path(), link, ec);
      if (ec) return refuse(r, ec.message(), 500);
      std::lock_guard g(e->mu);
      e->plugged = Plugged{std::move(*pty), link};
      return answer(r, {{"ok", true}, {"path", link.string()}});
    }
    if (verb == "unplug") {
      e->watcher = {};
      unplug(*e);
    } else if (verb == "unplug-on-write") {
      uint32_t offset = j.value("offset", 0u);
      e->gadget->ClearFlashLog();
      e->watcher = std::jthread([e, offset](std::stop_token stop) {
        while (!stop.stop_requested()) {
          for (const auto& op : e->gadget->FlashLog()) {
            if (op.kind == sim::FlashOp::Kind::Write && op.addr + op.len > offset) {
              unplug(*e);
              return;
            }
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    } else if (verb == "slow-replies") {
      e->gadget->Faults().DelayReply(static_cast<uint8_t>(j.value("op", 0x11)), std::chrono::milliseconds(j.value("ms", 200)),
                                     j.value("times", 1));
    } else if (verb == "boot") {
      e->gadget->EnterBootloader();
    } else if (verb == "clear-log") {
      e->gadget->ClearFlashLog();
    } else {
      return refuse(r, "no such verb", 404);
    }
    answer(r, {{"ok", true}});
  }

  void poke(const httplib::Request& q, httplib::Response& r) {
    GadgetEntry* e = gadget(q);
    if (!e) return refuse(r, "no such gadget", 404);
    const auto* bytes = reinterpret_cast<const unsigned char*>(q.body.data());
    e->gadget->WriteFlash(param(q, "offset"), std::span<const unsigned char>(bytes, q.body.size()));
    answer(r, {{"ok", true}});
  }

  void peek(const httplib::Request& q, httplib::Response& r) {
    GadgetEntry* e = gadget(q);
    if (!e) return refuse(r, "no such gadget", 404);
    auto bytes = e->gadget->ReadFlash(param(q, "offset"), param(q, "length", e->gadget->config().flashSize));
    r.set_content(std::string(bytes.begin(), bytes.end()), "application/octet-stream");
  }

  void touched(const httplib::Request& q, httplib::Response& r) {
    GadgetEntry* e = gadget(q);
    if (!e) return refuse(r, "no such gadget", 404);
    answer(r, {{"touched", e->gadget->FlashTouched(param(q, "begin"), param(q, "end"))}});
  }

  fs::path dir_;
  std::mutex mu_;  // the two tables
  std::map<int, std::unique_ptr<community::Site>> sites_;
  std::map<int, std::unique_ptr<GadgetEntry>> gadgets_;
  int nextSite_ = 0;
  int nextGadget_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (a.starts_with("--dir=")) dir = std::string(a.substr(6));
  }
  if (dir.empty() || !fs::is_directory(dir)) {
    std::fputs("usage: rig --dir=FOLDER\n", stderr);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Rig rig{fs::path(dir)};
  httplib::Server http;
  rig.Serve(http);
  int port = http.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fputs("rig: cannot listen\n", stderr);
    return 1;
  }
  std::thread serving([&] { http.listen_after_bind(); });
  std::printf("http://127.0.0.1:%d\n", port);
  std::fflush(stdout);

  // Ends on a signal, or when standard input closes (the test runner went away).
  std::thread stdinWatch([&] {
    char buf[64];
    for (;;) {
      pollfd p{STDIN_FILENO, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0) continue;
      if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
    }
    ::kill(::getpid(), SIGTERM);
  });
  stdinWatch.detach();
  int sig = 0;
  sigwait(&stop, &sig);
  http.stop();
  serving.join();
  rig.Stop();
  return 0;
}
