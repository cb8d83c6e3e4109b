// The TCP session's settings of nvrkit/settings.h.
#include <atomic>

#include "nvrkit/settings.h"

namespace {
std::atomic<bool> g_tcp_legacy_backlog{false};
}  // namespace

void nvrkit_set_tcp_legacy_backlog(bool on) { g_tcp_legacy_backlog.store(on); }
bool nvrkit_tcp_legacy_backlog() { return g_tcp_legacy_backlog.load(); }
