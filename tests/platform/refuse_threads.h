#pragma once
// Makes the system refuse new threads, as it does when a process reaches its limit, or hold a
// thread's creator until the new thread has run: link refuse_threads.cpp into the test
// program, which then starts its threads through it.
namespace testthreads {

// While it lives, the process's thread creations after the first `allowed` fail with EAGAIN.
class Refusal {
 public:
  explicit Refusal(int allowed = 0);
  ~Refusal();
  Refusal(const Refusal&) = delete;
  Refusal& operator=(const Refusal&) = delete;
  // Creations refused so far.
  int refused() const;
};

// While it lives, the next thread creation returns to its creator only once the new thread has
// called Started (or after a minute), as a scheduler may run a new thread before its creator
// goes on: what the creator does next then comes after what the new thread did first.
class HeldStart {
 public:
  HeldStart();
  ~HeldStart();
  HeldStart(const HeldStart&) = delete;
  HeldStart& operator=(const HeldStart&) = delete;
  // Lets the held creator go on; nothing when none is held.
  static void Started();
};

}  // namespace testthreads
