// An overall deadline on the monotonic clock, taken from a call's time-out
// and checked before every wait, so a peer that trickles bytes just inside
// each wait cannot stretch the call. Internal.
#ifndef NVRKIT_CORE_DEADLINE_H
#define NVRKIT_CORE_DEADLINE_H

#include <time.h>

#include <cstdint>

namespace nvrkit {

class Deadline {
 public:
  /// No limit.
  Deadline() = default;
  /// `ms` from now; a negative or zero value is "no limit" only when
  /// `zero_is_unbounded` (the documented meaning of a time-out of 0).
  static Deadline after_ms(std::int64_t ms) {
    Deadline d;
    d.bounded_ = true;
    d.end_ms_ = now_ms() + (ms < 0 ? 0 : ms);
    return d;
  }
  static Deadline unbounded() { return Deadline(); }

  bool bounded() const { return bounded_; }
  bool passed() const { return bounded_ && now_ms() >= end_ms_; }
  /// Milliseconds left (0 once passed); `cap` when unbounded.
  std::int64_t remaining_ms(std::int64_t cap = INT32_MAX) const {
    if (!bounded_) return cap;
    std::int64_t left = end_ms_ - now_ms();
    if (left < 0) left = 0;
    return left < cap ? left : cap;
  }
  /// A wait of `wanted_ms` cut to what is left.
  std::int64_t cut(std::int64_t wanted_ms) const { return remaining_ms(wanted_ms); }

  static std::int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }

 private:
  bool bounded_ = false;
  std::int64_t end_ms_ = 0;
};

}  // namespace nvrkit

#endif
