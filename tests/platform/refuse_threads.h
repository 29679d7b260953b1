#pragma once
// Makes the system refuse new threads, as it does when a process reaches its limit: link
// refuse_threads.cpp into the test program, which then starts its threads through it.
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

}  // namespace testthreads
