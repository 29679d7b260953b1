/*
 * Checks the error type: sentinels match by identity, not text; wrapping prefixes the message yet
 * keeps identity and payloads reachable; TRY returns the first failure from the enclosing
 * function.
 */
#include "util/error.h"

#include <gtest/gtest.h>

namespace {

constexpr util::Sentinel ErrA{"thing A failed"};
constexpr util::Sentinel ErrB{"thing A failed"};  // same text, different identity

struct Coded {
  std::string code;
};

util::Result<int> half(int x) {
  if (x % 2) return util::Fail(util::Errorf("odd: {}", x));
  return x / 2;
}

util::Result<int> quarter(int x) {
  // TRY unwraps a success; quarter(6) gets 3, then half(3) fails and that error comes back
  // unchanged.
  int h = TRY(half(x));
  return TRY(half(h));
}

util::Status step(bool ok) {
  if (!ok) return util::Fail(ErrA);
  return {};
}

util::Result<int> steps(bool a, bool b) {
  TRY(step(a));
  TRY(step(b));
  return 7;
}

TEST(Error, IdentitySurvivesWrappingAndIsNotTextEquality) {
  util::Error e = util::Wrapf(util::Wrapf(ErrA, "read flash at 0x{:x}", 0x1000), "flash");
  // Each wrap puts its own text and a colon before the inner message, outermost first.
  EXPECT_EQ(e.Message(), "flash: read flash at 0x1000: thing A failed");
  EXPECT_TRUE(e.Is(ErrA));
  EXPECT_FALSE(e.Is(ErrB));
  // A fresh error with the same text is not ErrA.
  EXPECT_FALSE(util::Errorf("thing A failed").Is(ErrA));
}

TEST(Error, PayloadIsFoundAnywhereInTheChain) {
  util::Error coded = util::Error::WithPayload("no device", Coded{"not_found"});
  util::Error wrapped = util::Error::Wrapped("step failed: no device", coded);
  ASSERT_NE(wrapped.As<Coded>(), nullptr);
  EXPECT_EQ(wrapped.As<Coded>()->code, "not_found");
  EXPECT_EQ(util::Errorf("x").As<Coded>(), nullptr);
}

TEST(Error, TryPropagatesTheFirstFailure) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error().Message(), "odd: 3");
  EXPECT_EQ(steps(true, true).value(), 7);
  EXPECT_TRUE(steps(true, false).error().Is(ErrA));
}

TEST(Error, FormatsAsItsMessage) { EXPECT_EQ(fmt::format("{}", util::Error(ErrA)), "thing A failed"); }

}  // namespace
