#ifndef NVRKIT_HTTP_SESSION_H
#define NVRKIT_HTTP_SESSION_H

#include "nvrkit/export.h"

#endif
