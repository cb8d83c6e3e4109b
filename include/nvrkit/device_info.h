#ifndef NVRKIT_DEVICE_INFO_H
#define NVRKIT_DEVICE_INFO_H

#include "nvrkit/export.h"

#endif
