#ifndef NVRKIT_BASE64_H
#define NVRKIT_BASE64_H

#include "nvrkit/export.h"

#endif
