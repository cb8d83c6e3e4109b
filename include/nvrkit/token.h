#ifndef NVRKIT_TOKEN_H
#define NVRKIT_TOKEN_H

#include "nvrkit/export.h"

#endif
