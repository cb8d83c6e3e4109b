// Sending, counted receives and line reads of a TCP session over real
// loopback connections. ReadLine is checked against a byte-at-a-time reader
// (one wait and one read per byte) on the same streams cut in every way:
// both must give the same results, carry-over and bytes left in the socket.
// The binary interposes recv, read and fdwatch_select to count the calls a
// line costs and to script interrupted or failed waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/host.h"
#include "nvrkit/session_list.h"
#include "nvrkit/tcp_session.h"
#include "support/interpose.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/timing.h"
#include "tests/net/net_helpers.h"

namespace {

// Calls made on the thread that set g_counting.
thread_local bool g_counting = false;
// The counters are thread-local, so calls made by a peer or server thread never mix with those of
// the session under test. They are zeroed when a Counting object is built and keep their totals
// after it ends.
thread_local int g_recv_calls = 0;
thread_local int g_read_calls = 0;
thread_local int g_wait_calls = 0;
// Scripted fdwatch_select results for this thread: 0 = real wait.
enum WaitScript { kRealWait, kAlwaysInterrupted, kAlwaysTimeout };
// The script applies whether or not counting is on, and no guard object restores it. A test that
// sets it must put kRealWait back itself, or later waits on the same thread stay scripted.
thread_local WaitScript g_wait_script = kRealWait;

// The hooks for recv and read only add one to a counter and pass the call on unchanged, so the
// session sees the real results and the real errno.
ssize_t count_recv(nvrtest::RecvFn real, int fd, void* buf, size_t n, int flags) {
  if (g_counting) g_recv_calls++;
  return real(fd, buf, n, flags);
}

ssize_t count_read(nvrtest::ReadFn real, int fd, void* buf, size_t n) {
  if (g_counting) g_read_calls++;
  return real(fd, buf, n);
}

// A scripted wait is counted like a real one but returns at once. The interrupted script sets
// errno to EINTR because a result of -1 alone would not tell the caller why the wait failed. The
// time-out script returns 0 without any time passing.
int script_wait(nvrtest::SelectFn real, int nfds, fdwatch_set* r, fdwatch_set* w, fdwatch_set* e,
                const struct timeval* t) {
  if (g_counting) g_wait_calls++;
  switch (g_wait_script) {
    case kAlwaysInterrupted:
      errno = EINTR;
      return -1;
    case kAlwaysTimeout:
      return 0;
    case kRealWait:
      break;
  }
  return real(nfds, r, w, e, t);
}

// Initialising these two constants is what installs the hooks, so no test has to do it. From then
// on the hooks are in place for the whole process, and the thread-local flags decide what they do.
const bool g_io_hooked = nvrtest::interpose_recv_read(count_recv, count_read);
const bool g_select_hooked = nvrtest::interpose_fdwatch_select(script_wait);

}  // namespace

namespace {

using nvrtest::TcpPair;

// Counts calls for the lifetime of one scope. The constructor zeroes the shared counters, so a
// second object on the same thread would wipe the totals of the first; use one at a time.
struct Counting {
  Counting() {
    g_counting = true;
    g_recv_calls = g_read_calls = g_wait_calls = 0;
  }
  ~Counting() { g_counting = false; }
  int calls() const { return g_recv_calls + g_read_calls + g_wait_calls; }
};

// The line reader as the session's algorithm states it: one wait (waiting
// sessions) and one read per byte, a partial line saved for the next call.
struct ByteReader {
  // Set to -1 once a failed read has closed the descriptor. Later calls are then refused, and
  // run_script reports the connection as closed.
  int sock;
  bool blocking;
  // In seconds, for each byte and not for the whole line: 1 becomes a poll of 1000 ms, and 0
  // becomes -1, which waits without limit.
  int recv_timeout;
  std::string saved;
  bool has_buf = false;

