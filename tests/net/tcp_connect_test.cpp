// The interface-aware connection inside private namespaces: a tmpfs over
// /var for the marker and record files, and a private network where the
// "camera" lives in a second namespace behind two veth pairs. Through v0
// the camera cannot be reached (no route, or a route to a gateway that never
// answers); through w0 it can. The binary interposes fdwatch_select to see
// the connection waits' limits and to cut long waits short.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/host.h"
#include "nvrkit/reason.h"
#include "nvrkit/tcp_session.h"
#include "support/emulator.h"
#include "support/interpose.h"
#include "support/listener.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/sandbox.h"

namespace {

// Limits (seconds, -1 for none) of the connection waits, in order.
std::vector<long> g_waits;
// Connection waits longer than this many milliseconds (or unlimited) are cut
// to it; 0 leaves them alone.
int g_cap_ms = 0;

}  // namespace

namespace {

int watch_connection_waits(nvrtest::SelectFn real, int nfds, fdwatch_set* r, fdwatch_set* w, fdwatch_set* e,
                           const struct timeval* t) {
  if (w == nullptr) return real(nfds, r, w, e, t);
  g_waits.push_back(t != nullptr ? static_cast<long>(t->tv_sec) : -1);
  struct timeval cap = {g_cap_ms / 1000, (g_cap_ms % 1000) * 1000};
  if (g_cap_ms > 0 && (t == nullptr || t->tv_sec * 1000 > g_cap_ms)) t = &cap;
  return real(nfds, r, w, e, t);
}
const bool g_select_hooked = nvrtest::interpose_fdwatch_select(watch_connection_waits);

}  // namespace

namespace {

constexpr int kCameraPort = 8554;
char kCamera[] = "10.77.2.2";

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string listing(const std::string& dir) {
  std::string out;
  nvrtest::shell("ls -A " + dir, &out);
  return out;
}

std::string bound_device(int fd) {
  char name[IFNAMSIZ + 1] = {0};
  socklen_t len = sizeof(name);
  getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len);
  return name;
}

bool connected(int fd) {
  struct sockaddr_in peer;
  socklen_t len = sizeof(peer);
  return fd >= 0 && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

std::string local_ip(int fd) {
  struct sockaddr_in addr;
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  char text[32] = {0};
  inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text));
  return text;
}

// The camera's namespace: a process that unshared its network and listens
// on port 8554; two veth pairs lead to it. The camera answers address
// requests only on the link that holds the address, so through v0 (whose
// routing assumes any destination on link once a socket is bound to it) a
// connection to 10.77.2.2 never starts; with v0 down it fails at once with
// ENETUNREACH.
class CameraNet {
 public:
  CameraNet() {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(ready[0]);
      if (unshare(CLONE_NEWNET) != 0) _exit(1);
      int fd = nvrtest::listen_tcp(kCameraPort, nullptr, 64, INADDR_ANY);
      if (fd < 0) _exit(1);
      (void)!write(ready[1], "r", 1);
      for (;;) {
        int c = accept(fd, nullptr, nullptr);
        (void)c;  // held open until the process is killed
      }
    }
    close(ready[1]);
    char c = 0;
    ok_ = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    std::string pid = std::to_string(pid_);
    ok_ = ok_ &&
          nvrtest::shell(
              "ip link add v0 type veth peer name v1 && ip link add w0 type veth peer name w1 && "
              "ip link set v1 netns " +
              pid + " && ip link set w1 netns " + pid +
              " && ip addr add 10.77.1.1/24 dev v0 && ip link set v0 up"
              " && ip addr add 10.77.2.1/24 dev w0 && ip link set w0 up") == 0 &&
          in_camera(
              "ip link set lo up && ip addr add 10.77.1.2/24 dev v1 && ip link set v1 up && "
              "ip addr add 10.77.2.2/24 dev w1 && ip link set w1 up && "
              "sysctl -qw net.ipv4.conf.all.arp_ignore=1") == 0;
  }
  ~CameraNet() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }
  int in_camera(const std::string& cmd) {
    return nvrtest::shell("nsenter -t " + std::to_string(pid_) + " -n sh -c '" + cmd + "'");
  }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

