// The SSL lock's calls: their console lines, and no leak or double free
// whatever order a host calls them in (the sanitizer build checks both).
#include <gtest/gtest.h>

#include <string>

#include "hostutil.h"
#include "nvrkit/process.h"
#include "support/log_capture.h"

namespace {

const char kInitLine[] = "ssl_lock:ssl_locking_init(36) CRYPTO_num_locks=[1]";
const char kUninitLine[] = "ssl_lock:ssl_locking_uninit(49)";

TEST(SslLock, EachCallLogsItsConsoleLine) {
  nvrtest::LogCapture log;
  ssl_locking_init();
  ssl_locking_uninit();
  auto lines = log.lines();
  ASSERT_EQ(2u, lines.size()) << log.dump();
  EXPECT_EQ(HOSTUTIL_LOG_CONSOLE, lines[0].which);
  EXPECT_EQ(kInitLine, lines[0].text);
  EXPECT_EQ(HOSTUTIL_LOG_CONSOLE, lines[1].which);
  EXPECT_EQ(kUninitLine, lines[1].text);
}

TEST(SslLock, RepeatedAndUnpairedCallsNeitherLeakNorFreeTwice) {
  nvrtest::LogCapture log;
  ssl_locking_uninit();  // without init: only the line
  ssl_locking_init();
  ssl_locking_init();  // replaces the first lock, which is released
  ssl_locking_uninit();
  ssl_locking_uninit();  // already gone: only the line
  EXPECT_EQ(2, log.count(kInitLine)) << log.dump();
  EXPECT_EQ(3, log.count(kUninitLine)) << log.dump();
}

}  // namespace
