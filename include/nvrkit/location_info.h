#ifndef NVRKIT_LOCATION_INFO_H
#define NVRKIT_LOCATION_INFO_H

#include "nvrkit/export.h"

#endif
