// The thread's last failure reason. The reasons are the network family's,
// and it names them (net/reason_name.cpp).
#include "nvrkit/reason.h"

#include "core/reason.h"

namespace {
thread_local NvrReason t_last_reason = NvrReason::kNone;
}  // namespace

namespace nvrkit {
void set_last_reason(NvrReason reason) { t_last_reason = reason; }
}  // namespace nvrkit

NvrReason nvrkit_last_reason() { return t_last_reason; }
