// Addressing, interface binding, the plain constructors, accepting and
// destruction of TCP sessions, with real loopback peers and local sockets in
// a temporary folder.
#include "nvrkit/tcp_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "nvrkit/settings.h"
#include "support/emulator.h"
#include "support/listener.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/sandbox.h"
#include "support/timing.h"
#include "tests/net/net_helpers.h"

namespace {

// Takes TTCPSession through set_address, its plain constructors, AcceptRequest and destruction,
// judging the outcome by sock (-1 after most failures), by nic_bound and by asking the kernel
// about the descriptor. The argument types choose the role: a lone int opens a TCP server, a path
// opens a local server, and a time-out followed by a path opens a local client. Servers are built
// before their clients, and a client's connection is then picked up with AcceptRequest in the same
// thread. The local tests share a fixture that gives each one its own socket path.
std::string bound_device(int fd) {
  char name[IFNAMSIZ + 1] = {0};
  socklen_t len = sizeof(name);
  // "?" marks a failed query, which keeps it apart from the empty name of an unbound socket.
  if (getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return "?";
  return name;
}

bool file_exists(const std::string& path) {
  struct stat st;
  // lstat examines the entry itself, so a link would count as present even if its target were
  // missing.
  return lstat(path.c_str(), &st) == 0;
}

// Servers opened on port 0 get their port from the kernel; this reads it back in host byte order.
int local_port(int fd) {
  struct sockaddr_in addr;
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

TEST(SetAddress, RejectsWhatIsNeitherAddressNorHostName) {
  const char* bad[] = {"",         "1.2.3",  "256.1.1.1",   "1.2.3.4.5", "00.1.1.1", "1.2.3.-4",
                       "-cam.lan", "cam-.x", "1.2.3.04444", "1.2.3.4 ",  "1.2.3.999"};
  for (const char* host : bad) {
    TTCPSession s;
    // set_address takes a writable char pointer, so the literal is copied first.
    std::string h(host);
    s.set_address(&h[0], 80, nullptr, -1);
    EXPECT_EQ(-1, s.sock) << '"' << host << '"';
  }
}

TEST(SetAddress, ConvertsAcceptedAddressesByInetAddrRules) {
  struct Case {
    const char* host;
    int port;
    const char* expected_addr;
    uint16_t expected_port;
  } cases[] = {
      {"10.0.0.1", 80, "10.0.0.1", 80},
      {"010.1.1.1", 554, "8.1.1.1", 554},  // a leading zero reads as octal
      {"007.0.0.0", 1, "7.0.0.0", 1},
      {"1.2.3.4", 65536 + 8080, "1.2.3.4", 8080},  // low 16 bits of the port
  };
  // For the last case, 65536 + 8080 = 73616, and keeping the low 16 bits gives 8080 again.
  for (const Case& c : cases) {
    TTCPSession s;
    std::string h(c.host);
    s.set_address(&h[0], c.port, nullptr, 7);
    EXPECT_GE(s.sock, 0) << c.host;
    EXPECT_EQ(AF_INET, s.remote_addr.sin_family);
    EXPECT_EQ(inet_addr(c.expected_addr), s.remote_addr.sin_addr.s_addr) << c.host;
    EXPECT_EQ(htons(c.expected_port), s.remote_addr.sin_port) << c.host;
    EXPECT_STREQ(c.host, s.ip_text);
    // nic_bound is true here although no interface was named; it turns false when a requested
    // binding fails.
    EXPECT_TRUE(s.nic_bound);
  }
  TTCPSession server;
  // A null host gives the wildcard address and an empty ip_text, and still creates a socket.
  server.set_address(nullptr, 9, nullptr, -1);
  EXPECT_GE(server.sock, 0);
  EXPECT_EQ(htonl(INADDR_ANY), server.remote_addr.sin_addr.s_addr);
  EXPECT_STREQ("", server.ip_text);
}

TEST(SetAddress, BindsTheNamedInterfaceOnly) {
  NVRTEST_SKIP_UNDER_EMULATOR(nvrtest::kEmulatorBoundDevice);
  NVRTEST_REQUIRE_ROOT();
  struct Case {
    const char* host;
    const char* iface;
    const char* bound;
    bool nic_bound;
  } cases[] = {
      {"10.9.9.9", "lo", "lo", true},     {"10.9.9.9", "auto", "", true},
      {"10.9.9.9", "", "", true},         {"10.9.9.9", nullptr, "", true},
      {"10.9.9.9", "nosuch0", "", false}, {"127.0.0.1", "nosuch0", "", true},  // loopback is never bound
      {"127.0.0.1", "lo", "", true},
  };
  for (const Case& c : cases) {
    TTCPSession s;
    std::string h(c.host);
    std::string i(c.iface ? c.iface : "");
    s.set_address(&h[0], 80, c.iface ? &i[0] : nullptr, 1);
    ASSERT_GE(s.sock, 0);
    EXPECT_EQ(c.bound, bound_device(s.sock)) << c.host << " / " << (c.iface ? c.iface : "(null)");
    EXPECT_EQ(c.nic_bound, s.nic_bound) << c.host << " / " << (c.iface ? c.iface : "(null)");
  }
}

TEST(SetAddress, LocalhostIsResolvedAndNeverBound) {
  NVRTEST_REQUIRE_ROOT();
  nvrtest::with_private_hosts("127.0.0.1 localhost\n10.4.4.4 cam.test\n", [] {
    char localhost[] = "localhost";
    char cam[] = "cam.test";
    char iface[] = "nosuch0";
    TTCPSession s;
    s.set_address(localhost, 80, iface, 0);
    ASSERT_GE(s.sock, 0);
    EXPECT_STREQ("127.0.0.1", s.ip_text);
    EXPECT_TRUE(s.nic_bound);
    TTCPSession t;
    t.set_address(cam, 80, iface, 0);
    ASSERT_GE(t.sock, 0);
    EXPECT_EQ(inet_addr("10.4.4.4"), t.remote_addr.sin_addr.s_addr);
    EXPECT_FALSE(t.nic_bound);
    char missing[] = "missing.test";
    TTCPSession u;
    u.set_address(missing, 80, nullptr, 0);
    EXPECT_EQ(-1, u.sock);
  });
}

TEST(SetPzHostDev, RefusesNamesNoInterfaceCanHave) {
  NVRTEST_SKIP_UNDER_EMULATOR(nvrtest::kEmulatorBoundDevice);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  const char* names[] = {"../../etc/x", "a/b", "eth0..", "abcdefghijklmnop", ""};
  for (const char* name : names) {
    nvrtest::LogCapture log;
    std::string n(name);
    EXPECT_EQ(kBindDeviceFailed, set_pz_host_dev(fd, &n[0])) << name;
    EXPECT_TRUE(log.contains("set_pz_host_dev SO_BINDTODEVICE [")) << log.dump();
    EXPECT_EQ("", bound_device(fd));
  }
  EXPECT_EQ(kBindDeviceFailed, set_pz_host_dev(fd, nullptr));
  char lo[] = "lo";
  EXPECT_EQ(kBindDeviceFailed, set_pz_host_dev(-1, lo));
  close(fd);
}

TEST(SetPzHostDev, BindsAnInterfaceOfFifteenCharacters) {
  NVRTEST_SKIP_UNDER_EMULATOR(nvrtest::kEmulatorBoundDevice);
  NVRTEST_REQUIRE_ROOT();
  nvrtest::run_isolated(CLONE_NEWNET, [] {
    ASSERT_EQ(0, nvrtest::shell("ip link add abcdefghijklmno type veth peer name vpeer0"));
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    char name[] = "abcdefghijklmno";
    EXPECT_EQ(0, set_pz_host_dev(fd, name));
    EXPECT_EQ("abcdefghijklmno", bound_device(fd));
    close(fd);
  });
}

TEST(BlockingClient, ConnectsOrEndsWithoutSocket) {
  nvrtest::LoopbackServer server(nvrtest::LoopbackServer::reply("hi\n"));
  TTCPSession ok(server.host(), server.port(), 12345);
  ASSERT_GE(ok.sock, 0);
  unsigned char buf[8];
  EXPECT_EQ(3, ok.ReadLine(buf, sizeof(buf)));
  EXPECT_TRUE(ok.blocking);
  EXPECT_EQ(20, ok.recv_timeout);

  char loopback[] = "127.0.0.1";
  int fds_before = nvrtest::open_fd_count();
  {
    TTCPSession refused(loopback, nvrtest::unused_port(), 0);
    EXPECT_EQ(-1, refused.sock);
    char bad[] = "1.2.3";
    TTCPSession malformed(bad, 80, 0);
    EXPECT_EQ(-1, malformed.sock);
  }
  // The name cache's background look-up of the malformed host may still hold
  // its resolver socket for a moment on a slow machine (under an emulator on
  // two cores): the count must come back, and the wait is only a hang guard.
  int fds_after = nvrtest::open_fd_count();
  for (int i = 0; i < 200 && fds_after != fds_before; ++i) {
    usleep(50000);
    fds_after = nvrtest::open_fd_count();
  }
  EXPECT_EQ(fds_before, fds_after) << "a failed socket is closed";
}

TEST(TcpServer, AcceptsConnectionsAsPlainSessions) {
  TTCPSession server(0);
  ASSERT_GE(server.sock, 0);
  EXPECT_TRUE(server.is_server);
  EXPECT_FALSE(server.is_local);
  int port = local_port(server.sock);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the connection from the listen backlog, so connect returns before
  // AcceptRequest is called and one thread can play both sides.
  ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));

  nvrtest::LogCapture log;
  std::unique_ptr<TTCPSession> accepted(server.AcceptRequest(true));
  ASSERT_NE(nullptr, accepted);
  EXPECT_TRUE(log.contains("accept new sock=" + std::to_string(accepted->sock))) << log.dump();
  // Passing true makes the accepted descriptor non-blocking, but the blocking member does not
  // follow it. Code that needs the real mode has to ask the descriptor.
  EXPECT_NE(0, fcntl(accepted->sock, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(accepted->blocking) << "the member stays true";
  EXPECT_EQ(20, accepted->recv_timeout);
  // The peer's address is not stored in an accepted session, so the getter returns 0 even though
  // the client is on loopback.
  EXPECT_EQ(0u, accepted->get_ip_address());
  EXPECT_FALSE(accepted->is_local);
  EXPECT_FALSE(accepted->is_server);
  unsigned char msg[] = "ping\n";
  EXPECT_TRUE(accepted->SendPacket(msg, 5));
  char got[8] = {0};
  EXPECT_EQ(5, recv(client, got, sizeof(got), 0));

  int client2 = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(0, connect(client2, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  std::unique_ptr<TTCPSession> second(server.AcceptRequest(false));
  ASSERT_NE(nullptr, second);
  // With false the accepted descriptor stays blocking.
  EXPECT_EQ(0, fcntl(second->sock, F_GETFL) & O_NONBLOCK);
  close(client);
  close(client2);
}

TEST(TcpServer, PortInUseFailsWithBindMessage) {
  TTCPSession first(0);
  ASSERT_GE(first.sock, 0);
  nvrtest::LogCapture log;
  // first is still listening, so its port can't be bound a second time.
  TTCPSession second(local_port(first.sock));
  EXPECT_EQ(-1, second.sock);
  EXPECT_TRUE(log.contains("bind failed, errno=" + std::to_string(EADDRINUSE))) << log.dump();
}

// The listen queue of the socket listening on `port`, as the kernel reports
// it (ss: Recv-Q is the connections waiting for accept, Send-Q the backlog).
struct ListenQueue {
  long waiting = -1;
  long backlog = -1;
};
ListenQueue listen_queue(int port) {
  std::string out;
  ListenQueue q;
  if (nvrtest::shell("ss -Hltn 'sport = :" + std::to_string(port) + "'", &out) != 0) return q;
  char state[32];
  if (sscanf(out.c_str(), "%31s %ld %ld", state, &q.waiting, &q.backlog) != 3) return ListenQueue{};
  return q;
}

long kernel_somaxconn() {
  std::ifstream f("/proc/sys/net/core/somaxconn");
  long v = -1;
  f >> v;
  return v;
}

TEST(TcpServer, ListensWithSomaxconnOrTheLegacyBacklog) {
  struct Case {
    bool legacy;
    long backlog;
  } cases[] = {{false, std::min<long>(SOMAXCONN, kernel_somaxconn())}, {true, 3}};
  for (const Case& c : cases) {
    nvrkit_set_tcp_legacy_backlog(c.legacy);
    TTCPSession server(0);
    nvrkit_set_tcp_legacy_backlog(false);
    ASSERT_GE(server.sock, 0);
    EXPECT_EQ(c.backlog, listen_queue(local_port(server.sock)).backlog) << "legacy " << c.legacy;
  }
  EXPECT_FALSE(nvrkit_tcp_legacy_backlog());
}

TEST(TcpServer, BurstOfConnectionsIsQueuedWithoutAccepting) {
  // With a backlog of 3 the kernel drops the handshakes past the queue; they
  // wait for SYN retransmits that are dropped again while nobody accepts.
  constexpr int kBurst = 300;
  ASSERT_GE(kernel_somaxconn(), kBurst) << "net.core.somaxconn is below the burst";
  ASSERT_GE(nvrtest::raise_nofile_limit(), kBurst + 64);
  TTCPSession server(0);
  ASSERT_GE(server.sock, 0);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(local_port(server.sock)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<struct pollfd> clients;
  for (int i = 0; i < kBurst; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << strerror(errno);
    clients.push_back({fd, POLLOUT, 0});
  }
  // Every handshake completes into the queue (the bound only guards a hang).
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int done = 0;
  while (done < kBurst && std::chrono::steady_clock::now() < give_up) {
    ASSERT_GE(poll(clients.data(), clients.size(), 100), 0);
    done = 0;
    for (struct pollfd& p : clients) {
      if ((p.revents & POLLOUT) != 0) p.events = 0;
      if (p.events == 0) ++done;
    }
  }
  EXPECT_EQ(kBurst, done) << "connections still waiting for their handshake";
  EXPECT_EQ(kBurst, listen_queue(local_port(server.sock)).waiting);
  int accepted = 0;
  ASSERT_EQ(0, fcntl(server.sock, F_SETFL, O_NONBLOCK));
  for (int fd; (fd = accept4(server.sock, nullptr, nullptr, SOCK_NONBLOCK)) >= 0; ++accepted) close(fd);
  EXPECT_EQ(kBurst, accepted);
  for (struct pollfd& p : clients) close(p.fd);
}

class LocalSocket : public ::testing::Test {
 protected:
  nvrtest::TempDir dir;
  // Initialised from dir, so it has to stay declared after it.
  std::string path = dir.file("s.sock");
  // The constructors take a writable char pointer; this one points into path and holds as long as
  // path is not changed.
  char* cpath() { return &path[0]; }
};

TEST_F(LocalSocket, ClientAndServerExchangeLines) {
  // The second argument becomes the server's recv_timeout, checked below. The server is on the
  // heap so that the test can destroy it before looking for its socket file.
  auto server = std::make_unique<TTCPSession>(cpath(), 7u);
  ASSERT_GE(server->sock, 0);
  EXPECT_TRUE(server->is_local);
  EXPECT_TRUE(server->is_server);
  EXPECT_EQ(7, server->recv_timeout);
  EXPECT_TRUE(file_exists(path));
  {
    // For a client the time-out comes first and the path second, the reverse of the server's
    // order.
    TTCPSession client(2, cpath());
    ASSERT_GE(client.sock, 0);
    EXPECT_TRUE(client.is_local);
    EXPECT_TRUE(client.blocking);
    EXPECT_EQ(0, fcntl(client.sock, F_GETFL) & O_NONBLOCK) << "blocking again after the connection";
    std::unique_ptr<TTCPSession> peer(server->AcceptRequest(false));
    ASSERT_NE(nullptr, peer);
    EXPECT_TRUE(peer->is_local);
    EXPECT_EQ(20, peer->recv_timeout) << "accepted sessions do not inherit the server's";
    unsigned char line[] = "hello\r\n";
    ASSERT_TRUE(client.SendPacket(line, 7));
    unsigned char buf[16];
    // The count includes both line-end characters: 5 letters, '\r' and '\n' make 7.
    EXPECT_EQ(7, peer->ReadLine(buf, sizeof(buf)));
  }
  // The client and the accepted peer are both destroyed by now. The peer is local too, but only
  // the listening session removes the file.
  EXPECT_TRUE(file_exists(path)) << "a client removes nothing";
  server.reset();
  EXPECT_FALSE(file_exists(path)) << "the server removes its socket file";
}

TEST_F(LocalSocket, IdleAcceptEndsAfterOneSecondSilently) {
  char* p = cpath();
  TTCPSession server(p);
  ASSERT_GE(server.sock, 0);
  nvrtest::LogCapture log;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(nullptr, server.AcceptRequest(false));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(std::chrono::duration<double>(waited).count(), nvrtest::hang_guard_s(1));
  EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST_F(LocalSocket, ExistingFileFailsTheServerAndIsKept) {
  TTCPSession running(cpath());
  ASSERT_GE(running.sock, 0);
  {
    nvrtest::LogCapture log;
    TTCPSession second(cpath());
    EXPECT_EQ(-1, second.sock);
    EXPECT_TRUE(log.contains("domain socket [" + path + "] bind failed, errno=" + std::to_string(EADDRINUSE)))
        << log.dump();
  }
  EXPECT_TRUE(file_exists(path)) << "a server that did not come up must not remove another's socket";
  // The first server must still be reachable through the file after the second one has failed and
  // been destroyed.
  TTCPSession client(1, cpath());
  EXPECT_GE(client.sock, 0);
  std::unique_ptr<TTCPSession> peer(running.AcceptRequest(false));
  EXPECT_NE(nullptr, peer);
}

TEST_F(LocalSocket, PathLengthLimit) {
  std::string base = dir.path() + "/";
  // A Linux socket address has 108 bytes for the path, terminator included, so 107 characters is
  // the longest that fits. With a base of 20 characters, for example, 87 are added.
  std::string longest = base + std::string(107 - base.size(), 'p');
  ASSERT_EQ(107u, longest.size());
  std::string too_long = longest + "q";
  {
    TTCPSession server(&longest[0]);
    EXPECT_GE(server.sock, 0);
    EXPECT_TRUE(file_exists(longest));
    TTCPSession client(1, &longest[0]);
    EXPECT_GE(client.sock, 0);
  }
  // The server has left its block and removed the file, which frees the same path for the next
  // server.
  EXPECT_FALSE(file_exists(longest));
  // Cutting the longer path would address the 107-character one: refused.
  TTCPSession server(&longest[0]);
  ASSERT_GE(server.sock, 0);
  TTCPSession refused_server(&too_long[0]);
  EXPECT_EQ(-1, refused_server.sock);
  TTCPSession refused_client(1, &too_long[0]);
  EXPECT_EQ(-1, refused_client.sock);
  // This waits out the idle second. Had the longer path been cut to 107 characters, its client
  // would be pending here.
  std::unique_ptr<TTCPSession> none(server.AcceptRequest(false));
  EXPECT_EQ(nullptr, none) << "nothing connected to the 107-character path";
  // The cast makes the null a path argument; a null path leaves the session without a socket.
  TTCPSession null_path(static_cast<char*>(nullptr));
  EXPECT_EQ(-1, null_path.sock);
}

TEST_F(LocalSocket, ClientOfMissingServerKeepsItsSocket) {
  // A failed connect returns at once with the descriptor open and
  // non-blocking; the failure shows at the first transfer.
  TTCPSession client(1, cpath());
  ASSERT_GE(client.sock, 0);
  EXPECT_NE(0, fcntl(client.sock, F_GETFL) & O_NONBLOCK);
  unsigned char byte = 'x';
  EXPECT_FALSE(client.SendPacket(&byte, 1));
  // The failed send closes the descriptor and resets sock, so callers learn of the missing server
  // here and not from the constructor.
  EXPECT_EQ(-1, client.sock);

  TTCPSession server(cpath());
  ASSERT_GE(server.sock, 0);
  // A server is listening now, so the non-blocking mode comes from the negative time-out and not
  // from a failed connect.
  TTCPSession no_wait(-1, cpath());
  ASSERT_GE(no_wait.sock, 0);
  EXPECT_NE(0, fcntl(no_wait.sock, F_GETFL) & O_NONBLOCK) << "a negative time-out does not wait";
}

TEST_F(LocalSocket, ClientWithAVeryLongTimeOutConnects) {
  // A time-out whose milliseconds do not fit an int still means "wait long".
  TTCPSession server(cpath());
  ASSERT_GE(server.sock, 0);
  // 2147484 seconds are 2,147,484,000 ms, just above the int limit of 2,147,483,647, so it is the
  // smallest whole number of seconds that overflows; INT_MAX is the largest time-out that can be
  // passed.
  for (int timeout : {2147484, INT_MAX}) {
    SCOPED_TRACE(timeout);
    TTCPSession client(timeout, cpath());
    ASSERT_GE(client.sock, 0);
    EXPECT_EQ(0, fcntl(client.sock, F_GETFL) & O_NONBLOCK) << "blocking again after the connection";
    std::unique_ptr<TTCPSession> peer(server.AcceptRequest(false));
    EXPECT_NE(nullptr, peer);
  }
}

TEST_F(LocalSocket, ServerListensWithABacklogOfThreeUnderEitherSetting) {
  // The TCP server's backlog setting leaves local-socket servers as they are.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy);
    nvrkit_set_tcp_legacy_backlog(legacy);
    auto server = std::make_unique<TTCPSession>(cpath());
    nvrkit_set_tcp_legacy_backlog(false);
    ASSERT_GE(server->sock, 0);
    std::string out;
    ASSERT_EQ(0, nvrtest::shell("ss -Hlx src '" + path + "'", &out));
    char kind[16], state[16];
    long waiting = -1, backlog = -1;
    ASSERT_EQ(4, sscanf(out.c_str(), "%15s %15s %ld %ld", kind, state, &waiting, &backlog)) << out;
    EXPECT_EQ(3, backlog) << out;
  }
}

TEST(TcpSession, DestructorClosesTheSocket) {
  int before = nvrtest::open_fd_count();
  {
    TTCPSession server(0);
    ASSERT_GE(server.sock, 0);
    // A listening session holds exactly one descriptor, and leaving the block gives it back.
    EXPECT_EQ(before + 1, nvrtest::open_fd_count());
  }
  EXPECT_EQ(before, nvrtest::open_fd_count());
}

}  // namespace
