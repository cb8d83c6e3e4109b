#ifndef NVRKIT_MD5_H
#define NVRKIT_MD5_H

#include "nvrkit/export.h"

#endif
