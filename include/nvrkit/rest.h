#ifndef NVRKIT_REST_H
#define NVRKIT_REST_H

#include "nvrkit/export.h"

#endif
