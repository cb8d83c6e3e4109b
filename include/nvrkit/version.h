// The library's version: at compile time from these macros, at run time from
// nvrkit_version(). A program built against one version may run with a later
// libnvrkit.so.1 of the same major version.
#ifndef NVRKIT_VERSION_H
#define NVRKIT_VERSION_H

#include "nvrkit/export.h"

// Kept equal to the CMake project version: configuring the build fails when
// they differ.
#define NVRKIT_VERSION_MAJOR 1
#define NVRKIT_VERSION_MINOR 0
#define NVRKIT_VERSION_PATCH 0
/// The version as text, "MAJOR.MINOR.PATCH".
#define NVRKIT_VERSION "1.0.0"

/// The version of the libnvrkit.so that is running, as NVRKIT_VERSION text
/// ("1.0.0"): it may differ from the NVRKIT_VERSION a program was compiled
/// with. A static string; never null. Thread-safe.
NVRKIT_C_API const char* nvrkit_version(void);

#endif
