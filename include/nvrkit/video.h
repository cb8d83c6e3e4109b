#ifndef NVRKIT_VIDEO_H
#define NVRKIT_VIDEO_H

#include "nvrkit/export.h"

#endif
