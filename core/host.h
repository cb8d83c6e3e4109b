// The recorder platform's services as the library sees them. Internal.
#ifndef NVRKIT_CORE_HOST_H
#define NVRKIT_CORE_HOST_H

#include "fdwatch.h"
#include "hostutil.h"

#endif
