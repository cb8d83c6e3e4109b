#ifndef NVRKIT_TEXT_PARSE_H
#define NVRKIT_TEXT_PARSE_H

#include "nvrkit/export.h"

#endif
