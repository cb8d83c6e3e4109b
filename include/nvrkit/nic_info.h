#ifndef NVRKIT_NIC_INFO_H
#define NVRKIT_NIC_INFO_H

#include "nvrkit/export.h"

#endif