  // Returns the length of the line including its line feed, or one of the kReadLine codes. The
  // order of the checks matters: a null buffer with length 0 is an error, while a valid buffer
  // with length 0 just yields no line.
  int read_line(unsigned char* buf, int len) {
    if (len < 0 || buf == nullptr || sock < 0) return kReadLineError;
    if (len == 0) return kReadLineNoLine;
    int n = 0;
    if (has_buf && !saved.empty()) {
      // The saved start must leave room for at least one more byte. With "a" saved, len 1 is
      // refused and "a" stays saved, so a later call with len 2 can still restore it and go on
      // reading.
      if (static_cast<int>(saved.size()) >= len) return kReadLineError;
      memcpy(buf, saved.data(), saved.size());
      n = static_cast<int>(saved.size());
      // From here the restored bytes exist only in the caller's buffer. Leaving through a time-out
      // or a failed read does not save them again, so they are lost.
      saved.clear();
    }
    for (;;) {
      if (blocking) {
        struct pollfd p = {sock, POLLIN, 0};
        // A failed poll is reported as a time-out too. Bytes already read are dropped: after
        // "partial" and a time-out, sending "end\n" makes the next call return 4, not 11.
        if (poll(&p, 1, recv_timeout == 0 ? -1 : recv_timeout * 1000) <= 0) return kReadLineTimedOut;
      }
      unsigned char c;
      ssize_t r = ::read(sock, &c, 1);
      if (r < 0) {
        // For a polling reader EAGAIN only means that nothing more is queued now, so the partial
        // line goes on to be saved. Any other error ends the connection.
        if (!blocking && errno == EAGAIN) break;
        close(sock);
        sock = -1;
        return blocking ? kReadLineReadFailed : kReadLinePollReadFailed;
      }
      // End of stream is handled like an empty queue: the partial line is saved and no line is
      // reported. After "ab\r\ncd" and a close, the first call returns 4, and each later one
      // restores "cd", reads nothing and saves it again.
      if (r == 0) break;
      buf[n++] = c;
      // Tested before the full-buffer check, so a line that fills the buffer exactly still counts:
      // "abcdefg\n" with len 8 returns 8.
      if (c == '\n') return n;
      if (n == len) break;
    }
    // The limit is 4096, so at most 4095 bytes can be carried over. With 4095 saved and len 4096,
    // one more byte is read, n becomes 4096 and the call fails. All 4096 bytes are gone by then,
    // and the next call starts with whatever the socket still holds.
    if (n > MAX_TMP_BUF_SIZE - 1) return kReadLineError;
    has_buf = true;
    saved.assign(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    return kReadLineNoLine;
  }
};

// One action of a script. Only kSend uses bytes and only kRead uses len; the two peer actions
// ignore both.
struct Step {
  enum Kind { kSend, kRead, kClosePeer, kResetPeer } kind;
  std::string bytes;
  int len;
};
Step send_step(std::string b) { return {Step::kSend, std::move(b), 0}; }
Step read_step(int len) { return {Step::kRead, "", len}; }

// Runs `steps` against a fresh connection and records, for each read, the
// result, the line and the carry-over length; at the end, what the socket
// still holds (or that it was closed).
std::vector<std::string> run_script(const std::vector<Step>& steps, bool blocking, bool nvrkit) {
  TcpPair pair;
  EXPECT_GE(pair.far, 0);
  // Without this flag a read on an empty socket would block, and the polling readers would never
  // see the EAGAIN that ends their loop.
  if (!blocking) fcntl(pair.near, F_SETFL, O_NONBLOCK);
  TTCPSession session;
  if (nvrkit) nvrtest::adopt(session, pair.near, blocking, 1);
  // Only one of the two readers gets the descriptor. In a session run the reference holds -1,
  // which also keeps the close at the end of this function away from the session's socket.
  ByteReader reference{nvrkit ? -1 : pair.near, blocking, 1, "", false};
  std::vector<std::string> seen;
  int delivered = 0;
  for (const Step& step : steps) {
    switch (step.kind) {
      case Step::kSend: {
        // Earlier reads may have left bytes queued, so the wait is for the old count plus the new
        // bytes. Without it a read could run before the data arrived, and the two runs would see
        // different streams.
        int before = nvrtest::unread_bytes(pair.near);
        EXPECT_TRUE(nvrtest::send_text(pair.far, step.bytes));
        EXPECT_TRUE(nvrtest::wait_unread(pair.near, before + static_cast<int>(step.bytes.size())));
        delivered += static_cast<int>(step.bytes.size());
        break;
      }
      case Step::kClosePeer:
        pair.close_far();
        // Waits until the close has reached the near side, so the next read meets the end of the
        // stream in both runs and not just in the slower one.
        nvrtest::wait_hangup(pair.near);
        break;
      case Step::kResetPeer:
        pair.reset_far();
        nvrtest::wait_hangup(pair.near);
        break;
      case Step::kRead: {
        // One byte longer than the reader is told, and filled with a marker. With len 8 the buffer
        // has 9 bytes, so even a line of 8 leaves buf[8] to show a write past the end. The minimum
        // of 1 keeps a zero or negative len from giving a bad size.
        std::vector<unsigned char> buf(static_cast<size_t>(std::max(step.len, 1)) + 1, 0xEE);
        int r = nvrkit ? session.ReadLine(buf.data(), step.len) : reference.read_line(buf.data(), step.len);
        int saved = nvrkit ? session.tmp_buf_len : static_cast<int>(reference.saved.size());
        std::string line =
            r > 0 ? std::string(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(r)) : "";
        // Nothing is written past the line.
        if (r > 0 && r < static_cast<int>(buf.size())) {
          EXPECT_EQ(0xEE, buf[static_cast<size_t>(r)]);
        }
        seen.push_back("r=" + std::to_string(r) + " line=[" + line + "] saved=" + std::to_string(saved));
        break;
      }
    }
  }
  int fd = nvrkit ? session.sock : reference.sock;
  // Draining the socket shows how much each reader really took. A reader that returned the right
  // lines but swallowed bytes after them would differ here.
  seen.push_back(fd < 0 ? "closed" : "left=[" + nvrtest::drain(fd) + "]");
  if (!nvrkit && reference.sock >= 0) close(reference.sock);
  return seen;
}

// Each reader gets a connection of its own, because reading uses up the stream. The byte reader's
// record is the expected value, so a failure prints it first.
void expect_same_as_byte_reader(const std::vector<Step>& steps, bool blocking, const std::string& label) {
  auto ours = run_script(steps, blocking, true);
  auto reference = run_script(steps, blocking, false);
  EXPECT_EQ(reference, ours) << label;
}

const std::string kHead =
    "HTTP/1.1 200 OK\r\n"
    "Server: cam\r\n"
    "\r\n"
    "body";

TEST(ReadLine, MatchesByteReaderForEveryCutOfTheStream) {
  // Both ends are included. The stream has 36 bytes, which gives 37 cuts; at 0 the first four
  // reads find an empty socket, and at 36 the second send is empty.
  for (size_t cut = 0; cut <= kHead.size(); ++cut) {
    std::vector<Step> steps = {send_step(kHead.substr(0, cut))};
    // Four reads are enough when the whole stream lies on one side of the cut: three for the lines
    // and one that moves "body" into the carry-over.
    for (int i = 0; i < 4; ++i) steps.push_back(read_step(64));
    steps.push_back(send_step(kHead.substr(cut)));
    for (int i = 0; i < 4; ++i) steps.push_back(read_step(64));
    expect_same_as_byte_reader(steps, false, "cut at " + std::to_string(cut));
    // Whatever the cut, the three lines come out.
    auto ours = run_script(steps, false, true);
    std::string joined;
    for (auto& s : ours) joined += s + "\n";
    EXPECT_NE(std::string::npos, joined.find("line=[HTTP/1.1 200 OK\r\n]")) << joined;
    EXPECT_NE(std::string::npos, joined.find("line=[Server: cam\r\n]")) << joined;
    EXPECT_NE(std::string::npos, joined.find("r=2 line=[\r\n]")) << joined;
    // A polling reader takes the unterminated body into the carry-over.
    EXPECT_EQ("r=0 line=[] saved=4", ours[ours.size() - 2]);
    EXPECT_EQ("left=[]", ours.back());
  }
}

TEST(ReadLine, MatchesByteReaderByteByByteAndAllAtOnce) {
  // Each byte is followed by a read, so the carry-over is restored and saved again all along a
  // line. After "HTTP/1.1 200 OK\r" 16 bytes are saved, and the line feed makes the next read
  // return 17.
  std::vector<Step> by_byte;
  for (char c : kHead) {
    by_byte.push_back(send_step(std::string(1, c)));
    by_byte.push_back(read_step(64));
  }
  expect_same_as_byte_reader(by_byte, false, "byte by byte");
  // The added line feed completes "body", so the reads give the status line, the header, the empty
  // line, "body\r\n", "more\r\n" and then nothing. The checks on entries 3 to 5 below rely on that
  // order.
  std::vector<Step> at_once = {send_step(kHead + "\r\nmore\r\n")};
  for (int i = 0; i < 6; ++i) at_once.push_back(read_step(64));
  expect_same_as_byte_reader(at_once, false, "all at once");
  auto ours = run_script(at_once, false, true);
  EXPECT_EQ("r=6 line=[body\r\n] saved=0", ours[3]);
  EXPECT_EQ("r=6 line=[more\r\n] saved=0", ours[4]);
  EXPECT_EQ("r=0 line=[] saved=0", ours[5]);
}

TEST(ReadLine, MatchesByteReaderOnCarryOverLimits) {
  // 200 bytes with the line end. The first read fills its 128 bytes and saves them, the second is
  // refused because 128 is not shorter than 128, and the third, with 512, restores them, adds the
  // other 72 and returns 200.
  std::string line200 = std::string(198, 'x') + "\r\n";
  struct Case {
    const char* label;
    std::vector<Step> steps;
    bool blocking;
  } cases[] = {
      {"line longer than the buffer",
       {send_step(line200), read_step(128), read_step(128), read_step(512)},
       false},
      {"saved start must be shorter than len",
       {send_step("a"), read_step(8), read_step(1), read_step(2), send_step("b\n"), read_step(3)},
       false},
      {"line feed exactly at the buffer end", {send_step("abcdefg\nxyz"), read_step(8), read_step(8)}, false},
      {"5000 bytes without a line feed",
       {send_step(std::string(5000, 'z')), read_step(5000), read_step(5000)},
       false},
      {"4095 bytes saved, 4096 refused",
       {send_step(std::string(4095, 'q')), read_step(4095), send_step(std::string(2, 'q') + "\n"),
        read_step(4096), read_step(4098)},
       false},
      {"peer closes mid-line",
       {send_step("ab\r\ncd"), {Step::kClosePeer, "", 0}, read_step(16), read_step(16), read_step(16)},
       false},
      {"peer resets (polling)",
       {send_step("ab"), read_step(16), {Step::kResetPeer, "", 0}, read_step(16), read_step(16)},
       false},
      {"waiting session, lines ready", {send_step("one\ntwo\r\nthree"), read_step(32), read_step(32)}, true},
      {"waiting session, peer closes mid-line",
       {send_step("x\ny"), {Step::kClosePeer, "", 0}, read_step(32), read_step(32), read_step(32)},
       true},
      {"waiting session, peer resets",
       {send_step("z"), {Step::kResetPeer, "", 0}, read_step(32), read_step(32)},
       true},
      {"waiting session times out mid-line and loses the bytes",
       {send_step("partial"), read_step(32), send_step("end\n"), read_step(32)},
       true},
  };
  for (const Case& c : cases) expect_same_as_byte_reader(c.steps, c.blocking, c.label);
}

TEST(ReadLine, PollingSessionKeepsAPartialLine) {
  TcpPair pair;
  fcntl(pair.near, F_SETFL, O_NONBLOCK);
  TTCPSession s;
  nvrtest::adopt(s, pair.near, false, 20);
  unsigned char buf[64];
  ASSERT_TRUE(nvrtest::send_text(pair.far, "abc"));
  ASSERT_TRUE(nvrtest::wait_unread(pair.near, 3));
  EXPECT_EQ(kReadLineNoLine, s.ReadLine(buf, sizeof(buf)));
  EXPECT_EQ(3, s.tmp_buf_len);
  ASSERT_TRUE(nvrtest::send_text(pair.far, "def\r\n"));
  // Waits for 5 bytes and not 8, because the first call already moved "abc" out of the socket into
  // the session's own buffer.
  ASSERT_TRUE(nvrtest::wait_unread(pair.near, 5));
  ASSERT_EQ(8, s.ReadLine(buf, sizeof(buf)));
  EXPECT_EQ("abcdef\r\n", std::string(reinterpret_cast<char*>(buf), 8));
  EXPECT_EQ(0, s.tmp_buf_len);
}

TEST(ReadLine, LongLineMessagesNameTheSizes) {
  TcpPair pair;
  TTCPSession s;
  nvrtest::adopt(s, pair.near, true, 2);
  std::vector<unsigned char> buf(5000);
  nvrtest::LogCapture log;
  ASSERT_TRUE(nvrtest::send_text(pair.far, std::string(200, 'x')));
  ASSERT_TRUE(nvrtest::wait_unread(pair.near, 200));
  s.blocking = false;
  // The 200 queued bytes more than fill the 128 asked for, so this call ends on a full buffer and
  // saves 128. The next is refused before it reads anything, which produces the first message.
  EXPECT_EQ(kReadLineNoLine, s.ReadLine(buf.data(), 128));
  EXPECT_EQ(kReadLineError, s.ReadLine(buf.data(), 128));
  char expected[128];
  snprintf(expected, sizeof(expected),
           "tcpsess: RESTORE_FROM_TMP len 128 < tmp_buf_len 128, sock=%d(0100007F)", s.sock);
  EXPECT_TRUE(log.contains(expected)) << log.dump();

  TcpPair other;
  TTCPSession t;
  nvrtest::adopt(t, other.near, true, 2);
  ASSERT_TRUE(nvrtest::send_text(other.far, std::string(5000, 'y')));
  ASSERT_TRUE(nvrtest::wait_unread(other.near, 5000));
  // All 5000 bytes fit the caller's buffer, but without a line feed they would have to be carried
  // over, and that is limited to 4095 bytes.
  EXPECT_EQ(kReadLineError, t.ReadLine(buf.data(), 5000));
  snprintf(expected, sizeof(expected),
           "tcpsess: STORE_TO_TMP 5000 >= MAX_TMP_BUF_SIZE 4096,sock=%d(0100007F)", t.sock);
  EXPECT_TRUE(log.contains(expected)) << log.dump();
}

TEST(ReadLine, WaitingSessionFollowsSplitWritesAndTimesOutOnSilence) {
  // The cuts fall inside the status line, between its carriage return and line feed, and inside
  // the final empty line. Joined, the pieces make lines of 17, 6 and 2 bytes, which are the
  // results expected below.
  const std::vector<std::string> pieces = {"HTTP/1.1 20", "0 OK\r", "\nA: 1\r\n\r", "\n"};
  nvrtest::LoopbackServer server([&](nvrtest::Connection& c) {
    c.send_pieces(pieces, 30);
    // The connection has to stay open here. If it closed, the fourth ReadLine would meet the end
    // of the stream and report no line instead of a time-out.
    c.hold();
  });
  TTCPSession s(server.host(), server.port(), 0);
  ASSERT_GE(s.sock, 0);
  s.recv_timeout = 1;
  unsigned char buf[64];
  int r = s.ReadLine(buf, sizeof(buf));
  ASSERT_EQ(17, r);
  EXPECT_EQ("HTTP/1.1 200 OK\r\n", std::string(reinterpret_cast<char*>(buf), 17));
  EXPECT_EQ(6, s.ReadLine(buf, sizeof(buf)));
  EXPECT_EQ(2, s.ReadLine(buf, sizeof(buf)));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kReadLineTimedOut, s.ReadLine(buf, sizeof(buf)));
  auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound sits a little under the one-second time-out to allow for timer rounding; the
  // upper one only catches a wait that hangs.
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(std::chrono::duration<double>(waited).count(), nvrtest::hang_guard_s(1));
  EXPECT_GE(s.sock, 0) << "a time-out keeps the socket";
  EXPECT_EQ(-1, s.RecvPacket(buf, sizeof(buf), false));
}

TEST(ReadLine, ScriptedWaitFailures) {
  TcpPair pair;
  TTCPSession s;
  nvrtest::adopt(s, pair.near, true, 5);
  unsigned char buf[16];
  {
    Counting count;
    g_wait_script = kAlwaysInterrupted;
    EXPECT_EQ(kReadLineInterrupted, s.ReadLine(buf, sizeof(buf)));
    g_wait_script = kRealWait;
    // The session repeats an interrupted wait, but not without end: one call gives up after 1001
    // waits and returns its own code for it.
    EXPECT_EQ(1001, g_wait_calls);
    // One look that finds nothing queued, then only waits: nothing is read.
    EXPECT_EQ(0, g_read_calls);
    EXPECT_EQ(1, g_recv_calls);
  }
  // The wait reports a time-out at once, so the session's five seconds do not pass. The socket
  // must survive, as it does after a real time-out.
  g_wait_script = kAlwaysTimeout;
  EXPECT_EQ(kReadLineTimedOut, s.ReadLine(buf, sizeof(buf)));
  g_wait_script = kRealWait;
  EXPECT_GE(s.sock, 0);
}

TEST(ReadLine, ReadFailureClosesTheSocket) {
  for (bool blocking : {true, false}) {
    TcpPair pair;
    if (!blocking) fcntl(pair.near, F_SETFL, O_NONBLOCK);
    TTCPSession s;
    nvrtest::adopt(s, pair.near, blocking, 2);
    // Kept because the failed read sets s.sock to -1, while the log message names the old
    // descriptor.
    int fd = s.sock;
    pair.reset_far();
    ASSERT_TRUE(nvrtest::wait_hangup(fd));
    nvrtest::LogCapture log;
    unsigned char buf[16];
    EXPECT_EQ(blocking ? kReadLineReadFailed : kReadLinePollReadFailed, s.ReadLine(buf, sizeof(buf)));
    EXPECT_EQ(-1, s.sock);
    EXPECT_TRUE(
        log.contains("read sock " + std::to_string(fd) + " failed, errno=" + std::to_string(ECONNRESET)))
        << log.dump();
    EXPECT_EQ(kReadLineError, s.ReadLine(buf, sizeof(buf))) << "no socket any more";
    EXPECT_FALSE(s.SendPacket(buf, 1));
  }
}

TEST(ReadLine, LeavesEverythingAfterTheLineFeedInTheSocket) {
  TcpPair pair;
  TTCPSession s;
  nvrtest::adopt(s, pair.near, true, 2);
  ASSERT_TRUE(nvrtest::send_text(pair.far, "line\r\nrest of it"));
  ASSERT_TRUE(nvrtest::wait_unread(pair.near, 16));
  unsigned char buf[64];
  ASSERT_EQ(6, s.ReadLine(buf, sizeof(buf)));
  EXPECT_EQ(10, nvrtest::unread_bytes(pair.near));
  EXPECT_EQ(10, s.RecvPacket(buf, 10, true));
  EXPECT_EQ("rest of it", std::string(reinterpret_cast<char*>(buf), 10));
}

TEST(ReadLine, AFewCallsPerLineNotTwoPerByte) {
  // A 12-line reply head already in the socket.
  std::string head = "HTTP/1.1 200 OK\r\n";
  // The head comes to 17 + 10 * 29 + 2 = 309 bytes. One wait and one read per byte would cost 618
  // calls.
  for (int i = 0; i < 10; ++i) head += "X-Header-" + std::to_string(i) + ": some value here\r\n";
  head += "\r\n";
  TcpPair pair;
  TTCPSession s;
  nvrtest::adopt(s, pair.near, true, 2);
  ASSERT_TRUE(nvrtest::send_text(pair.far, head));
  ASSERT_TRUE(nvrtest::wait_unread(pair.near, static_cast<int>(head.size())));
  unsigned char buf[256];
  Counting count;
  std::string got;
  for (int i = 0; i < 12; ++i) {
    int r = s.ReadLine(buf, sizeof(buf));
    ASSERT_GT(r, 0);
    got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(r));
  }
  EXPECT_EQ(head, got);
  // Allows a wait, a look and a take for each line, 36 calls in all. The text has no line breaks
  // of its own to count: the twelve lines are the status line, ten headers and the empty one.
  EXPECT_LE(count.calls(), 3 * 12) << "waits " << g_wait_calls << ", recv " << g_recv_calls << ", read "
                                   << g_read_calls;
}

