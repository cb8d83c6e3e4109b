// Interposing calls in a test binary: the binary defines the call (libc's
// recv, the descriptor-set service's fdwatch_select, ...) and the dynamic
// linker binds libnvrkit's calls to that definition, which counts, scripts
// or changes the call and passes on to the next definition, the real one.
//
// The calls several binaries interpose are defined once, here and in
// interpose_*.cpp, and each binary installs a hook for them; a binary that
// installs none keeps the real call. A binary interposing a call of its own
// defines it with NVRTEST_INTERPOSE and finds the real one with NVRTEST_NEXT.
// Binaries that interpose need ENABLE_EXPORTS (their definitions must be in
// the dynamic symbol table).
#ifndef NVRKIT_TESTS_SUPPORT_INTERPOSE_H
#define NVRKIT_TESTS_SUPPORT_INTERPOSE_H

#include <dlfcn.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/host.h"

// The tree builds with hidden visibility; interposers must be visible.
#define NVRTEST_INTERPOSE extern "C" __attribute__((visibility("default")))

/// The next definition of the C function `name` after this binary's own:
/// the real one. Keep it in a function-local static; looking it up is slow.
#define NVRTEST_NEXT(name) (::nvrtest::next_definition<decltype(&name)>(#name))

namespace nvrtest {

/// The definition of `name` that follows the caller's in the lookup order
/// (dlsym RTLD_NEXT), as a `Fn`. Aborts when there is none: an interposer
/// without the real call behind it could only give made-up results.
template <typename Fn>
Fn next_definition(const char* name) {
  void* p = dlsym(RTLD_NEXT, name);
  if (p == nullptr) {
    fprintf(stderr, "interpose: no definition of %s after the test's own\n", name);
    abort();
  }
  return reinterpret_cast<Fn>(p);
}

using SelectFn = int (*)(int nfds, fdwatch_set* r, fdwatch_set* w, fdwatch_set* e, const struct timeval* t);
/// What the binary's fdwatch_select does instead of the real one; `real` is
/// the real one, for the hook to call (or not).
using SelectHook = int (*)(SelectFn real, int nfds, fdwatch_set* r, fdwatch_set* w, fdwatch_set* e,
                           const struct timeval* t);
/// Interposes fdwatch_select in this binary with `hook`, from now on, for
/// every thread. Returns true, so it can initialise a namespace-scope flag
/// and take effect before any test runs.
bool interpose_fdwatch_select(SelectHook hook);

using RecvFn = ssize_t (*)(int fd, void* buf, size_t n, int flags);
using RecvHook = ssize_t (*)(RecvFn real, int fd, void* buf, size_t n, int flags);
using ReadFn = ssize_t (*)(int fd, void* buf, size_t n);
using ReadHook = ssize_t (*)(ReadFn real, int fd, void* buf, size_t n);
/// Interposes recv and read in this binary with the hooks (null: that call
/// stays real), from now on, for every thread. Returns true, as above.
bool interpose_recv_read(RecvHook recv_hook, ReadHook read_hook);

/// Interposes fopen in this binary (LIBS nvrtest_interpose_fopen): from now
/// on every open of `path` is recorded, at its CLOCK_MONOTONIC time in
/// milliseconds, before the real fopen runs. Clears the record; returns true.
bool watch_fopen(const char* path);
/// The times of the recorded opens, oldest first; the record starts anew.
std::vector<long long> take_fopen_times();

}  // namespace nvrtest

#endif
