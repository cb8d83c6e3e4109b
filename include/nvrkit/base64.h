// Base64 text (standard alphabet, "=" padding) to and from bytes.
#ifndef NVRKIT_BASE64_H
#define NVRKIT_BASE64_H

#include <string>

#include "nvrkit/export.h"

/// Appends the Base64 text of the `length` bytes at `data` (any byte values,
/// NUL included) to `out`: 4 * ceil(length / 3) characters of the standard
/// alphabet with "=" padding and no line breaks. Text already in `out` stays
/// in front. Returns the length of the whole of `out` after the call; with
/// `length` 0 nothing is appended. Never fails; only growing `out` can throw
/// std::bad_alloc. Reentrant.
NVRKIT_API int b64_encode_v2(const unsigned char* data, unsigned int length, std::string& out);

/// Appends the bytes encoded by the Base64 text `in` to `out` and returns the
/// length of the whole of `out` after the call. Lenient by design, it never
/// reports an error: reading stops at the end of `in`, at the first "=" or at
/// the first character outside A-Z a-z 0-9 + / (nothing after that point is
/// looked at). Padding is optional: a final group of two or three characters
/// gives one or two bytes, a lone final character gives nothing, and the
/// unused low bits of the last character are not checked. Only the low 32
/// bits of in.size() count. Reentrant.
NVRKIT_API int b64_decode_v2(const std::string& in, std::string& out);

#endif
