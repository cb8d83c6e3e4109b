#ifndef NVRKIT_THREAD_H
#define NVRKIT_THREAD_H

#include "nvrkit/export.h"

#endif
