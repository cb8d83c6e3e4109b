// fdwatch_select for the binaries that install a hook: in its own object, so
// that only those binaries take it from the support library.
#include <atomic>

#include "tests/support/interpose.h"

namespace {

std::atomic<nvrtest::SelectHook> g_select_hook{nullptr};

}  // namespace

NVRTEST_INTERPOSE int fdwatch_select(int nfds, fdwatch_set* r, fdwatch_set* w, fdwatch_set* e,
                                     const struct timeval* t) {
  static const nvrtest::SelectFn real = NVRTEST_NEXT(fdwatch_select);
  nvrtest::SelectHook hook = g_select_hook.load(std::memory_order_acquire);
  return hook != nullptr ? hook(real, nfds, r, w, e, t) : real(nfds, r, w, e, t);
}

namespace nvrtest {

bool interpose_fdwatch_select(SelectHook hook) {
  g_select_hook.store(hook, std::memory_order_release);
  return true;
}

}  // namespace nvrtest
