// Line and value parsing for the host's text protocols, and validity tests.
#ifndef NVRKIT_TEXT_PARSE_H
#define NVRKIT_TEXT_PARSE_H

#include "nvrkit/cstring.h"
#include "nvrkit/export.h"

/// Takes the first CR LF-terminated line out of `text` into `line` (without
/// the CR LF) and leaves the rest in `text`; returns 1. When `text` holds no
/// CR LF, empties both (a partial line is discarded) and returns 0. A lone CR
/// or LF stays inside the line. Works on a CString in memory, not a socket.
NVRKIT_API int ReadLine(CString& text, CString& line);

/// For a line "name:value" whose name (everything before the first colon,
/// untrimmed) equals `name` without regard to case: stores the value (after
/// the first colon, blanks 0x20 removed at both ends, tabs kept) in `value`
/// and returns 1. Otherwise empties `value` and returns 0.
NVRKIT_API int GetLineValue(CString line, CString name, CString& value);

/// 1 when every byte is a decimal digit 0-9 (the empty text included), else 0.
NVRKIT_API int IsNatural(CString& text);

/// 1 when the text is not empty, holds only digits and points, and at most
/// one point; else 0.
NVRKIT_API int IsNumeric(CString& text);

/// 1 when inet_addr() converts `text` (not null) to a value other than its
/// error value 255.255.255.255, else 0.
NVRKIT_API int IsValidIPAddr(char const* text);

#endif
