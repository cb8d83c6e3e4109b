// Storms of signals for tests of interrupted waits: a handler installed
// without SA_RESTART, so that every delivery breaks a blocking call with
// EINTR, and a thread that sends the signal to one target thread.
#ifndef NVRKIT_TESTS_RELIABILITY_SIGNAL_STORM_H
#define NVRKIT_TESTS_RELIABILITY_SIGNAL_STORM_H

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace nvrtest {

inline std::atomic<long> deliveries{0};
inline void on_signal(int) { deliveries.fetch_add(1, std::memory_order_relaxed); }

// Sends SIGUSR2 to `target` every `gap_us` microseconds (0: as fast as it
// can) until destroyed.
class SignalStorm {
 public:
  SignalStorm(pthread_t target, int gap_us) : target_(target) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: interrupted calls fail with EINTR
    sigaction(SIGUSR2, &sa, &old_);
    thread_ = std::thread([this, gap_us] {
      while (!stop_.load()) {
        pthread_kill(target_, SIGUSR2);
        if (gap_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(gap_us));
      }
    });
  }
  ~SignalStorm() {
    stop_ = true;
    thread_.join();
    // A signal sent last may still be pending on a busy target thread.
    // Ignoring the signal discards it; only then is the old action back, so
    // a late delivery can never meet the default action and end the process.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGUSR2, &ignore, nullptr);
    sigaction(SIGUSR2, &old_, nullptr);
  }

 private:
  pthread_t target_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  struct sigaction old_ {};
};

// Waits until `flag` is set.
inline void await(const std::atomic<bool>& flag) {
  while (!flag.load()) std::this_thread::yield();
}

// Sets a flag when its block is left, a failed assertion included.
struct SetOnExit {
  std::atomic<bool>& flag;
  ~SetOnExit() { flag = true; }
};

}  // namespace nvrtest

#endif
