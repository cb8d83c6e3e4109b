#ifndef NVRKIT_CSTRING_H
#define NVRKIT_CSTRING_H

#include "nvrkit/export.h"

#endif