// Lines already queued need no wait: a look that never blocks, then the take
// of exactly the line. Two calls per line, and the bytes after each line feed
// stay in the socket.
TEST(ReadLine, QueuedLinesCostTwoCallsAndNoWait) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 10; ++i) head += "X-Header-" + std::to_string(i) + ": some value here\r\n";
  head += "\r\n";
  const std::string body = "payload";
  for (bool blocking : {true, false}) {
    TcpPair pair;
    if (!blocking) fcntl(pair.near, F_SETFL, O_NONBLOCK);
    TTCPSession s;
    nvrtest::adopt(s, pair.near, blocking, 2);
    ASSERT_TRUE(nvrtest::send_text(pair.far, head + body));
    ASSERT_TRUE(nvrtest::wait_unread(pair.near, static_cast<int>(head.size() + body.size())));
    unsigned char buf[256];
    std::string got;
    {
      // The inner scope ends the counting before the socket is inspected, so the totals cover the
      // twelve ReadLine calls and nothing else.
      Counting count;
      for (int i = 0; i < 12; ++i) {
        int r = s.ReadLine(buf, sizeof(buf));
        ASSERT_GT(r, 0) << i;
        got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(r));
      }
      EXPECT_EQ(0, g_wait_calls) << blocking;
      EXPECT_LE(count.calls(), 2 * 12)
          << "waits " << g_wait_calls << ", recv " << g_recv_calls << ", read " << g_read_calls;
    }
    EXPECT_EQ(head, got);
    // The body was queued together with the head, so a reader that took more than one line at a
    // time would leave fewer than its 7 bytes here.
    EXPECT_EQ(static_cast<int>(body.size()), nvrtest::unread_bytes(pair.near));
  }
}

