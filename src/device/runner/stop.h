#pragma once
// The stop request of a restore or backup. The manager asks, from any thread; the job looks
// where it can stop cleanly, and closes the signal at the point after which stopping would
// leave the gadget half written, so that from then on the manager is told no.
#include <mutex>
#include <stop_token>

namespace device {

class StopSignal {
 public:
  // Asks the job to stop; false once the job has closed the signal. Asking again is fine.
  bool Request();
  bool Requested() const { return source_.stop_requested(); }
  // Requested along with the signal, for waits that should end when a stop is asked for.
  std::stop_token Token() const { return source_.get_token(); }
  // The job's point of no return: false when a stop was asked for first (the job stops
  // instead); otherwise every later Request is refused.
  bool Close();
  bool Closed() const;

 private:
  mutable std::mutex mu_;
  std::stop_source source_;
  bool closed_ = false;
};

}  // namespace device