// Private /var and /tmp, private network; the body runs in a child.
void isolated(const std::function<void()>& body) {
  nvrtest::run_isolated(CLONE_NEWNS | CLONE_NEWNET, [&] {
    ASSERT_TRUE(nvrtest::mount_tmpfs("/var"));
    ASSERT_TRUE(nvrtest::mount_tmpfs("/tmp"));
    body();
  });
}

TEST(InterfaceConnect, UnreachableThroughTheInterfaceFallsBackAndLeavesAMarker) {
  NVRTEST_SKIP_UNDER_EMULATOR(nvrtest::kEmulatorBoundDevice);
  NVRTEST_REQUIRE_ROOT();
  isolated([] {
    CameraNet net;
    ASSERT_TRUE(net.ok());
    ASSERT_EQ(0, nvrtest::shell("ip link set v0 down"));
    char v0[] = "v0";
    { std::ofstream("/var/nic_fail_ch_7_v0") << "kept"; }
    TTCPSession s(kCamera, kCameraPort, true, 3, true, v0, 2);
    ASSERT_TRUE(connected(s.sock));
    EXPECT_EQ("", bound_device(s.sock)) << "the second attempt is unbound";
    EXPECT_EQ("10.77.2.1", local_ip(s.sock));
    EXPECT_TRUE(exists("/var/nic_fail_ch_2_v0"));
    EXPECT_EQ("", slurp("/var/nic_fail_ch_2_v0"));
    // No route through v0 fails at once; only the unbound attempt waits.
    EXPECT_EQ(std::vector<long>({3}), g_waits);
    EXPECT_EQ(3, s.recv_timeout);
    EXPECT_FALSE(exists("/var/auto_nic_info")) << "no record for a named interface";

    g_waits.clear();
    TTCPSession no_channel(kCamera, kCameraPort, true, 3, true, v0, -1);
    EXPECT_TRUE(connected(no_channel.sock));
    EXPECT_EQ("nic_fail_ch_2_v0\nnic_fail_ch_7_v0\n", listing("/var")) << "channel -1 leaves no marker";

    // An existing marker is only looked at, never rewritten.
    TTCPSession again(kCamera, kCameraPort, true, 3, true, v0, 7);
    EXPECT_TRUE(connected(again.sock));
    EXPECT_EQ("kept", slurp("/var/nic_fail_ch_7_v0"));
  });
}

TEST(InterfaceConnect, TimeOutThroughTheInterfaceWaitsFiveSecondsThenTheCallersLimit) {
  NVRTEST_REQUIRE_ROOT();
  isolated([] {
    CameraNet net;
    ASSERT_TRUE(net.ok());
    // Through v0 the camera never answers; unbound traffic takes w0.
    g_cap_ms = 300;
    nvrtest::LogCapture log;
    char v0[] = "v0";
    TTCPSession s(kCamera, kCameraPort, false, 7, true, v0, 6);
    EXPECT_TRUE(connected(s.sock));
    EXPECT_EQ(std::vector<long>({5, 7}), g_waits);
    EXPECT_TRUE(log.contains("TCPSession::TCPSession(...): connect time-out, errno=")) << log.dump();
    EXPECT_TRUE(exists("/var/nic_fail_ch_6_v0"));
    EXPECT_FALSE(s.blocking);
    EXPECT_NE(0, fcntl(s.sock, F_GETFL) & O_NONBLOCK) << "a polling session stays non-blocking";

    // A time-out of 0: neither wait has a limit.
    g_waits.clear();
    TTCPSession unlimited(kCamera, kCameraPort, true, 0, true, v0, 6);
    EXPECT_TRUE(connected(unlimited.sock));
    EXPECT_EQ(std::vector<long>({-1, -1}), g_waits);
    EXPECT_EQ(0, fcntl(unlimited.sock, F_GETFL) & O_NONBLOCK) << "made blocking again";
  });
}

