#ifndef NVRKIT_GLOBAL_LOCK_H
#define NVRKIT_GLOBAL_LOCK_H

#include "nvrkit/export.h"

#endif
