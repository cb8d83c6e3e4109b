#ifndef NVRKIT_TCP_SESSION_H
#define NVRKIT_TCP_SESSION_H

#include "nvrkit/export.h"

#endif
