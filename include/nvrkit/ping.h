#ifndef NVRKIT_PING_H
#define NVRKIT_PING_H

#include "nvrkit/export.h"

#endif
