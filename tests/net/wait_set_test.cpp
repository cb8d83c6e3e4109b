// The wait set over real sockets: local socket pairs whose peer end the test
// writes to, accepted TCP sessions, and TLS sessions to a real nginx.
#include "nvrkit/wait_set.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nvrkit/tcp_session.h"
#include "nvrkit/tls.h"
#include "support/nginx_fixture.h"
#include "support/session_pairs.h"
#include "support/tls_fixture.h"
#include "tests/net/net_helpers.h"

namespace {

using Clock = std::chrono::steady_clock;
using nvrtest::SessionPairs;

// One wait with room for every session; what it handed back, by session.
std::map<TTCPSession*, unsigned> wait_all(NvrWaitSet& set, int timeout_ms, int* result = nullptr) {
  std::vector<NvrWaitEvent> events(static_cast<size_t>(std::max(1, set.size())));
  int n;
  // Another thread's wait on the set in the same instant is refused: retry.
  do {
    n = set.wait(events.data(), static_cast<int>(events.size()), timeout_ms);
  } while (n == -1 && errno == EBUSY);
  if (result != nullptr) *result = n;
  std::map<TTCPSession*, unsigned> got;
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(0u, got.count(events[i].session)) << "a session handed back twice in one wait";
    got[events[i].session] = events[i].events;
  }
  return got;
}

TEST(WaitSet, HandsBackEveryReadySessionInOneWait) {
  SessionPairs pairs(500);
  ASSERT_EQ(500, pairs.size());
  NvrWaitSet set;
  ASSERT_TRUE(set.ok());
  for (int i = 0; i < pairs.size(); ++i) ASSERT_TRUE(set.add(pairs.session(i), kNvrWaitReadable));
  EXPECT_EQ(500, set.size());
  std::set<TTCPSession*> ready;
  for (int i = 3; i < pairs.size(); i += 7) {
    ASSERT_TRUE(pairs.poke(i));
    ready.insert(pairs.session(i));
  }
  auto got = wait_all(set, 5000);
  ASSERT_EQ(ready.size(), got.size());
  for (auto& [session, events] : got) {
    EXPECT_EQ(1u, ready.count(session));
    EXPECT_EQ(unsigned{kNvrWaitReadable}, events);
  }
  // Level-triggered: unread, they are handed back again; read, they are not.
  EXPECT_EQ(ready.size(), wait_all(set, 0).size());
  for (int i = 3; i < pairs.size(); i += 7) pairs.drain(i);
  int n = -1;
  EXPECT_TRUE(wait_all(set, 0, &n).empty());
  EXPECT_EQ(0, n);
}

TEST(WaitSet, ArgumentsAndMembership) {
  SessionPairs pairs(3);
  NvrWaitSet set;
  NvrWaitEvent ev[4];
  struct Case {
    NvrWaitEvent* events;
    int capacity;
    int timeout;
  } bad[] = {{nullptr, 4, 0}, {ev, 0, 0}, {ev, -1, 0}, {ev, 4, -1}};
  for (const Case& c : bad) {
    errno = 0;
    EXPECT_EQ(-1, set.wait(c.events, c.capacity, c.timeout));
    EXPECT_EQ(EINVAL, errno);
  }
  EXPECT_FALSE(set.add(nullptr, kNvrWaitReadable));
  EXPECT_FALSE(set.add(pairs.session(0), 16u)) << "unknown interest bits";
  EXPECT_FALSE(set.add(pairs.session(0), kNvrWaitClosed)) << "closed is reported, not asked for";
  ASSERT_TRUE(set.add(pairs.session(0), kNvrWaitReadable));
  EXPECT_FALSE(set.add(pairs.session(0), kNvrWaitReadable));
  EXPECT_EQ(EEXIST, errno);
  // Another session on the same descriptor: epoll holds one registration.
  TTCPSession twin;
  twin.sock = pairs.session(0)->sock;
  EXPECT_FALSE(set.add(&twin, kNvrWaitReadable));
  EXPECT_EQ(EEXIST, errno);
  twin.sock = -1;
  EXPECT_FALSE(set.remove(pairs.session(1)));
  EXPECT_FALSE(set.change(pairs.session(1), kNvrWaitReadable));
  EXPECT_EQ(1, set.size());

  // Interest: writable only while asked for; nothing with none.
  ASSERT_TRUE(set.add(pairs.session(1), kNvrWaitWritable));
  auto got = wait_all(set, 0);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(unsigned{kNvrWaitWritable}, got[pairs.session(1)]);
  ASSERT_TRUE(set.change(pairs.session(1), 0));
  ASSERT_TRUE(pairs.poke(1));
  EXPECT_TRUE(wait_all(set, 0).empty());
  ASSERT_TRUE(set.change(pairs.session(1), kNvrWaitReadable | kNvrWaitWritable));
  EXPECT_EQ(unsigned{kNvrWaitReadable | kNvrWaitWritable}, wait_all(set, 0)[pairs.session(1)]);

  // A removed session is not handed back, though ready; it can come back.
  ASSERT_TRUE(pairs.poke(0));
  ASSERT_TRUE(set.remove(pairs.session(0)));
  ASSERT_TRUE(set.remove(pairs.session(1)));
  EXPECT_TRUE(wait_all(set, 0).empty());
  ASSERT_TRUE(set.add(pairs.session(0), kNvrWaitReadable));
  EXPECT_EQ(1u, wait_all(set, 0).count(pairs.session(0)));
}