TEST(InterfaceConnect, UnreachableEitherWayFails) {
  NVRTEST_REQUIRE_ROOT();
  isolated([] {
    CameraNet net;
    ASSERT_TRUE(net.ok());
    ASSERT_EQ(0, nvrtest::shell("ip link set v0 down"));
    char nowhere[] = "10.99.0.1";
    char v0[] = "v0";
    char automatic[] = "auto";
    int fds = nvrtest::open_fd_count();
    TTCPSession named(nowhere, kCameraPort, true, 2, true, v0, 1);
    EXPECT_EQ(-1, named.sock);
    EXPECT_TRUE(exists("/var/nic_fail_ch_1_v0"));
    TTCPSession unbound(nowhere, kCameraPort, true, 2, true, automatic, 1);
    EXPECT_EQ(-1, unbound.sock);
    EXPECT_EQ(fds, nvrtest::open_fd_count()) << "every attempt's socket is closed";
    EXPECT_TRUE(g_waits.empty());
  });
}

TEST(InterfaceConnect, BindingFailureConnectsUnboundAndMarksAfterwards) {
  NVRTEST_REQUIRE_ROOT();
  isolated([] {
    // 127.0.0.2 is bound to the interface (only 127.0.0.1 and localhost are
    // exempt), and an interface that does not exist cannot be bound.
    TTCPSession listener(0);
    ASSERT_GE(listener.sock, 0);
    struct sockaddr_in addr;
    socklen_t len = sizeof(addr);
    getsockname(listener.sock, reinterpret_cast<sockaddr*>(&addr), &len);
    char host[] = "127.0.0.2";
    char iface[] = "nosuch0";
    nvrtest::LogCapture log;
    TTCPSession s(host, ntohs(addr.sin_port), true, 4, true, iface, 4);
    EXPECT_TRUE(connected(s.sock));
    EXPECT_FALSE(s.nic_bound);
    EXPECT_TRUE(log.contains("set_pz_host_dev SO_BINDTODEVICE [nosuch0] fail")) << log.dump();
    EXPECT_TRUE(exists("/var/nic_fail_ch_4_nosuch0"));
    EXPECT_EQ(std::vector<long>({5}), g_waits) << "the fallback was not spent";
  });
}

TEST(InterfaceConnect, LoopbackIsNeverBoundSoLeavesNoMarker) {
  NVRTEST_REQUIRE_ROOT();
  isolated([] {
    nvrtest::LoopbackServer server(nvrtest::LoopbackServer::silent());
    char lo[] = "lo";
    TTCPSession s(server.host(), server.port(), true, 2, true, lo, 5);
    EXPECT_TRUE(connected(s.sock));
    EXPECT_TRUE(s.nic_bound);
    EXPECT_EQ("", listing("/var"));
    EXPECT_EQ(std::vector<long>({5}), g_waits);
  });
}

TEST(InterfaceConnect, NamesThatNoInterfaceCanHaveMakeNoFile) {
  NVRTEST_REQUIRE_ROOT();
  isolated([] {
    CameraNet net;
    ASSERT_TRUE(net.ok());
    ASSERT_EQ(0, mkdir("/tmp/x", 0755));
    const char* names[] = {"../tmp/x/evil", "a/b", "x..y", "..", "abcdefghijklmnopq"};
    for (const char* name : names) {
      std::string n(name);
      TTCPSession s(kCamera, kCameraPort, true, 2, true, &n[0], 1);
      EXPECT_TRUE(connected(s.sock)) << name;
      EXPECT_FALSE(s.nic_bound) << name;
    }
    EXPECT_EQ("", listing("/var"));
    EXPECT_EQ("", listing("/tmp/x"));
  });
}

