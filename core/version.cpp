/*
 * Returns the version string compiled into the library, through C linkage.
 */
#include "nvrkit/version.h"

extern "C" const char* nvrkit_version(void) { return NVRKIT_VERSION; }
