// The overall deadline of the HTTP or REST call running on this thread.
//
// A call (the one-shot THTTPSession constructor, send/recv on an HTTP
// session, generic_send_RESTful_req / rest_request) opens a CallDeadlineScope
// from its time-out. Every wait below it consults current_call_deadline():
// the TCP connection wait (both attempts; the named-interface wait is cut to
// what is left), ReadLine's and RecvPacket's waits, and the REST reply loop.
// Work added to a call later joins the same deadline simply by running inside
// the scope: a Digest second request, a TLS handshake and TLS reads must cut
// their waits with cut_wait_ms() (or check deadline_passed()) and fail with
// NvrReason::kDeadlinePassed once it has passed. Scopes nest: an inner scope
// never extends the outer one's deadline. Internal.
#ifndef NVRKIT_CORE_CALL_DEADLINE_H
#define NVRKIT_CORE_CALL_DEADLINE_H

#include <cstdint>

#include "core/deadline.h"

namespace nvrkit {

/// The deadline of the call running on this thread (unbounded outside any call).
const Deadline& current_call_deadline();

/// True when the current call has a deadline and it has passed.
inline bool deadline_passed() { return current_call_deadline().passed(); }

/// A wait of `seconds` (0 or less: no limit of its own) cut to what is left
/// of the current call: milliseconds for poll, -1 for no limit at all, 0 once
/// the deadline has passed.
int cut_wait_ms(int seconds);

/// Makes `d` (or the outer deadline, when earlier) the current call's
/// deadline until the scope ends.
class CallDeadlineScope {
 public:
  explicit CallDeadlineScope(const Deadline& d);
  ~CallDeadlineScope();
  CallDeadlineScope(const CallDeadlineScope&) = delete;
  CallDeadlineScope& operator=(const CallDeadlineScope&) = delete;

 private:
  Deadline previous_;
};

/// For constructors whose base class connects before their body runs: the
/// argument expression of the base initialiser calls begin_pending_call(),
/// and the body then holds an AdoptedCallDeadline, which restores the
/// previous deadline when it ends. Returns `value` unchanged.
int begin_pending_call(const Deadline& d, int value);
class AdoptedCallDeadline {
 public:
  AdoptedCallDeadline();
  ~AdoptedCallDeadline();
  AdoptedCallDeadline(const AdoptedCallDeadline&) = delete;
  AdoptedCallDeadline& operator=(const AdoptedCallDeadline&) = delete;

 private:
  Deadline previous_;
};

/// Seconds a connection may wait on a named interface before its fallback.
constexpr int kNamedInterfaceWaitSeconds = 5;

/// The deadline of a call whose each wait may last `timeout_s`: the whole
/// call within three times that, plus the named-interface wait when the call
/// names an interface (so its fallback still has its time). 0: unbounded,
/// the documented meaning of a time-out of 0.
inline Deadline legacy_call_deadline(int timeout_s, bool named_interface = false) {
  if (timeout_s <= 0) return Deadline::unbounded();
  std::int64_t ms = static_cast<std::int64_t>(timeout_s) * 3000;
  if (named_interface) ms += kNamedInterfaceWaitSeconds * 1000;
  return Deadline::after_ms(ms);
}

}  // namespace nvrkit

#endif
