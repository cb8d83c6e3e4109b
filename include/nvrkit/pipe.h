#ifndef NVRKIT_PIPE_H
#define NVRKIT_PIPE_H

#include "nvrkit/export.h"

#endif
