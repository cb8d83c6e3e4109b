#ifndef NVRKIT_SESSION_LIST_H
#define NVRKIT_SESSION_LIST_H

#include "nvrkit/export.h"

#endif
