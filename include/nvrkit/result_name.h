// Names and texts for the result codes of the families that have several,
// so every tool and test prints the same words for the same result.
#ifndef NVRKIT_RESULT_NAME_H
#define NVRKIT_RESULT_NAME_H

#include "nvrkit/export.h"

/// The result spaces that nvrkit_result_name and nvrkit_strerror know.
enum class NvrResultFamily : int {
  kRest = 0,       ///< TRestResult (nvrkit/rest.h)
  kHttpState = 1,  ///< THTTPState, THTTPSession::state (nvrkit/http_session.h)
  kHttpSend = 2,   ///< THTTPSendResult (nvrkit/http_session.h)
  kReadLine = 3,   ///< TTCPSession::ReadLine results (nvrkit/tcp_session.h)
};

/// The constant's name for `code` in `family` ("kRestBodyFailed"), or
/// "unknown" for a value the family does not define. Never null; static text.
NVRKIT_API const char* nvrkit_result_name(NvrResultFamily family, int code);
/// A short lower-case description of `code` in `family` ("the body did not
/// arrive whole"), or "unknown result". Never null; static text.
NVRKIT_API const char* nvrkit_strerror(NvrResultFamily family, int code);

#endif
