/*
 * Checks the helpers around failure: a coded error keeps its code and text through wrapping, guard
 * passes a body's Status through and turns any exception into an ErrFault error carrying the
 * thrown value and a stack trace, and StartThread reports a refused thread as a fault.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "refuse_threads.h"
#include "util/coded_error.h"
#include "util/guard.h"
#include "util/start_thread.h"

// Out of line and named, so a trace has frames to find.
namespace util_test {
[[gnu::noinline]] void throwingStep() { throw std::runtime_error("boom"); }
// For the one-element vector used below this asks for index 3, so at throws out_of_range with the
// library's range-check text.
[[gnu::noinline]] int libraryThrow(const std::vector<int>& v) { return v.at(v.size() + 2); }
}  // namespace util_test

namespace {

TEST(CodedError, TextIsTheMessageAndSurvivesWrapping) {
  util::Error e = util::coded(util::Code::Connect, "Could not reach {} at {}%", "/dev/cu.x", 50);
  EXPECT_EQ(e.Message(), "Could not reach /dev/cu.x at 50%");
  util::Error wrapped = util::Wrapf(util::Wrapf(e, "connect failed"), "flash");
  // As finds the payload under two wraps; its Message is the formatted text without the wrap
  // prefixes.
  const auto* c = wrapped.As<util::CodedError>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Code, util::Code::Connect);
  EXPECT_EQ(c->Message, "Could not reach /dev/cu.x at 50%");
}

TEST(Guard, PassesResultsThrough) {
  EXPECT_TRUE(util::guard([] { return util::Status{}; }));
  static constexpr util::Sentinel kErr{"step failed"};
  auto st = util::guard([] { return util::Status(util::Fail(kErr)); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErr));
}

TEST(Guard, FaultsBecomeInternalErrorsWithTheThrowersStack) {
  struct Case {
    const char* name;
    std::function<util::Status()> body;
    std::string value;
    std::string inTrace;  // a frame the trace must name
  } cases[] = {
      {"runtime_error", [] { util_test::throwingStep(); return util::Status{}; }, "boom",
       "util_test::throwingStep()"},
      {"library throw",
       [] {
         std::vector<int> v{1};
         (void)util_test::libraryThrow(v);  // throws
         return util::Status{};
       },
       "vector::_M_range_check: __n (which is 3) >= this->size() (which is 1)", "util_test::libraryThrow"},
      {"text", [] { throw "plain text"; return util::Status{}; }, "plain text", ""},
      {"int", [] { throw 42; return util::Status{}; }, "unknown exception of type int", ""},
  };
  for (const auto& c : cases) {
    auto st = util::guard(c.body);
    ASSERT_FALSE(st) << c.name;
    const std::string& m = st.error().Message();
    EXPECT_TRUE(st.error().Is(util::ErrFault)) << c.name;
    // The message opens with "internal error: ", the thrown value and a newline, then the trace; a
    // thrown C string gives its text, other types only a note naming the type.
    std::string head = "internal error: " + c.value + "\n";
    EXPECT_EQ(m.substr(0, head.size()), head) << c.name << ": " << m;
    EXPECT_GT(m.size(), head.size()) << c.name << ": no trace";
    // Frames are checked only where a named function threw.
    if (!c.inTrace.empty()) {
      EXPECT_NE(m.find(c.inTrace), std::string::npos) << c.name << ": " << m;
    }
  }
}

TEST(Guard, BodyReleasesWhatItHeldWhileUnwinding) {
  bool released = false;
  struct Holder {
    bool& released;
    ~Holder() { released = true; }
  };
  auto st = util::guard([&] {
    Holder h{released};
    util_test::throwingStep();
    return util::Status{};
  });
  EXPECT_FALSE(st);
  // Destructors run during unwinding, before guard returns its error.
  EXPECT_TRUE(released);
}

TEST(StartThread, ARefusedThreadIsAFault) {
  std::jthread thread;
  std::atomic<bool> ran{false};
  {
    // While the Refusal lives, one thread start is refused and the handle stays empty; after the
    // scope ends, a second start on the same handle runs.
    testthreads::Refusal refusal;
    auto st = util::StartThread(thread, [&] { ran = true; });
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(util::ErrFault));
    EXPECT_EQ(st.error().Message().rfind("start a thread: ", 0), 0u) << st.error().Message();
    EXPECT_EQ(refusal.refused(), 1);
  }
  EXPECT_FALSE(thread.joinable());
  ASSERT_TRUE(util::StartThread(thread, [&] { ran = true; }));
  thread.join();
  EXPECT_TRUE(ran);
}

}  // namespace
