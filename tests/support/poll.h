#pragma once
// Waiting for the event a test is about: polled, with a generous outer limit that only a hang
// reaches, so the wait holds on a slow machine.
#include <chrono>
#include <functional>

namespace testsupport {

inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(60);

// Polls until done holds; false only when the limit passes first.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience);

}  // namespace testsupport
