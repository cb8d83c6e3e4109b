#ifndef NVRKIT_ARRAYS_H
#define NVRKIT_ARRAYS_H

#include "nvrkit/export.h"

#endif