// A waiting session with nothing queued waits once, and the line that then
// arrives is taken with one more look and one take.
TEST(ReadLine, WaitingSessionWaitsOnlyWhenNothingIsQueued) {
  TcpPair pair;
  TTCPSession s;
  nvrtest::adopt(s, pair.near, true, 5);
  std::thread peer([&] {
    // The delay lets the session look at an empty socket and start waiting before the line is
    // sent. The session's five-second time-out leaves ample room for it.
    usleep(50 * 1000);
    nvrtest::send_text(pair.far, "late line\n");
  });
  unsigned char buf[64];
  int r;
  {
    Counting count;
    r = s.ReadLine(buf, sizeof(buf));
    EXPECT_EQ(1, g_wait_calls);
    EXPECT_EQ(3, g_recv_calls) << "a look finding nothing, a look finding the line, the take";
    EXPECT_EQ(0, g_read_calls);
  }
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  peer.join();
  ASSERT_EQ(10, r);
  EXPECT_EQ("late line\n", std::string(reinterpret_cast<char*>(buf), 10));
}

// The stack a thread needs to construct and use sessions, as the README
// states it: 32 KB, or on aarch64 glibc's smallest thread stack, 128 KiB.
// The sanitizers' instrumented frames are several times larger.
#if defined(__aarch64__)
constexpr size_t kDocumentedStack = 128 * 1024;
#else
constexpr size_t kDocumentedStack = 32 * 1024;
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Gives 256 KiB under a sanitizer, or 1 MiB on aarch64.
constexpr size_t kSessionThreadStack = 8 * kDocumentedStack;
#else
constexpr size_t kSessionThreadStack = kDocumentedStack;
#endif

