// Setting the calling thread's last reason. Internal.
#ifndef NVRKIT_CORE_REASON_H
#define NVRKIT_CORE_REASON_H

#include "nvrkit/reason.h"

namespace nvrkit {
void set_last_reason(NvrReason reason);
}  // namespace nvrkit

#endif
