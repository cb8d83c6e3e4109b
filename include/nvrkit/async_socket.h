#ifndef NVRKIT_ASYNC_SOCKET_H
#define NVRKIT_ASYNC_SOCKET_H

#include "nvrkit/export.h"

#endif
