// The harnesses' one assertion: a failed check prints the condition and
// aborts, so libFuzzer keeps the input that broke it.
#ifndef NVRKIT_FUZZ_CHECK_H
#define NVRKIT_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define CHECK(cond)                                                     \
  do {                                                                  \
    if (!(cond)) {                                                      \
      fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__); \
      abort();                                                          \
    }                                                                   \
  } while (0)

#endif
