// The host utility stand-in: whole log lines under many threads, command
// execution, the cross-process file lock.
#include "hostutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/sandbox.h"

namespace {

TEST(HostLog, ManyThreadsWriteWholeLinesWithTheStandInsPrefix) {
  nvrtest::TempDir dir;
  std::string path = dir.file("debug.log");
  // A child process, so the debug log's destination is read fresh.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("HOSTUTIL_DEBUG_LOG", path.c_str(), 1);
    {
      // Scoped, so that nothing of it is left for a leak checker at _exit().
      std::vector<std::thread> threads;
      for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
          std::string payload(300, static_cast<char>('a' + t));
          for (int i = 0; i < 200; ++i) log_Debug("[worker] t=%d i=%d %s", t, i, payload.c_str());
        });
      for (auto& th : threads) th.join();
    }
    log_Debug("already ended\n");
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::ifstream in(path);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    if (line.find("already ended") != std::string::npos) {
      // getline() took the one line end: the message's own, not a second added after it.
      EXPECT_EQ(" debug already ended", line.substr(line.size() - 20)) << line;
      EXPECT_TRUE(in.peek() == EOF) << "a line follows the last message";
      continue;
    }
    // "YYYY-MM-DD HH:MM:SS.mmm [pid:tid] debug [worker] t=N i=N <300 x letter>"
    size_t at = line.find("[worker] t=");
    ASSERT_NE(std::string::npos, at) << line;
    EXPECT_EQ('-', line[4]);
    EXPECT_NE(std::string::npos, line.find("[" + std::to_string(pid) + ":"));
    int t = line[at + 11] - '0';
    std::string payload(300, static_cast<char>('a' + t));
    EXPECT_EQ(payload, line.substr(line.size() - 300)) << "interleaved line: " << line;
  }
  EXPECT_EQ(8 * 200 + 1, count);  // a message ending in a line end is not given a second one
}

TEST(HostLog, CaptureSinkGetsTheFormattedMessageWithoutPrefix) {
  nvrtest::LogCapture log;
  log_Console("[global_lock] semop fail (id=%d)", 7);
  log_Debug("%s(%d) reply=[%s]", "fn", 12, "ok");
  auto lines = log.lines();
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(HOSTUTIL_LOG_CONSOLE, lines[0].which);
  EXPECT_EQ("[global_lock] semop fail (id=7)", lines[0].text);
  EXPECT_EQ(HOSTUTIL_LOG_DEBUG, lines[1].which);
  EXPECT_EQ("fn(12) reply=[ok]", lines[1].text);
}

TEST(HostTimeStamp, IsMonotonicMilliseconds) {
  int64_t a = current_time_stamp();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  int64_t b = current_time_stamp();
  EXPECT_GE(b - a, 29);
  EXPECT_LT(b - a, 1000);
}

TEST(HostByteSwap, SwapsTheLowSixteenBits) {
  struct Case {
    int in, out;
  } cases[] = {
      {0x1234, 0x3412}, {0x00FF, 0xFF00}, {0, 0}, {-1, 0xFFFF}, {static_cast<short>(0x8001), 0x0180}};
  for (Case c : cases) EXPECT_EQ(c.out, b2l2(c.in)) << c.in;
}

TEST(HostExec, RunsWithoutAShellAndReportsTheExitStatus) {
  nvrtest::TempDir dir;
  std::string marker = dir.file("marker; touch injected");
  EXPECT_EQ(0, vort_exec(0, 0, 0, "/bin/touch", marker.c_str(), static_cast<char*>(nullptr)));
  EXPECT_EQ(0, access(marker.c_str(), F_OK)) << "the argument is one file name, not shell text";
  EXPECT_NE(0, access("injected", F_OK));
  EXPECT_EQ(0, vort_exec(0, 0, 0, "/bin/true", static_cast<char*>(nullptr)));
  EXPECT_NE(0, vort_exec(0, 0, 0, "/bin/false", static_cast<char*>(nullptr)));
  EXPECT_NE(0, vort_exec(0, 0, 0, "/bin/sh", "-c", "exit 3", static_cast<char*>(nullptr)));
  EXPECT_NE(0, vort_exec(0, 0, 0, "/nonexistent/program", static_cast<char*>(nullptr)));
  EXPECT_NE(0, vort_exec(0, 0, 0, "/bin/touch", "/nonexistent-dir/x", static_cast<char*>(nullptr)));
}

TEST(HostFileLock, IsExclusiveAcrossProcessesAndBlocksUntilReleased) {
  nvrtest::TempDir dir;
  std::string path = dir.file("lockfile");
  int handle = 0;
  ASSERT_EQ(0, vos_file_lock(path.c_str(), &handle));
  EXPECT_NE(0, handle);

  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    int h = 0;
    vos_file_lock(path.c_str(), &h);  // blocks until the parent lets go
    char c = 'L';
    (void)!write(ready[1], &c, 1);
    vos_file_unlock(&h);
    _exit(h == 0 ? 0 : 1);
  }
  close(ready[1]);
  // The child must still be waiting while the parent holds the lock.

  {
    struct timeval tv = {0, 200000};
    fd_set set;
    FD_ZERO(&set);
    FD_SET(ready[0], &set);
    EXPECT_EQ(0, select(ready[0] + 1, &set, nullptr, nullptr, &tv)) << "the lock was not exclusive";
  }
  ASSERT_EQ(0, vos_file_unlock(&handle));
  EXPECT_EQ(0, handle);
  char c = 0;
  EXPECT_EQ(1, read(ready[0], &c, 1));
  EXPECT_EQ('L', c);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(ready[0]);
  EXPECT_NE(0, vos_file_lock("/nonexistent-dir/lock", &handle));
  EXPECT_NE(0, vos_file_unlock(&handle));
}

}  // namespace
