// Time bounds for tests that run under `ctest -j` with sanitizers on busy
// machines. A lower bound comes from what a peer did (a peer that holds its
// reply 300 ms makes a wait of at least 300 ms); an upper bound only guards
// against a hang, and comes from the call's own time-out.
#ifndef NVRKIT_TESTS_SUPPORT_TIMING_H
#define NVRKIT_TESTS_SUPPORT_TIMING_H

#include <chrono>

namespace nvrtest {

/// Seconds since `start` on the monotonic clock.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// The longest a call with a time-out of `timeout_s` seconds may take before
/// it counts as hung: three times that time-out (the documented bound of
/// every call), and one second more for a loaded machine's scheduling.
inline double hang_guard_s(double timeout_s) { return 3 * timeout_s + 1; }

}  // namespace nvrtest

#endif
