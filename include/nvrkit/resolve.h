#ifndef NVRKIT_RESOLVE_H
#define NVRKIT_RESOLVE_H

#include "nvrkit/export.h"

#endif
