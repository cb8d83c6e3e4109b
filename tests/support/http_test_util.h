// Small helpers shared by the HTTP and REST tests.
#ifndef NVRKIT_TESTS_SUPPORT_HTTP_TEST_UTIL_H
#define NVRKIT_TESTS_SUPPORT_HTTP_TEST_UTIL_H

#include <string>

#include "support/script_server.h"

namespace nvrtest {

/// The session API takes writable texts that it never changes.
inline char* W(const char* text) { return const_cast<char*>(text); }

/// Loopback address as the writable text the constructors take.
inline char* loopback() { return W("127.0.0.1"); }

/// Reads everything until the peer closes (or `ms` pass).
std::string read_to_close(int fd, int ms = 3000);

}  // namespace nvrtest

#endif
