// Data tokens: an MD5 token over the "&"-separated fields of a data text, a
// random seed that travels with it and a four-character key that does not.
#ifndef NVRKIT_TOKEN_H
#define NVRKIT_TOKEN_H

#include <string>
#include <vector>

#include "nvrkit/export.h"

/// Splits `str` at every character that occurs in `delimiters`. n delimiters
/// give n + 1 pieces, empty ones included: "" gives one empty piece, "&a&&"
/// gives "", "a", "", "".
NVRKIT_API std::vector<std::string> Tokenize(std::string const& str, std::string const& delimiters);

/// Writes to `out` the tokened form of the NUL-terminated `data`: every
/// field that is not a "seed=" or "token=" field, each followed by "&", then
/// "seed=<S>&token=<T>". S is the value that glibc's rand() gives first after
/// srand(time(NULL)), as "%X" (so calls in the same second give the same
/// text); it comes from a private generator, and the process's own rand()
/// sequence is left as it was. T is the MD5 digest of the data fields joined
/// without separators, then S, then the process's token key (see
/// SetDataTokenKey), each digest byte as "%X" (no zero padding, 16 to 32
/// characters). False, with `out` untouched, when there is no non-empty data
/// field or when the text and its NUL do not fit in `out_size` bytes.
/// `data` is not changed.
NVRKIT_C_API bool GetDataWithToken(char* data, char* out, unsigned int out_size);

/// True when the NUL-terminated tokened text `data` carries a non-empty data
/// part, a non-empty seed and a token equal (case included) to the one
/// GetDataWithToken makes for them with the process's token key. Field
/// order among seed, token and data fields does not matter, nor where the
/// "&" fall inside the data; the order and content of the data do. A later
/// seed or token field replaces an earlier one. `data` is not changed. The
/// tokens are compared in time that does not depend on where they differ.
/// The format is for interoperability, not security: a four-character key,
/// no expiry (an old text stays legal for ever), and field boundaries that
/// the token does not cover ("a=1&b=2" and "a=1b&=2" share one token).
NVRKIT_C_API bool IsDataWithTokenLegal(char* data);

/// Sets the process-wide token key: exactly four ASCII characters (1 to 127),
/// the same in every program that exchanges tokened data with this one. The
/// default is "nvrk". Returns false, keeping the key, for a null pointer or
/// any other text. Safe to call while other threads make or check tokens;
/// set it once at start-up.
NVRKIT_C_API bool SetDataTokenKey(const char* key);

#endif
