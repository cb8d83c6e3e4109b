#include "nvrkit/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "hostutil.h"
#include "support/log_capture.h"
#include "support/sandbox.h"

namespace {

TEST(Qmemcpy, CopiesUpToThirtyTwoMebibytes) {
  std::vector<char> src(33554432, 'x'), dst(33554432, 0);
  src.front() = 'a';
  src.back() = 'z';
  EXPECT_EQ(dst.data(), qmemcpy(dst.data(), src.data(), 33554432));
  EXPECT_EQ('a', dst.front());
  EXPECT_EQ('z', dst.back());
  char one = 'q';
  EXPECT_EQ(&one, qmemcpy(&one, "r", 0));
  EXPECT_EQ('q', one);
}

// The debug log of the child goes to standard error, where the death test
// reads it; the stand-in adds its prefix in front of each line.
void copy_in_child(int n) {
  unsetenv("HOSTUTIL_DEBUG_LOG");
  static char buf[16];
  qmemcpy(buf, buf, n);
  _exit(1);  // not reached when the count is refused
}

TEST(QmemcpyDeathTest, AbsurdCountsLogAStackDumpAndExitWithStatusZero) {
  for (int n : {33554433, -1}) {
    SCOPED_TRACE(n);
    std::string error_line = "qmemcpy\\([0-9A-F]{8}, [0-9A-F]{8}, " + std::to_string(n) + "\\) error";
    // A frame inside libnvrkit, resolved to an object and an address (frame 0
    // may be a sanitizer's interceptor of backtrace()).
    std::string frame =
        "[0-9]+: [^ ]*libnvrkit\\.so[^ ]* \\([^)]+\\+0x[0-9a-f]+\\) \\[0x[0-9a-f]+\\]\\(pid=[0-9]+\\)";
    EXPECT_EXIT(copy_in_child(n), ::testing::ExitedWithCode(0),
                error_line + "(.|\n)*" + frame + "(.|\n)*\\(_Z7qmemcpyPvPKvi\\+0x");
  }
}

TEST(VortMkstemp, CreatesAnEmptyFileAndLeavesNoDescriptorOpen) {
  nvrtest::TempDir dir;
  std::string tmpl = dir.file("recXXXXXX");
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int before = nvrtest::open_fd_count();
  ASSERT_EQ(0, vort_mkstemp(name.data()));
  EXPECT_EQ(before, nvrtest::open_fd_count());
  EXPECT_NE(tmpl, std::string(name.data()));
  EXPECT_EQ(tmpl.size(), strlen(name.data()));
  struct stat st;
  ASSERT_EQ(0, stat(name.data(), &st));
  EXPECT_EQ(0, st.st_size);
  unlink(name.data());
}

TEST(VortMkstemp, FailsForNullAMissingFolderOrABadTemplate) {
  EXPECT_EQ(-1, vort_mkstemp(nullptr));
  char missing[] = "/nonexistent-nvrkit-dir/recXXXXXX";
  EXPECT_EQ(-1, vort_mkstemp(missing));
  char no_x[] = "/tmp/nvrkit-no-template";
  EXPECT_EQ(-1, vort_mkstemp(no_x));
}

TEST(SslLocking, InitAndUninitLogTheirLinesAndUninitAloneOnlyLogs) {
  nvrtest::LogCapture log;
  ssl_locking_uninit();
  ssl_locking_init();
  ssl_locking_init();  // replaces the mutex; the leak checkers prove the first is released
  ssl_locking_uninit();
  ssl_locking_uninit();
  std::vector<nvrtest::LogLine> lines = log.lines();
  ASSERT_EQ(5u, lines.size()) << log.dump();
  EXPECT_EQ("ssl_lock:ssl_locking_uninit(49)", lines[0].text);
  EXPECT_EQ("ssl_lock:ssl_locking_init(36) CRYPTO_num_locks=[1]", lines[1].text);
  EXPECT_EQ(HOSTUTIL_LOG_CONSOLE, lines[1].which);
  EXPECT_EQ("ssl_lock:ssl_locking_uninit(49)", lines[4].text);
}

}  // namespace