TEST(InterfaceConnect, AutomaticInterfaceRecordsTheLocalAddressAtMostEveryTenSeconds) {
  NVRTEST_REQUIRE_ROOT();
  isolated([] {
    CameraNet net;
    ASSERT_TRUE(net.ok());
    const std::string record = "/var/auto_nic_info/dev_ip_ch3";
    char automatic[] = "auto";
    nvrtest::LogCapture log;
    {
      TTCPSession s(kCamera, kCameraPort, true, 2, true, automatic, 3);
      ASSERT_TRUE(connected(s.sock));
      EXPECT_EQ(std::vector<long>({2}), g_waits);
    }
    EXPECT_EQ("10.77.2.1", slurp(record));
    EXPECT_TRUE(log.contains("tcpsess: set_channel_auto_nic_ip() ch-3, auto dev ip-10.77.2.1")) << log.dump();
    struct stat st;
    ASSERT_EQ(0, stat("/var/auto_nic_info", &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // Within ten seconds the record stays untouched.
    { std::ofstream(record) << "X"; }
    { TTCPSession again(kCamera, kCameraPort, true, 2, true, nullptr, 3); }
    EXPECT_EQ("X", slurp(record));
    // Older than ten seconds: rewritten, also for an empty interface name.
    struct timeval old[2] = {{time(nullptr) - 11, 0}, {time(nullptr) - 11, 0}};
    ASSERT_EQ(0, utimes(record.c_str(), old));
    char empty[] = "";
    { TTCPSession later(kCamera, kCameraPort, true, 2, true, empty, 3); }
    EXPECT_EQ("10.77.2.1", slurp(record));

    // No record without a channel, or before the connection completes.
    { TTCPSession no_channel(kCamera, kCameraPort, true, 2, true, automatic, -1); }
    { TTCPSession no_wait(kCamera, kCameraPort, true, 2, false, automatic, 8); }
    EXPECT_EQ("dev_ip_ch3\n", listing("/var/auto_nic_info"));
  });
}

// Over IPv6 the record holds the local address's text alone: no
// brackets, port or zone. The longest text of an IPv6 address, 39
// characters, fits.
TEST(InterfaceConnect, AutomaticInterfaceRecordsAnIpv6LocalAddress) {
  NVRTEST_REQUIRE_ROOT();
  isolated([] {
    ASSERT_EQ(0, nvrtest::shell("ip link set lo up && ip link add nv6d type veth peer name nv6e && "
                                "ip link set nv6d up && ip link set nv6e up && "
                                "ip addr add fd77:1111:2222:3333:4444:5555:6666:7777/64 dev nv6d nodad && "
                                "ip addr add fe80::77/64 dev nv6d nodad"));
    int port = 0;
    const int fd = nvrtest::listen_tcp6_at("::", 0, &port);
    ASSERT_GE(fd, 0);
    struct Case {
      const char* host;
      int channel;
      const char* record;
    };
    const Case cases[] = {
        {"::1", 4, "::1"},
        {"fd77:1111:2222:3333:4444:5555:6666:7777", 5, "fd77:1111:2222:3333:4444:5555:6666:7777"},
        {"[fd77:1111:2222:3333:4444:5555:6666:7777]", 6, "fd77:1111:2222:3333:4444:5555:6666:7777"},
        {"fe80::77%nv6d", 7, "fe80::77"},
    };
    char automatic[] = "auto";
    for (const Case& c : cases) {
      SCOPED_TRACE(c.host);
      std::string host = c.host;
      TTCPSession s(&host[0], port, true, 2, true, automatic, c.channel);
      ASSERT_GE(s.sock, 0) << nvrkit_reason_name(nvrkit_last_reason());
      EXPECT_EQ(c.record, slurp("/var/auto_nic_info/dev_ip_ch" + std::to_string(c.channel)));
    }
    close(fd);
  });
}

TEST(InterfaceConnect, FilesThatCannotBeWrittenNeverFailTheSession) {
  NVRTEST_REQUIRE_ROOT();
  isolated([] {
    ASSERT_EQ(0, nvrtest::shell("mount -o remount,ro /var"));
    nvrtest::LoopbackServer server(nvrtest::LoopbackServer::silent());
    nvrtest::LogCapture log;
    TTCPSession automatic(server.host(), server.port(), true, 2, true, nullptr, 3);
    EXPECT_TRUE(connected(automatic.sock));
    EXPECT_TRUE(
        log.contains("tcpsess: set_channel_auto_nic_ip() ch-3 mkdir fail, errno=" + std::to_string(EROFS)))
        << log.dump();
    EXPECT_FALSE(log.contains("auto dev ip-")) << "no record was written";

    TTCPSession listener(0);
    struct sockaddr_in addr;
    socklen_t len = sizeof(addr);
    getsockname(listener.sock, reinterpret_cast<sockaddr*>(&addr), &len);
    char host[] = "127.0.0.2";
    char iface[] = "nosuch0";
    TTCPSession named(host, ntohs(addr.sin_port), true, 2, true, iface, 3);
    EXPECT_TRUE(connected(named.sock));
    EXPECT_EQ("", listing("/var"));
  });
}

TEST(InterfaceConnect, RecordWriteWaitsForTheCrossProcessLock) {
  NVRTEST_REQUIRE_ROOT();
  isolated([] {
    nvrtest::LoopbackServer server(nvrtest::LoopbackServer::silent());
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t holder = fork();
    if (holder == 0) {
      int handle = 0;
      vos_file_lock("/var/.lock_auto_nic_inco", &handle);
      (void)!write(ready[1], "l", 1);
      usleep(600 * 1000);
      vos_file_unlock(&handle);
      _exit(0);
    }
    char c;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    auto start = std::chrono::steady_clock::now();
    TTCPSession s(server.host(), server.port(), true, 2, true, nullptr, 9);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(connected(s.sock));
    EXPECT_GE(took, std::chrono::milliseconds(400));
    EXPECT_EQ("127.0.0.1", slurp("/var/auto_nic_info/dev_ip_ch9"));
    waitpid(holder, nullptr, 0);
  });
}

TEST(InterfaceConnect, ReturnsAtOnceWithoutWaiting) {
  NVRTEST_REQUIRE_ROOT();
  isolated([] {
    CameraNet net;
    ASSERT_TRUE(net.ok());
    TTCPSession s(kCamera, kCameraPort, true, 5, false, nullptr, -1);
    ASSERT_GE(s.sock, 0);
    EXPECT_TRUE(s.blocking) << "the member takes the argument";
    EXPECT_NE(0, fcntl(s.sock, F_GETFL) & O_NONBLOCK) << "the descriptor stays non-blocking";
    EXPECT_TRUE(g_waits.empty());
  });
}

// A listener in the camera's namespace on kBoundOnlyPort that takes
// connections arriving over w1 only: a connection arriving over v1 finds no
// socket and is reset. The child ends with the test's process.
constexpr int kBoundOnlyPort = 8555;
pid_t listen_over_w1_only(pid_t camera) {
  pid_t child = fork();
  if (child != 0) return child;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  int ns = open(("/proc/" + std::to_string(camera) + "/ns/net").c_str(), O_RDONLY);
  if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(1);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  char w1[] = "w1";
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kBoundOnlyPort);
  if (fd < 0 || set_pz_host_dev(fd, w1) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 64) != 0)
    _exit(1);
  for (;;) {
    int c = accept(fd, nullptr, nullptr);
    (void)c;
  }
}