// Carries the port into the thread and the outcome back. The test reads failure only after joining
// the thread, so the string needs no lock.
struct SessionRun {
  int port;
  std::string failure;  // empty when every step worked
};

// Connects with the interface-aware constructor (its connection wait), sends
// a request, reads the reply head line by line, waits for the body with
// Select over SessionList, reads the body by count, and the end of the
// stream; the zero-length ReadLine takes the logging path too.
void* use_a_session(void* arg) {
  // Every later step runs only while failure is empty, so the text names the first step that went
  // wrong.
  auto* run = static_cast<SessionRun*>(arg);
  char host[] = "127.0.0.1";
  TTCPSession s(host, run->port, true, 2, true, nullptr, -1);
  if (s.sock < 0) {
    run->failure = "no connection";
    return nullptr;
  }
  unsigned char request[] = "GET / HTTP/1.1\r\n\r\n";
  if (!s.SendPacket(request, sizeof(request) - 1)) run->failure = "send";
  unsigned char line[512];
  int lines = 0;
  // The empty line that ends the head has length 2 and stops the loop. A result of 0 or less sets
  // failure, and the condition tests that before it reads again.
  for (int r; run->failure.empty() && (r = s.ReadLine(line, sizeof(line))) != 2; ++lines)
    if (r <= 0) run->failure = "head line " + std::to_string(lines) + ": " + std::to_string(r);
  unsigned char body[4];
  if (run->failure.empty() && s.ReadLine(line, 0) != kReadLineNoLine) run->failure = "zero-length line";
  if (run->failure.empty()) {
    // ReadLine left the body in the socket, and that is what makes the session readable for
    // Select. The session lives on this stack, so it has to leave the list before the function
    // returns.
    TTCPSession::InsertSelectList(&s);
    int which = kSelectNothing;
    TTCPSession* ready = TTCPSession::Select(which);
    TTCPSession::DeleteSelectList(&s);
    if (ready != &s || which != kSelectReadable) run->failure = "select";
  }
  if (run->failure.empty() && s.RecvPacket(body, 4, true) != 4) run->failure = "body";
  if (run->failure.empty() && s.ReadLine(line, sizeof(line)) != kReadLineNoLine) run->failure = "end";
  return nullptr;
}

