#ifndef NVRKIT_MSG_QUEUE_H
#define NVRKIT_MSG_QUEUE_H

#include "nvrkit/export.h"

#endif