TEST(InterfaceConnect, RefusedConnectionIsAFailedAttempt) {
  NVRTEST_REQUIRE_ROOT();
  isolated([] {
    // Refused without an interface: no descriptor, the refusal as reason.
    char loopback[] = "127.0.0.1";
    char other_loopback[] = "127.0.0.2";
    char lo[] = "lo";
    int dead_port = nvrtest::unused_port();
    int fds = nvrtest::open_fd_count();
    {
      nvrtest::LogCapture log;
      TTCPSession s(loopback, dead_port, true, 2, true, nullptr, -1);
      EXPECT_EQ(-1, s.sock);
      EXPECT_EQ(NvrReason::kConnectRefused, nvrkit_last_reason()) << nvrkit_reason_name(nvrkit_last_reason());
      EXPECT_TRUE(log.contains("connect failed, SO_ERROR=" + std::to_string(ECONNREFUSED))) << log.dump();
    }
    // Refused through a named interface and again unbound: the fallback is
    // spent and the marker left, as for any failed attempt.
    {
      TTCPSession s(other_loopback, dead_port, true, 2, true, lo, 5);
      EXPECT_EQ(-1, s.sock);
      EXPECT_EQ(NvrReason::kConnectRefused, nvrkit_last_reason()) << nvrkit_reason_name(nvrkit_last_reason());
      EXPECT_TRUE(exists("/var/nic_fail_ch_5_lo"));
    }
    EXPECT_EQ(fds, nvrtest::open_fd_count()) << "every attempt's socket is closed";

    // Without waiting the connection is only started: the descriptor stays.
    TTCPSession started(loopback, dead_port, true, 2, false, nullptr, -1);
    EXPECT_GE(started.sock, 0);

    nvrtest::LoopbackServer server(nvrtest::LoopbackServer::silent());
    TTCPSession fine(server.host(), server.port(), true, 2, true, nullptr, -1);
    EXPECT_TRUE(connected(fine.sock));
    char bad[] = "300.1.1.1";
    TTCPSession malformed(bad, server.port(), true, 2, true, nullptr, -1);
    EXPECT_EQ(-1, malformed.sock);
  });
}

