// simgadget: a simulated ESP32-C3 gadget on a pseudo-terminal. Prints the slave path on
// standard output and serves until killed or until standard input closes.
//
// A pty carries no modem lines, so a host cannot reset the chip: it starts in its bootloader,
// and SIGUSR1 puts it back there (as holding BOOT while tapping RESET would), answered by the
// line "bootloader" on standard output once done.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sim/gadget.h"
#include "sim/pty_server.h"

namespace {

constexpr const char* kUsage =
    "usage: simgadget [--flash-size=BYTES[K|M]] [--jedec=HEX] [--line-timing=on|off]\n"
    "                 [--link=uart|usb-jtag] [--mode=bootloader|firmware|stub|silent] [--boot-text=TEXT]\n";

bool parseSize(std::string_view s, uint32_t& out) {
  if (s.empty()) return false;
  uint64_t mult = 1;
  if (s.back() == 'K' || s.back() == 'k') mult = 1024;
  if (s.back() == 'M' || s.back() == 'm') mult = 1024 * 1024;
  if (mult != 1) s.remove_suffix(1);
  std::string digits(s);
  char* end = nullptr;
  unsigned long long v = std::strtoull(digits.c_str(), &end, 0);
  if (end == digits.c_str() || *end != 0 || v * mult == 0 || v * mult > (1ull << 30)) return false;
  out = static_cast<uint32_t>(v * mult);
  return true;
}

bool parseFlags(int argc, char** argv, sim::Config& cfg) {
  cfg.startMode = sim::Mode::Bootloader;  // a pty carries no modem lines to get there
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view name) -> std::optional<std::string_view> {
      if (a.substr(0, name.size()) == name && a.size() > name.size() && a[name.size()] == '=') {
        return a.substr(name.size() + 1);
      }
      return std::nullopt;
    };
    if (auto v = value("--flash-size")) {
      if (!parseSize(*v, cfg.flashSize)) return false;
    } else if (auto v = value("--jedec")) {
      std::string s(*v);
      char* end = nullptr;
      unsigned long j = std::strtoul(s.c_str(), &end, 16);
      if (s.empty() || *end != 0 || j > 0xFFFFFF) return false;
      cfg.jedec = static_cast<uint32_t>(j);
    } else if (auto v = value("--line-timing")) {
      if (*v != "on" && *v != "off") return false;
      cfg.lineTiming = *v == "on";
    } else if (auto v = value("--link")) {
      // Only the line's speed differs on a pty: a USB link moves every byte at USB speed.
      if (*v == "uart") {
        cfg.link = sim::Link::UartBridge;
      } else if (*v == "usb-jtag") {
        cfg.link = sim::Link::UsbJtag;
      } else {
        return false;
      }
    } else if (auto v = value("--mode")) {
      if (*v == "bootloader") {
        cfg.startMode = sim::Mode::Bootloader;
      } else if (*v == "firmware") {
        cfg.startMode = sim::Mode::Firmware;
      } else if (*v == "stub") {
        cfg.startMode = sim::Mode::Stub;
      } else if (*v == "silent") {
        cfg.startMode = sim::Mode::Silent;
      } else {
        return false;
      }
    } else if (auto v = value("--boot-text")) {
      cfg.firmwareBootText = std::string(*v) + "\r\n";
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  sim::Config cfg;
  if (!parseFlags(argc, argv, cfg)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGHUP);
  sigaddset(&sigs, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);  // before any thread starts, so all inherit it
  int sfd = signalfd(-1, &sigs, SFD_CLOEXEC);
  if (sfd < 0) {
    std::perror("signalfd");
    return 1;
  }

  sim::Gadget gadget(cfg);
  auto server = sim::PtyServer::Start(gadget.board());
  if (!server) {
    std::fprintf(stderr, "simgadget: %s\n", server.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", (*server)->Path().c_str());
  std::fflush(stdout);

  char buf[256];
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {sfd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) {
      signalfd_siginfo info{};
      if (::read(sfd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      if (info.ssi_signo != SIGUSR1) break;
      gadget.EnterBootloader();
      std::printf("bootloader\n");
      std::fflush(stdout);
      continue;
    }
    if (fds[0].revents) {
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) break;  // standard input closed
    }
  }
  ::close(sfd);
  return 0;
}