TEST(SessionThread, ConstructsAndUsesASessionOnTheDocumentedStack) {
  nvrtest::LoopbackServer server(
      nvrtest::LoopbackServer::answer("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody"));
  SessionRun run{server.port(), ""};
  pthread_attr_t attr;
  ASSERT_EQ(0, pthread_attr_init(&attr));
  // Set explicitly because the default stack is usually far larger and would hide a session that
  // needs more than documented.
  ASSERT_EQ(0, pthread_attr_setstacksize(&attr, kSessionThreadStack));
  // A guard wider than any frame: an overrun faults in it at once instead of
  // landing, unnoticed, in whatever is mapped below the stack.
  ASSERT_EQ(0, pthread_attr_setguardsize(&attr, 512 * 1024));
  pthread_t thread;
  // A session that overran the stack would end the test process here.
  ASSERT_EQ(0, pthread_create(&thread, &attr, use_a_session, &run));
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ("", run.failure);
}

TEST(ReadLineAndSendPacket, WorkOnADescriptorThatIsNotASocket) {
  int to_session[2], from_session[2];
  ASSERT_EQ(0, pipe(to_session));
  ASSERT_EQ(0, pipe(from_session));
  TTCPSession reader, writer;
  // recv fails with ENOTSOCK on a pipe, so the session cannot depend on peeking at queued bytes
  // here and must still find the line end without reading past it.
  nvrtest::adopt(reader, to_session[0], true, 2);
  nvrtest::adopt(writer, from_session[1], true, 2);
  ASSERT_EQ(10, ::write(to_session[1], "one\ntwo\nth", 10));
  unsigned char buf[16];
  EXPECT_EQ(4, reader.ReadLine(buf, sizeof(buf)));
  EXPECT_EQ(4, reader.ReadLine(buf, sizeof(buf)));
  EXPECT_EQ("two\n", std::string(reinterpret_cast<char*>(buf), 4));
  char rest[8] = {0};
  // Reads the pipe directly, around the session. Two lines of 4 bytes out of 10 leave just "th".
  EXPECT_EQ(2, ::read(to_session[0], rest, sizeof(rest))) << "nothing past the line feed was taken";
  unsigned char msg[] = "hello";
  EXPECT_TRUE(writer.SendPacket(msg, 5));
  EXPECT_EQ(5, ::read(from_session[0], rest, 5));
  close(to_session[1]);
  close(from_session[0]);
}