TEST(InterfaceConnect, RefusedThroughTheInterfaceFallsBackAndLeavesAMarker) {
  NVRTEST_REQUIRE_ROOT();
  NVRTEST_SKIP_UNDER_EMULATOR(nvrtest::kEmulatorBoundDevice);
  isolated([] {
    CameraNet net;
    ASSERT_TRUE(net.ok());
    // The camera answers address requests on v1 too, so a connection through
    // v0 reaches it over v1 and is reset there.
    ASSERT_EQ(0, net.in_camera("sysctl -qw net.ipv4.conf.all.arp_ignore=0"));
    pid_t listener = listen_over_w1_only(net.pid());
    ASSERT_GT(listener, 0);
    char v0[] = "v0";
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
      TTCPSession probe(kCamera, kBoundOnlyPort, true, 2, true, nullptr, -1);
      up = connected(probe.sock);
      if (!up) usleep(10000);
    }
    ASSERT_TRUE(up) << "the listener over w1 did not come up";
    g_waits.clear();
    TTCPSession s(kCamera, kBoundOnlyPort, true, 3, true, v0, 2);
    EXPECT_TRUE(connected(s.sock));
    EXPECT_EQ("", bound_device(s.sock)) << "the second attempt is unbound";
    EXPECT_EQ("10.77.2.1", local_ip(s.sock));
    EXPECT_TRUE(exists("/var/nic_fail_ch_2_v0"));
    EXPECT_EQ(2u, g_waits.size()) << "the refused attempt and the fallback each waited once";
    kill(listener, SIGKILL);
    waitpid(listener, nullptr, 0);
  });
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A connection through an automatic interface on channel `channel`, to a
// listener on loopback, so that the record is written.
void connect_automatically(int channel) {
  nvrtest::LoopbackServer server(nvrtest::LoopbackServer::silent());
  TTCPSession s(server.host(), server.port(), true, 2, true, nullptr, channel);
  EXPECT_TRUE(connected(s.sock));
}

