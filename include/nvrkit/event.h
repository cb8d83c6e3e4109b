#ifndef NVRKIT_EVENT_H
#define NVRKIT_EVENT_H

#include "nvrkit/export.h"

#endif