TEST(ReadLineAndRecvPacket, RefuseBadArguments) {
  TcpPair pair;
  TTCPSession s;
  nvrtest::adopt(s, pair.near, true, 1);
  unsigned char buf[8];
  struct Case {
    unsigned char* buf;
    int len;
    int expected;
    const char* message;
  } cases[] = {
      {buf, -5, -1, "error buffer len=-5"},
      {buf, 0, 0, "WARN buffer len=0"},
      {nullptr, 8, -1, "error buffer ptr NULL"},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case, so a message logged by an earlier one cannot satisfy the
    // check.
    nvrtest::LogCapture log;
    EXPECT_EQ(c.expected, s.ReadLine(c.buf, c.len)) << c.message;
    EXPECT_EQ(c.expected, s.RecvPacket(c.buf, c.len, true)) << c.message;
    EXPECT_TRUE(log.contains(std::string("TTCPSession::ReadLine ") + c.message)) << log.dump();
    EXPECT_TRUE(log.contains(std::string("TTCPSession::RecvPacket ") + c.message)) << log.dump();
  }
  TTCPSession no_socket;
  EXPECT_EQ(kReadLineError, no_socket.ReadLine(buf, sizeof(buf)));
}

TEST(RecvPacket, WaitingSessionCountsAndPeerClose) {
  {
    // Ten bytes then close: asking for all of 20 gives 0, not 10.
    nvrtest::LoopbackServer server(nvrtest::LoopbackServer::reply("0123456789"));
    TTCPSession s(server.host(), server.port(), 0);
    ASSERT_GE(s.sock, 0);
    unsigned char buf[20];
    EXPECT_EQ(0, s.RecvPacket(buf, 20, true));
    EXPECT_GE(s.sock, 0) << "RecvPacket never closes";
  }
  {
    nvrtest::LoopbackServer server(nvrtest::LoopbackServer::pieces({"abc", "defg", "hij"}, 30));
    TTCPSession s(server.host(), server.port(), 0);
    unsigned char buf[16] = {0};
    // With `all` set, the call keeps receiving across the three pieces until it has the 10 bytes
    // asked for.
    EXPECT_EQ(10, s.RecvPacket(buf, 10, true));
    EXPECT_EQ("abcdefghij", std::string(reinterpret_cast<char*>(buf), 10));
  }
  {
    nvrtest::LoopbackServer server(nvrtest::LoopbackServer::pieces({"abc", "defg"}, 100));
    TTCPSession s(server.host(), server.port(), 0);
    unsigned char buf[16] = {0};
    // Without `all`, each call returns what has arrived: 3 bytes, then 4, then 0 once the peer has
    // closed. The longer gap keeps the two pieces from being received as one.
    EXPECT_EQ(3, s.RecvPacket(buf, 16, false));
    EXPECT_EQ(4, s.RecvPacket(buf, 16, false));
    EXPECT_EQ(0, s.RecvPacket(buf, 16, false));
  }
}

TEST(RecvPacket, PollingSessionNeverWaits) {
  TcpPair pair;
  fcntl(pair.near, F_SETFL, O_NONBLOCK);
  TTCPSession s;
  nvrtest::adopt(s, pair.near, false, 20);
  unsigned char buf[16];
  auto start = std::chrono::steady_clock::now();
  // For a polling session 0 can simply mean that nothing is queued, whereas the waiting sessions
  // above get it when the peer closes.
  EXPECT_EQ(0, s.RecvPacket(buf, sizeof(buf), true));
  // A waiting read would last the session's 20-second time-out.
  EXPECT_LT(nvrtest::seconds_since(start), s.recv_timeout) << "the polling read waited";
  ASSERT_TRUE(nvrtest::send_text(pair.far, "12345"));
  ASSERT_TRUE(nvrtest::wait_unread(pair.near, 5));
  EXPECT_EQ(5, s.RecvPacket(buf, sizeof(buf), true)) << "`all` has no effect when polling";
  pair.reset_far();
  ASSERT_TRUE(nvrtest::wait_hangup(pair.near));
  nvrtest::LogCapture log;
  EXPECT_EQ(-1, s.RecvPacket(buf, sizeof(buf), false));
  EXPECT_TRUE(log.contains("TTCPSession::RecvPacket(..)-> read sock")) << log.dump();
  // Unlike ReadLine, a failed RecvPacket leaves the descriptor open, so the caller has to decide
  // when the session ends.
  EXPECT_GE(s.sock, 0);
}

TEST(RecvPacket, WaitingSessionReadFailureReturnsTheResult) {
  TcpPair pair;
  TTCPSession s;
  nvrtest::adopt(s, pair.near, true, 2);
  pair.reset_far();
  ASSERT_TRUE(nvrtest::wait_hangup(pair.near));
  nvrtest::LogCapture log;
  unsigned char buf[8];
  EXPECT_EQ(-1, s.RecvPacket(buf, sizeof(buf), true));
  EXPECT_TRUE(log.contains("read sock " + std::to_string(pair.near) + " failed")) << log.dump();
  EXPECT_EQ(pair.near, s.sock);
}