TEST(WaitSet, WaitsOutItsTimeOutAndEndsOnAWake) {
  SessionPairs pairs(2);
  NvrWaitSet set;
  ASSERT_TRUE(set.add(pairs.session(0), kNvrWaitReadable));
  NvrWaitEvent ev[2];
  auto start = Clock::now();
  EXPECT_EQ(0, set.wait(ev, 2, 200));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));

  // wake() from another thread ends a long wait with nothing ready.
  std::atomic<bool> waiting{false};
  int result = -2;
  std::thread waiter([&] {
    waiting = true;
    result = set.wait(ev, 2, 30000);
  });
  while (!waiting) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  set.wake();
  waiter.join();
  EXPECT_EQ(0, result);
}

TEST(WaitSet, ChangesFromAnotherThreadReachAWaitInProgress) {
  SessionPairs pairs(3);
  NvrWaitSet set;
  ASSERT_TRUE(set.add(pairs.session(0), kNvrWaitReadable));
  for (bool closed : {false, true}) {
    // A ready session added, and a session without a descriptor added, both
    // end a wait that started before them.
    TTCPSession none;
    TTCPSession* s = closed ? &none : pairs.session(1);
    if (!closed) {
      ASSERT_TRUE(pairs.poke(1));
    }
    std::atomic<bool> started{false};
    std::map<TTCPSession*, unsigned> got;
    std::thread waiter([&] {
      started = true;
      got = wait_all(set, 30000);
    });
    while (!started) std::this_thread::yield();
    // A second wait on the same set meanwhile is refused.
    NvrWaitEvent ev[1];
    bool busy = false;
    for (int i = 0; i < 2000 && !busy; ++i) {
      busy = set.wait(ev, 1, 0) == -1 && errno == EBUSY;
      if (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(busy);
    ASSERT_TRUE(set.add(s, kNvrWaitReadable));
    waiter.join();
    ASSERT_EQ(1u, got.count(s)) << "closed " << closed;
    EXPECT_EQ(closed ? unsigned{kNvrWaitClosed} : unsigned{kNvrWaitReadable}, got[s]);
    ASSERT_TRUE(set.remove(s));
  }
}

TEST(WaitSet, ClosedDescriptorIsReportedAndNeverWaitedOn) {
  SessionPairs pairs(64);
  NvrWaitSet set;
  for (int i = 0; i < pairs.size(); ++i) ASSERT_TRUE(set.add(pairs.session(i), kNvrWaitReadable));
  // A TCP session whose peer resets: the read the wait leads to fails and
  // closes the socket.
  nvrtest::TcpPair tcp;
  TTCPSession session;
  TTCPSession* s = &session;
  s->sock = tcp.near;
  ASSERT_TRUE(set.add(s, kNvrWaitReadable));
  tcp.reset_far();
  auto got = wait_all(set, 5000);
  ASSERT_EQ(1u, got.size());
  ASSERT_EQ(1u, got.count(s));
  unsigned char line[16];
  EXPECT_EQ(kReadLineReadFailed, s->ReadLine(line, sizeof line));
  ASSERT_EQ(-1, s->sock);
  // The number is free: another socket takes it and gets data. The set
  // reports the session closed, at once and every time, and never hands
  // back the new socket's readiness as the old session's.
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  ASSERT_EQ(1, send(sv[1], "y", 1, 0));
  for (int round = 0; round < 3; ++round) {
    auto start = Clock::now();
    got = wait_all(set, 10000);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "waited although a session is closed";
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(unsigned{kNvrWaitClosed}, got[s]);
  }
  // change() takes up a session's new descriptor.
  s->sock = sv[0];
  ASSERT_TRUE(set.change(s, kNvrWaitReadable));
  got = wait_all(set, 0);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(unsigned{kNvrWaitReadable}, got[s]);
  ASSERT_TRUE(set.remove(s));
  EXPECT_TRUE(wait_all(set, 0).empty());
  close(sv[1]);

  // Closed without ever being handed back (by another part of the program):
  // found within size() / 16 waits, each of which returns at once.
  TTCPSession* quiet = pairs.session(40);
  close(quiet->sock);
  quiet->sock = -1;
  bool found = false;
  for (int i = 0; i < 8 && !found; ++i) found = wait_all(set, 0).count(quiet) == 1;
  EXPECT_TRUE(found);
}

TEST(WaitSet, NoReadySessionIsPassedOver) {
  // A busy session near the head, one at the tail: Select serves the first
  // in list order on every call; the wait set serves both on every wait.
  SessionPairs pairs(1000);
  ASSERT_EQ(1000, pairs.size());
  NvrWaitSet set;
  for (int i = 0; i < pairs.size(); ++i) ASSERT_TRUE(set.add(pairs.session(i), kNvrWaitReadable));
  ASSERT_TRUE(pairs.poke(1));
  ASSERT_TRUE(pairs.poke(999));
  int head = 0, tail = 0;
  for (int call = 0; call < 200; ++call) {
    auto got = wait_all(set, 1000);
    head += static_cast<int>(got.count(pairs.session(1)));
    if (got.count(pairs.session(999)) != 0) {
      ++tail;
      pairs.drain(999);
      ASSERT_TRUE(pairs.poke(999));
    }
  }
  EXPECT_EQ(200, head);
  EXPECT_EQ(200, tail);

  // Room for one session per wait: ready sessions take turns, closed and
  // TLS-held ones (found without epoll) among them.
  TTCPSession closed;
  ASSERT_TRUE(set.add(&closed, kNvrWaitReadable));
  ASSERT_TRUE(pairs.poke(500));
  std::map<TTCPSession*, int> served;
  for (int call = 0; call < 80; ++call) {
    NvrWaitEvent ev[1];
    ASSERT_EQ(1, set.wait(ev, 1, 1000));
    ++served[ev[0].session];
  }
  ASSERT_EQ(4u, served.size());
  for (auto& [session, count] : served) EXPECT_GE(count, 18) << "served " << count << " of 80";
}

TEST(WaitSet, TlsSessionHoldingDecryptedBytesIsReady) {
  NVRTEST_REQUIRE_PKI(pki);
  if (nvrtest::NginxServer::binary().empty()) GTEST_SKIP() << "nginx is not installed";
  nvrtest::NginxTls tls;
  tls.cert = pki.ip_cert.cert;
  tls.key = pki.ip_cert.key;
  nvrtest::NginxServer srv(tls);
  ASSERT_TRUE(srv.running()) << srv.error();
  NvrTlsOptions o;
  o.ca_file = pki.ca.c_str();
  char host[] = "127.0.0.1";
  TTCPSession s(host, srv.port(), true, 5, true, nullptr, -1);
  ASSERT_GE(s.sock, 0);
  ASSERT_EQ(NvrReason::kNone, nvrkit_tls_start(s, host, srv.port(), &o, 5));
  NvrWaitSet set;
  ASSERT_TRUE(set.add(&s, kNvrWaitReadable));
  std::string req = "GET /api/x HTTP/1.1\r\nHost: camera\r\n\r\n";
  ASSERT_TRUE(s.SendPacket(reinterpret_cast<unsigned char*>(&req[0]), static_cast<int>(req.size())));
  // Read the head line by line as a server loop would, one line per wait;
  // after the blank line the body is held decrypted while the socket is
  // empty, and the wait must still hand the session back.
  bool held_seen = false;
  for (int lines = 0; lines < 40; ++lines) {
    auto got = wait_all(set, 5000);
    ASSERT_EQ(1u, got.count(&s)) << "line " << lines;
    pollfd p = {s.sock, POLLIN, 0};
    if (poll(&p, 1, 0) == 0) held_seen = true;
    unsigned char line[256];
    int n = s.ReadLine(line, sizeof line);
    ASSERT_GT(n, 0);
    if (n == 2 && line[0] == '\r') break;
  }
  auto got = wait_all(set, 5000);
  ASSERT_EQ(1u, got.count(&s)) << "the held body was not reported";
  pollfd p = {s.sock, POLLIN, 0};
  if (poll(&p, 1, 0) == 0) held_seen = true;
  EXPECT_TRUE(held_seen) << "the socket never ran empty while bytes were held: nothing shown";
  unsigned char body[27];
  ASSERT_EQ(27, s.RecvPacket(body, 27, true));
  EXPECT_TRUE(wait_all(set, 100).empty());
  set.remove(&s);
}

}  // namespace
