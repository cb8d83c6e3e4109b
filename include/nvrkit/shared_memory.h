#ifndef NVRKIT_SHARED_MEMORY_H
#define NVRKIT_SHARED_MEMORY_H

#include "nvrkit/export.h"

#endif