TEST(SendPacket, WritesTheWholeBuffer) {
  std::string payload(1 << 20, '\0');
  // The pattern repeats every 251 bytes (0, 131, 11, ...), a prime length that does not line up
  // with power-of-two block sizes. A block that is lost, repeated or moved therefore changes the
  // data.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 % 251);
  std::string received;
  // Held by pointer so that the test can destroy the server, and with it join the handler, before
  // it looks at received, which the handler's thread writes.
  auto server = std::make_unique<nvrtest::LoopbackServer>(
      [&](nvrtest::Connection& c) { received = c.read_exactly(payload.size()); });
  {
    TTCPSession s(server->host(), server->port(), 0);
    ASSERT_GE(s.sock, 0);
    EXPECT_TRUE(
        s.SendPacket(reinterpret_cast<unsigned char*>(&payload[0]), static_cast<int>(payload.size())));
    unsigned char none = 0;
    // Nothing to send counts as success, for a zero as well as a negative length.
    EXPECT_TRUE(s.SendPacket(&none, 0));
    EXPECT_TRUE(s.SendPacket(&none, -4));
  }
  server.reset();  // joins the handler
  EXPECT_EQ(payload.size(), received.size());
  EXPECT_TRUE(payload == received);
  TTCPSession no_socket;
  unsigned char byte = 1;
  EXPECT_FALSE(no_socket.SendPacket(&byte, 1));
}

// Runs `body` with the default SIGPIPE disposition: a send that raised the
// signal would kill the test.
void with_default_sigpipe(const std::function<void()>& body) {
  struct sigaction old_action;
  struct sigaction dfl;
  memset(&dfl, 0, sizeof(dfl));
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old_action);
  // An ASSERT that fails inside the body returns only from the lambda, so the old disposition,
  // which is shared by the whole process, is still put back below.
  body();
  sigaction(SIGPIPE, &old_action, nullptr);
}

TEST(SendPacket, FailedWriteEndsTheSessionWithoutSigpipe) {
  enum Gone { kPeerReset, kPeerClosed, kOwnSideShutDown };
  for (Gone gone : {kPeerReset, kPeerClosed, kOwnSideShutDown}) {
    with_default_sigpipe([&] {
      TcpPair pair;
      TTCPSession s;
      nvrtest::adopt(s, pair.near, true, 2);
      int fd = s.sock;
      if (gone == kPeerReset) pair.reset_far();
      if (gone == kPeerClosed) pair.close_far();
      if (gone == kOwnSideShutDown) shutdown(fd, SHUT_WR);
      // Shutting down its own sending side does not make the peer hang up, so in that case there
      // is nothing to wait for and the first send already fails.
      if (gone != kOwnSideShutDown) {
        ASSERT_TRUE(nvrtest::wait_hangup(fd));
      }
      nvrtest::LogCapture log;
      unsigned char data[64] = {0};
      bool ok = true;
      // A closed peer answers the first write with a reset; the next one
      // fails with EPIPE, which would raise SIGPIPE.
      for (int i = 0; i < 10 && ok; ++i) {
        ok = s.SendPacket(data, sizeof(data));
        // Gives the peer's reset time to arrive before the next send, so that the failure shows up
        // within the ten tries.
        usleep(10000);
      }
      EXPECT_FALSE(ok) << gone;
      EXPECT_EQ(-1, s.sock);
      EXPECT_TRUE(log.contains("write sock " + std::to_string(fd) + " failed, errno=")) << log.dump();
      if (gone == kOwnSideShutDown) {
        EXPECT_TRUE(log.contains("errno=" + std::to_string(EPIPE))) << log.dump();
      }
      EXPECT_FALSE(s.SendPacket(data, 1));
    });
  }
}

TEST(SendPacket, ConcurrentSendersNeverInterleave) {
  // 8 threads with 100 records of 3000 bytes make 2,400,000 bytes, the exact amount the server
  // reads.
  constexpr int kThreads = 8;
  constexpr int kPerThread = 100;
  constexpr size_t kRecord = 3000;
  std::string received;
  auto server = std::make_unique<nvrtest::LoopbackServer>(
      [&](nvrtest::Connection& c) { received = c.read_exactly(kThreads * kPerThread * kRecord, 20000); });
  auto session = std::make_unique<TTCPSession>(server->host(), server->port(), 0);
  TTCPSession& s = *session;
  ASSERT_GE(s.sock, 0);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread fills its records with one letter, 'A' to 'H', so a record broken by another
      // sender shows up as a slice with mixed letters.
      std::string record(kRecord, static_cast<char>('A' + t));
      for (int i = 0; i < kPerThread; ++i) {
        if (!s.SendPacket(reinterpret_cast<unsigned char*>(&record[0]), static_cast<int>(kRecord)))
          failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, failures.load());
  // The order matters: the senders have been joined, so nothing uses the session any more, and the
  // server is then destroyed to join its handler before received is read. The reference s is
  // invalid after this line.
  session.reset();
  server.reset();
  ASSERT_EQ(kThreads * kPerThread * kRecord, received.size());
  std::map<char, int> records;
  // The size check above guarantees whole slices. The order of the threads' records is not fixed,
  // so only the content of each slice and the count for each letter are compared.
  for (size_t off = 0; off < received.size(); off += kRecord) {
    char c = received[off];
    EXPECT_EQ(std::string(kRecord, c), received.substr(off, kRecord))
        << "record at " << off << " interleaved";
    records[c]++;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(kPerThread, records[static_cast<char>('A' + t)]);
}

}  // namespace
