#ifndef NVRKIT_UDP_SESSION_H
#define NVRKIT_UDP_SESSION_H

#include "nvrkit/export.h"

#endif
