#ifndef NVRKIT_MAC_LOOKUP_H
#define NVRKIT_MAC_LOOKUP_H

#include "nvrkit/export.h"

#endif
