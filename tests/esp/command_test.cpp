// Reply matching, status judgement, sync and connecting, against scripted replies.
#include <gtest/gtest.h>

#include "esp/loader.h"
#include "esp/opcodes.h"
#include "script_port.h"

namespace {

using esptest::Bytes;
using esptest::reply;
using esptest::ScriptPort;
using esptest::slip;
using namespace std::chrono_literals;

// The rig gives the loader ownership of the ScriptPort and keeps the raw pointer to inspect
// writes, modem changes and resets. Log lines from the loader are collected in log.
struct CommandRig {
  ScriptPort* port;
  esp::Loader loader;
  std::vector<std::string> log;
  CommandRig() : port(new ScriptPort), loader(std::unique_ptr<esp::Port>(port), [this](const std::string& l) { log.push_back(l); }) {}
  // Queues these reply packets to arrive after the next write.
  void answer(std::vector<Bytes> packets) {
    // The hook answers one write only: it queues every packet SLIP-framed, then clears itself so
    // later writes get no reply.
    port->onWrite = [packets](ScriptPort& p, const Bytes&) {
      for (const auto& pk : packets) p.incoming.push_back(slip(pk));
      p.onWrite = nullptr;
    };
  }
};

// The expected hex is the unframed request: an eight-byte header, then the address and the value
// in little-endian order, then two more words.
TEST(Command, RequestLayout) {
  CommandRig f;
  f.answer({reply(0x09, 0, {0, 0})});
  ASSERT_TRUE(f.loader.WriteReg(0x60008090, 0x12345678));
  EXPECT_EQ(util::Hex(esptest::unslip(f.port->writes[0])),
            "0009100000000000"                   // direction, opcode, length 16, checksum 0
            "90800060" "78563412" "ffffffff" "00000000");
}

// Each case feeds replies to one ReadReg check. A reply counts only if it is long enough, comes
// from the chip and carries the same opcode. The exception is status 01 05, which on any opcode is
// read as "not supported".
TEST(Command, ReplyMatching) {
  struct Case {
    const char* name;
    std::vector<Bytes> replies;
    std::string want;  // "value=<n>" or the error text
  } cases[] = {
      {"direct", {reply(0x0A, 7, {0, 0})}, "value=7"},
      {"ROM form with four status bytes", {reply(0x0A, 8, {0, 0, 0, 0})}, "value=8"},
      {"short and wrong-direction packets skipped",
       {{0x01, 0x0A}, {0x00, 0x0A, 0, 0, 9, 0, 0, 0, 0, 0}, reply(0x0A, 9, {0, 0})},
       "value=9"},
      {"stray reply to another command skipped", {reply(0x08, 1, {0, 0}), reply(0x0A, 10, {0, 0})}, "value=10"},
      {"another command answered 'not supported'", {reply(0x08, 0, {1, 5})}, "read register: command 0x0a is not supported"},
      {"error status", {reply(0x0A, 0, {1, 7})}, "failed to read register (status 01 07)"},
      {"body without status", {reply(0x0A, 0, {0})}, "read register: only got a 1 byte response"},
  };
  for (const auto& c : cases) {
    CommandRig f;
    f.answer(c.replies);
    // The check takes Value from the reply header and judges the status bytes after the body,
    // accepting either a two-byte or a four-byte status.
    auto r = f.loader.check("read register", esp::op::ReadReg, esp::le({0x40001000}), 0, 0, 50ms);
    EXPECT_EQ(r ? "value=" + std::to_string(r->Value) : r.error().Message(), c.want) << c.name;
  }
}

// After a "not supported" reply the loader resets its input. The valid reply queued behind it is
// lost, and the next read sees only the fresh answer 4.
TEST(Command, NotSupportedFlushesInput) {
  CommandRig f;
  f.answer({reply(0x08, 0, {1, 5}), reply(0x0A, 3, {0, 0})});
  auto r = f.loader.ReadReg(0);
  ASSERT_FALSE(r);
  EXPECT_GE(f.port->resets, 1);
  // The reply queued behind it was discarded with the input.
  f.answer({reply(0x0A, 4, {0, 0})});
  EXPECT_EQ(f.loader.ReadReg(0).value(), 4u);
}

// A hundred replies to another opcode use up the loader's tries before the timeout, giving "no
// response" rather than a timeout error.
TEST(Command, GivesUpAfterAHundredStrayPackets) {
  CommandRig f;
  f.answer(std::vector<Bytes>(100, reply(0x08, 0, {0, 0})));
  auto r = f.loader.command(esp::op::ReadReg, esp::le({0}), 0, 50ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no response to command 0x0a");
}

TEST(Command, TimeoutStaysTestable) {
  CommandRig f;
  // With nothing queued the check waits the whole 20ms, and the error keeps ErrTimeout so callers
  // can test for it.
  auto r = f.loader.check("read register", esp::op::ReadReg, esp::le({0}), 0, 0, 20ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read register: timed out waiting for the chip");
  EXPECT_TRUE(r.error().Is(esp::ErrTimeout));
}

// When 20 data bytes are expected, a two-byte reply is taken as the status itself. The
// CommandError then exposes the step name and both status bytes.
TEST(Command, ShortErrorReplyToALongReplyIsACommandError) {
  CommandRig f;
  f.answer({reply(0x14, 0, {1, 5})});
  auto r = f.loader.check("get security info", esp::op::GetSecurityInfo, {}, 0, 20, 50ms);
  ASSERT_FALSE(r);
  const auto* ce = r.error().As<esp::CommandError>();
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->What, "get security info");
  EXPECT_EQ(ce->Status[0], 1);
  EXPECT_EQ(ce->Status[1], 5);
}

TEST(Command, CheckReturnsOnlyTheReplyData) {
  CommandRig f;
  Bytes body(20, 0xAA);
  // The reply holds 20 data bytes, a 0 0 status and two trailing bytes, and only the 20 data bytes
  // come back in Body.
  body.insert(body.end(), {0, 0, 9, 9});
  f.answer({reply(0x14, 0, body)});
  auto r = f.loader.check("get security info", esp::op::GetSecurityInfo, {}, 0, 20, 50ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, Bytes(20, 0xAA));
}

// timeoutPerMB scales by megabytes of 1,000,000 bytes, so 40s for 64096 bytes is 40 × 0.064096 =
// 2.56384s. clampTimeout raises 1s to 3s, leaves 100s alone and cuts 1000s to 240s.
TEST(Timeouts, PerMBAndClamp) {
  using std::chrono::seconds;
  EXPECT_EQ(esp::timeoutPerMB(seconds(8), 1'000'000), seconds(8));
  EXPECT_EQ(esp::timeoutPerMB(seconds(40), 64096), std::chrono::nanoseconds(2'563'840'000));
  EXPECT_EQ(esp::clampTimeout(seconds(1)), seconds(3));
  EXPECT_EQ(esp::clampTimeout(seconds(100)), seconds(100));
  EXPECT_EQ(esp::clampTimeout(seconds(1000)), seconds(240));
}

Bytes syncReply(uint32_t value) { return reply(0x08, value, {0, 0}); }

// A single non-zero value among the sync replies, as in the last case, marks the ROM rather than
// the stub.
TEST(Sync, StubDetectedOnlyWhenEveryReplySaysZero) {
  struct Case {
    std::vector<uint32_t> values;
    bool stub;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, true},
      {{0}, true},
      {{0x12345678, 0x12345678}, false},
      {{0, 0, 5}, false},
  };
  for (const auto& c : cases) {
    CommandRig f;
    std::vector<Bytes> replies;
    for (uint32_t v : c.values) replies.push_back(syncReply(v));
    f.answer(replies);
    ASSERT_TRUE(f.loader.sync());
    EXPECT_EQ(f.loader.StubDetected(), c.stub);
  }
}

// Zero attempts fail before any reset strategy runs, so no byte is written and no modem line
// moves, yet the error still counts as a timeout.
TEST(Connect, ZeroAttemptsFailsAtOnceWithoutTouchingTheLine) {
  CommandRig f;
  int resets = 0;
  auto r = f.loader.Connect({[&](esp::Port&) { resets++; }}, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to connect to the chip: timed out waiting for the chip");
  EXPECT_TRUE(r.error().Is(esp::ErrTimeout));
  EXPECT_EQ(resets, 0);
  EXPECT_TRUE(f.port->writes.empty());
  EXPECT_TRUE(f.port->modem.empty());
}

TEST(Connect, StrategiesAlternateAcrossAttempts) {
  CommandRig f;
  std::string order;
  // Strategies are used in turn, one per attempt, wrapping around, so four attempts over two
  // strategies give "abab".
  auto r = f.loader.Connect({[&](esp::Port&) { order += "a"; }, [&](esp::Port&) { order += "b"; }}, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(order, "abab");
  EXPECT_EQ(f.port->writes.size(), 4u * 5u);  // five syncs per attempt
}

TEST(Connect, StubAlreadyRunningSkipsTheWatchdogs) {
  CommandRig f;
  // USB is set, so a ROM connection would go on to register writes. Zero sync values show that the
  // stub is running, and those writes are skipped.
  f.loader.USB = true;
  f.answer({syncReply(0), syncReply(0)});
  ASSERT_TRUE(f.loader.Connect({}, 1));
  EXPECT_TRUE(f.loader.StubRunning());
  EXPECT_EQ(f.log, std::vector<std::string>{"Flasher stub is already running"});
  EXPECT_EQ(f.port->writes.size(), 1u);  // the sync only, no register writes
}

TEST(Connect, UsbConnectionFailsWhenTheWatchdogCannotBeDisabled) {
  CommandRig f;
  f.loader.USB = true;
  // A non-zero sync value marks the ROM, so the loader goes on to write a register, and this
  // script refuses that write with status 01 04.
  f.port->onWrite = [](ScriptPort& p, const Bytes& w) {
    auto pkt = esptest::unslip(w);
    if (pkt[1] == 0x08) p.incoming.push_back(slip(syncReply(0x1234)));
    if (pkt[1] == 0x09) p.incoming.push_back(slip(reply(0x09, 0, {1, 4})));
  };
  auto r = f.loader.Connect({}, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to write register (status 01 04)");
}

TEST(Resets, ModemLineSequences) {
  struct Case {
    const char* name;
    esp::Reset reset;
    std::vector<std::string> want;
  } cases[] = {
      {"classic", esp::ClassicReset(1ms), {"DTR-", "RTS+", "DTR-", "DTR+", "RTS-", "DTR+", "DTR-"}},
      {"usb-jtag",
       esp::USBJTAGReset(1ms),
       {"RTS-", "DTR-", "DTR-", "DTR+", "RTS-", "DTR+", "RTS+", "DTR+", "DTR-", "RTS+", "DTR-", "DTR-", "RTS-", "DTR-"}},
      {"hard", [](esp::Port& p) { esp::HardReset(p, false); }, {"RTS+", "DTR-", "RTS-", "DTR-"}},
  };
  for (auto& c : cases) {
    ScriptPort p;
    // Modem failures are switched on so the sequences show that no failing step cuts a reset
    // short.
    p.failModem = true;  // errors are ignored all the way through
    c.reset(p);
    EXPECT_EQ(p.modem, c.want) << c.name;
  }
  // A USB link gets one reset strategy and other links get two.
  EXPECT_EQ(esp::DefaultResets(true).size(), 1u);
  EXPECT_EQ(esp::DefaultResets(false).size(), 2u);
}

}  // namespace