// Under umask 0 the record folder came out world-writable without the
// sticky bit, so any user could swap the record for a link. It is made 0755
// (and the record 0644) whatever the umask.
TEST(InterfaceConnect, RecordFolderIsMade0755WhateverTheUmask) {
  NVRTEST_REQUIRE_ROOT();
  for (mode_t mask : {0000, 0077}) {
    SCOPED_TRACE(mask);
    isolated([mask] {
      umask(mask);
      connect_automatically(3);
      EXPECT_EQ(0755u, mode_of("/var/auto_nic_info"));
      EXPECT_EQ(0644u, mode_of("/var/auto_nic_info/dev_ip_ch3"));
      EXPECT_EQ("127.0.0.1", slurp("/var/auto_nic_info/dev_ip_ch3"));
    });
  }
}

// The folder as an older writer left it under umask 0 (root's, 0777); a
// local user swaps the record for a link to a file that root owns. The
// record is replaced by a new file, the link's target stays intact, and the
// folder is tightened to 0755.
TEST(InterfaceConnect, ARecordSwappedForALinkNeverWritesThroughIt) {
  NVRTEST_REQUIRE_ROOT();
  isolated([] {
    ASSERT_EQ(0, mkdir("/var/auto_nic_info", 0755));
    ASSERT_EQ(0, chmod("/var/auto_nic_info", 0777));
    { std::ofstream("/var/passwd") << "root:x:0:0:root:/root:/bin/sh\n"; }
    // Old enough that the record is due to be rewritten.
    struct timeval old[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
    ASSERT_EQ(0, utimes("/var/passwd", old));
    ASSERT_TRUE(
        nvrtest::as_nobody([] { return symlink("/var/passwd", "/var/auto_nic_info/dev_ip_ch3") == 0; }));
    connect_automatically(3);
    EXPECT_EQ("root:x:0:0:root:/root:/bin/sh\n", slurp("/var/passwd"))
        << "root wrote through the planted link";
    struct stat st;
    ASSERT_EQ(0, lstat("/var/auto_nic_info/dev_ip_ch3", &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ("127.0.0.1", slurp("/var/auto_nic_info/dev_ip_ch3"));
    EXPECT_EQ(0755u, mode_of("/var/auto_nic_info")) << "the folder was left open to all";
    EXPECT_EQ("dev_ip_ch3\n", listing("/var/auto_nic_info")) << "a temporary file was left behind";
  });
}

// A folder that another user owns, or a link in its place, is never used:
// its owner could swap the record at will. Nothing is written, and one line
// says why.
TEST(InterfaceConnect, ARecordFolderNotOwnedByRootIsNotUsed) {
  NVRTEST_REQUIRE_ROOT();
  isolated([] {
    ASSERT_EQ(0, mkdir("/var/auto_nic_info", 0755));
    ASSERT_EQ(0, chown("/var/auto_nic_info", nvrtest::kNobody, nvrtest::kNobody));
    {
      nvrtest::LogCapture log;
      connect_automatically(3);
      EXPECT_EQ("", listing("/var/auto_nic_info"));
      EXPECT_EQ(
          1,
          log.count("tcpsess: set_channel_auto_nic_ip() ch-3 /var/auto_nic_info not used: owner uid=65534"))
          << log.dump();
      EXPECT_FALSE(log.contains("auto dev ip-")) << log.dump();
    }
    // A link to a folder of the user's own, in the folder's place.
    ASSERT_EQ(0, nvrtest::shell("rm -rf /var/auto_nic_info"));
    ASSERT_EQ(0, mkdir("/var/elsewhere", 0755));
    ASSERT_EQ(0, symlink("/var/elsewhere", "/var/auto_nic_info"));
    {
      nvrtest::LogCapture log;
      connect_automatically(4);
      EXPECT_EQ("", listing("/var/elsewhere"));
      EXPECT_TRUE(log.contains("tcpsess: set_channel_auto_nic_ip() ch-4 /var/auto_nic_info not used"))
          << log.dump();
    }
  });
}

// Where others may write under /var, a local user plants the failure
// marker's name as a link to a file that does not exist yet. The marker is
// never made through it.
TEST(InterfaceConnect, AMarkerLinkIsNeverFollowed) {
  NVRTEST_REQUIRE_ROOT();
  isolated([] {
    ASSERT_EQ(0, chmod("/var", 0777));
    ASSERT_EQ(0, mkdir("/var/rootdir", 0755));
    ASSERT_TRUE(nvrtest::as_nobody(
        [] { return symlink("/var/rootdir/made-by-root", "/var/nic_fail_ch_4_nosuch0") == 0; }));
    TTCPSession listener(0);
    struct sockaddr_in addr;
    socklen_t len = sizeof(addr);
    getsockname(listener.sock, reinterpret_cast<sockaddr*>(&addr), &len);
    char host[] = "127.0.0.2";
    char iface[] = "nosuch0";
    umask(0);
    TTCPSession s(host, ntohs(addr.sin_port), true, 2, true, iface, 4);
    EXPECT_TRUE(connected(s.sock));
    EXPECT_FALSE(s.nic_bound);
    EXPECT_EQ("", listing("/var/rootdir")) << "root followed the planted link";
    // An honest marker is made 0644, never writable by others.
    TTCPSession t(host, ntohs(addr.sin_port), true, 2, true, iface, 5);
    EXPECT_EQ(0644u, mode_of("/var/nic_fail_ch_5_nosuch0"));
  });
}

// A daemon that closed its standard input gets descriptor 0 for its next
// socket. That socket is bound to the named interface like any other (no
// false nic_bound, no missing marker), the automatic record is written, and
// the destructor closes it.
TEST(InterfaceConnect, DescriptorZeroIsASocketLikeAnyOther) {
  NVRTEST_SKIP_UNDER_EMULATOR(nvrtest::kEmulatorBoundDevice);
  NVRTEST_REQUIRE_ROOT();
  isolated([] {
    CameraNet net;
    ASSERT_TRUE(net.ok());
    char w0[] = "w0";
    ASSERT_EQ(0, close(0));
    {
      TTCPSession s(kCamera, kCameraPort, true, 3, true, w0, 2);
      ASSERT_EQ(0, s.sock);
      EXPECT_TRUE(connected(s.sock));
      EXPECT_TRUE(s.nic_bound);
      EXPECT_EQ("w0", bound_device(s.sock)) << "descriptor 0 was never bound to the interface";
      EXPECT_FALSE(exists("/var/nic_fail_ch_2_w0"));
    }
    EXPECT_EQ(-1, fcntl(0, F_GETFD)) << "the destructor left descriptor 0 open";
    {
      // Bound to an interface that does not exist: the marker tells so.
      char nosuch[] = "nosuch0";
      TTCPSession s(kCamera, kCameraPort, true, 3, true, nosuch, 2);
      ASSERT_EQ(0, s.sock);
      EXPECT_FALSE(s.nic_bound);
      EXPECT_TRUE(exists("/var/nic_fail_ch_2_nosuch0"));
    }
    EXPECT_EQ(-1, fcntl(0, F_GETFD));
    {
      char automatic[] = "auto";
      TTCPSession s(kCamera, kCameraPort, true, 3, true, automatic, 6);
      ASSERT_EQ(0, s.sock);
      EXPECT_TRUE(connected(s.sock));
    }
    EXPECT_EQ("10.77.2.1", slurp("/var/auto_nic_info/dev_ip_ch6"))
        << "no record for a session on descriptor 0";
    EXPECT_EQ(-1, fcntl(0, F_GETFD));
  });
}

}  // namespace
