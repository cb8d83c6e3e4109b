// The thread's current call deadline.
#include "core/call_deadline.h"

#include <climits>

namespace nvrkit {

namespace {
thread_local Deadline t_deadline;
thread_local Deadline t_pending_previous;

Deadline earlier(const Deadline& outer, const Deadline& inner) {
  if (!outer.bounded()) return inner;
  if (!inner.bounded()) return outer;
  return outer.remaining_ms(INT64_MAX) <= inner.remaining_ms(INT64_MAX) ? outer : inner;
}
}  // namespace

const Deadline& current_call_deadline() { return t_deadline; }

int cut_wait_ms(int seconds) {
  std::int64_t wanted = seconds > 0 ? static_cast<std::int64_t>(seconds) * 1000 : -1;
  const Deadline& d = t_deadline;
  if (!d.bounded()) return wanted < 0 ? -1 : wanted > INT_MAX ? INT_MAX : static_cast<int>(wanted);
  std::int64_t left = d.remaining_ms(INT_MAX);
  if (wanted >= 0 && wanted < left) left = wanted;
  return static_cast<int>(left);
}

CallDeadlineScope::CallDeadlineScope(const Deadline& d) : previous_(t_deadline) {
  t_deadline = earlier(previous_, d);
}
CallDeadlineScope::~CallDeadlineScope() { t_deadline = previous_; }

int begin_pending_call(const Deadline& d, int value) {
  t_pending_previous = t_deadline;
  t_deadline = earlier(t_deadline, d);
  return value;
}
AdoptedCallDeadline::AdoptedCallDeadline() : previous_(t_pending_previous) {}
AdoptedCallDeadline::~AdoptedCallDeadline() { t_deadline = previous_; }

}  // namespace nvrkit
