// ICMP ping: the low-level judging of one packet, real echoes between
// private network namespaces, the attacks a strict ping must withstand, and
// ping without root through the ICMP datagram socket.
#include "nvrkit/ping.h"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/peer_netns.h"
#include "support/sandbox.h"
#include "support/timing.h"

namespace {

using nvrtest::PeerNetns;
using nvrtest::sh;

long long now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// Waits (up to a second) until a datagram is queued on `fd`.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 1000) == 1;
}

uint16_t checksum(const uint8_t* p, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (len % 2 != 0) sum += static_cast<uint32_t>(p[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons(static_cast<uint16_t>(~sum));
}

// An IPv4 header of `header_words` words followed by `icmp`, as a raw
// socket hands it over.
std::vector<uint8_t> datagram(int header_words, std::vector<uint8_t> icmp) {
  std::vector<uint8_t> d(static_cast<size_t>(header_words) * 4, 0);
  if (!d.empty()) d[0] = static_cast<uint8_t>(0x40 | (header_words & 0x0f));
  if (d.size() > 9) d[9] = IPPROTO_ICMP;
  d.insert(d.end(), icmp.begin(), icmp.end());
  return d;
}

std::vector<uint8_t> icmp_header(uint8_t type, uint16_t id_in_host_order) {
  std::vector<uint8_t> h(8, 0);
  h[0] = type;
  memcpy(&h[4], &id_in_host_order, 2);
  return h;
}

// A pair of loopback datagram sockets: what is sent on `out` arrives whole
// on `in`, from 127.0.0.1, so recv_icmp judges exactly the bytes given.
struct LoopbackPair {
  int in = socket(AF_INET, SOCK_DGRAM, 0);
  int out = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  LoopbackPair() {
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(in, reinterpret_cast<sockaddr*>(&to), sizeof to);
    socklen_t len = sizeof to;
    getsockname(in, reinterpret_cast<sockaddr*>(&to), &len);
  }
  ~LoopbackPair() {
    close(in);
    close(out);
  }
  void send(const std::vector<uint8_t>& d) {
    ASSERT_EQ(static_cast<ssize_t>(d.size()),
              sendto(out, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
    ASSERT_TRUE(readable(in));
  }
};

TEST(IcmpJudge, FirstPacketDecides) {
  struct Case {
    const char* what;
    int ident_value;
    std::vector<uint8_t> packet;
    bool answer;
    const char* log;  // the message the judging logs, or null for none
  };
  const Case cases[] = {
      {"an echo reply with our identifier", 0x1234, datagram(5, icmp_header(0, 0x1234)), true,
       "Ping reply from 127.0.0.1"},
      {"identifier 0 when ident is 0", 0, datagram(5, icmp_header(0, 0)), true, "Ping reply from 127.0.0.1"},
      {"an echo reply with another identifier", 0x1234, datagram(5, icmp_header(0, 0x1235)), false,
       "Alien echo-reply received"},
      {"ident above 65535 never matches its own low bits", 70000, datagram(5, icmp_header(0, 70000 & 0xffff)),
       false, "Alien echo-reply received"},
      {"an echo request from anyone", 0x1234, datagram(5, icmp_header(8, 0x9999)), true, nullptr},
      {"destination unreachable", 0x1234, datagram(5, icmp_header(3, 0x1234)), false,
       "Other (3) icmp type received"},
      {"time exceeded", 0, datagram(5, icmp_header(11, 0)), false, "Other (11) icmp type received"},
      {"27 bytes behind a 20-byte header", 0, datagram(5, {8, 0, 0, 0, 0, 0, 0}), false,
       "Too short packet reveiced"},
      {"the header length field is honoured", 0x1234, datagram(6, icmp_header(0, 0x1234)), true,
       "Ping reply from 127.0.0.1"},
      {"31 bytes behind a 24-byte header", 0, datagram(6, {8, 0, 0, 0, 0, 0, 0}), false,
       "Too short packet reveiced"},
      {"a header length field below 5", 0, datagram(4, icmp_header(8, 0)), false,
       "Too short packet reveiced"},
  };
  LoopbackPair pair;
  const int saved = ident;
  for (const Case& c : cases) {
    nvrtest::LogCapture log;
    ident = c.ident_value;
    pair.send(c.packet);
    EXPECT_EQ(c.answer, recv_icmp(pair.in)) << c.what << "\n" << log.dump();
    if (c.log != nullptr)
      EXPECT_TRUE(log.contains(c.log)) << c.what << "\n" << log.dump();
    else
      EXPECT_TRUE(log.lines().empty()) << c.what << "\n" << log.dump();
  }
  ident = saved;

  nvrtest::LogCapture log;
  EXPECT_FALSE(recv_icmp(pair.in)) << "nothing to read";
  EXPECT_FALSE(log.contains("recvfrom")) << "no message when there is nothing to read";
  pair.send({});
  EXPECT_FALSE(recv_icmp(pair.in)) << "an empty datagram";
  EXPECT_TRUE(log.lines().empty()) << log.dump();
  EXPECT_FALSE(recv_icmp(-1));
  EXPECT_TRUE(log.contains("recvfrom"));
}

TEST(Ping, HostNameIsRefusedAtOnce) {
  const int fds = nvrtest::open_fd_count();
  // Neither dotted IPv4 nor an IPv6 literal: a name, a bracketed address
  // with a port, a malformed literal, a zone that names no interface, a
  // zone on IPv4.
  for (const char* address : {"camera-7.lan", "[::1]:80", "::1:80:", "fe80::1%nosuch0", "10.0.0.1%lo"}) {
    nvrtest::LogCapture log;
    long long start = now_ms();
    errno = 0;
    EXPECT_FALSE(ping(address, 5000, nullptr)) << address;
    EXPECT_EQ(EINVAL, errno) << address;
    EXPECT_LT(now_ms() - start, 5000) << address << ": waited for the time-out";
    EXPECT_TRUE(log.contains(std::string("inet_pton for [") + address + "] failed, errno=")) << log.dump();
  }
  {
    // Every link has the link-local range: without a zone or an interface
    // there is no telling where to send.
    nvrtest::LogCapture log;
    errno = 0;
    EXPECT_FALSE(ping("fe80::2", 5000, nullptr));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_TRUE(log.contains("ping fe80::2: a link-local address needs a zone (%eth0) or an interface"))
        << log.dump();
  }
  int sock = 42;
  EXPECT_FALSE(send_icmp_probe("::1", sock, nullptr)) << "the low-level probe is IPv4 only";
  EXPECT_EQ(42, sock);
  EXPECT_FALSE(send_icmp_probe("10.0.0.256", sock, nullptr));
  EXPECT_EQ(42, sock) << "the socket variable stays untouched";
  EXPECT_EQ(fds, nvrtest::open_fd_count());
}

TEST(Ping, NoDescriptorLeftFailsWithoutASocket) {
  NVRTEST_REQUIRE_ROOT();
  nvrtest::run_isolated(CLONE_NEWNET, [] {
    nvrtest::LogCapture log;
    nvrtest::DescriptorsUsedUp used_up;
    int sock = 7;
    EXPECT_FALSE(send_icmp_probe("127.0.0.1", sock, nullptr));
    EXPECT_EQ(-1, sock);
    EXPECT_FALSE(ping("127.0.0.1", 100, nullptr));
    EXPECT_TRUE(log.contains("create icmp socket failed, errno=24")) << log.dump();
  });
}

// ping() logs the making of its socket as send_icmp_probe does: "will
// make_icmp_socket=-1", then "end make_icmp_socket=<socket>", before the
// request leaves.
void expect_socket_lines(const nvrtest::LogCapture& log) {
  const std::vector<nvrtest::LogLine> lines = log.lines();
  auto index_of = [&](const std::string& prefix) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].text.compare(0, prefix.size(), prefix) == 0) return static_cast<int>(i);
    return -1;
  };
  const int will = index_of("will make_icmp_socket=");
  const int end = index_of("end make_icmp_socket=");
  const int sent = index_of("end send ICMP packet");
  ASSERT_GE(will, 0) << log.dump();
  ASSERT_GT(end, will) << log.dump();
  EXPECT_GT(sent, end) << log.dump();
  EXPECT_EQ("will make_icmp_socket=-1", lines[will].text);
  EXPECT_GE(std::atoi(lines[end].text.c_str() + strlen("end make_icmp_socket=")), 0) << lines[end].text;
}

TEST(Ping, LoopbackAnswers) {
  NVRTEST_REQUIRE_ROOT();
  nvrtest::run_isolated(CLONE_NEWNET, [] {
    const int fds = nvrtest::open_fd_count();
    char lo[] = "lo";
    {
      nvrtest::LogCapture log;
      EXPECT_TRUE(ping("127.0.0.1", 1000, nullptr));
      expect_socket_lines(log);
    }
    EXPECT_TRUE(ping("127.0.0.1", 1000, lo));
    {
      nvrtest::LogCapture log;
      EXPECT_TRUE(ping("::1", 1000, nullptr)) << log.dump();
      expect_socket_lines(log);
      EXPECT_TRUE(log.contains("Ping reply from ::1")) << log.dump();
    }
    EXPECT_TRUE(ping("::1", 1000, lo));
    PING_REPLY reply{};
    EXPECT_EQ(1, CPing().Ping1("127.0.0.1", reply, 64, 1, 1));
    EXPECT_EQ(1, CPing().Ping1("::1", reply, 64, 1, 1));
    EXPECT_EQ(fds, nvrtest::open_fd_count());
  });
}

// This namespace holds a0 (10.50.0.1/24, fd00:50::1/64, fe80::1/64); the
// peer namespace holds b0 (10.50.0.2/24, fd00:50::2/64, fe80::2/64) at the
// other end of the pair. The IPv6 addresses skip duplicate detection, so
// they are usable at once, and are the links' only ones.
void link_to_peer(PeerNetns& peer) {
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(sh("ip link add a0 type veth peer name b0"));
  ASSERT_TRUE(sh("ip link set b0 netns " + std::to_string(peer.pid())));
  ASSERT_TRUE(
      sh("ip link set a0 addrgenmode none && ip addr add 10.50.0.1/24 dev a0 && "
         "ip -6 addr add fd00:50::1/64 dev a0 nodad && ip -6 addr add fe80::1/64 dev a0 nodad && "
         "ip link set a0 up"));
  ASSERT_EQ(0, peer.run("ip link set b0 addrgenmode none"));
  ASSERT_EQ(0, peer.run("ip addr add 10.50.0.2/24 dev b0"));
  ASSERT_EQ(0, peer.run("ip -6 addr add fd00:50::2/64 dev b0 nodad"));
  ASSERT_EQ(0, peer.run("ip -6 addr add fe80::2/64 dev b0 nodad"));
  ASSERT_EQ(0, peer.run("ip link set b0 up"));
  ASSERT_TRUE(nvrtest::wait_link_up("a0"));
  ASSERT_TRUE(nvrtest::wait_link_up("b0", peer.enter()));
}

TEST(Ping, EchoAcrossNamespaces) {
  NVRTEST_REQUIRE_ROOT();
  nvrtest::run_isolated(CLONE_NEWNET, [] {
    PeerNetns peer;
    link_to_peer(peer);
    if (testing::Test::HasFatalFailure()) return;
    const int fds = nvrtest::open_fd_count();
    char a0[] = "a0";
    char missing[] = "nosuch0";
    struct Case {
      const char* address;
      char* iface;
      const char* sender;  // as the reply's log line names it
    };
    const Case cases[] = {
        {"10.50.0.2", a0, "10.50.0.2"},        {"fd00:50::2", nullptr, "fd00:50::2"},
        {"fd00:50::2", a0, "fd00:50::2"},      {"[fd00:50::2]", nullptr, "fd00:50::2"},
        {"fe80::2%a0", nullptr, "fe80::2%a0"}, {"FE80::2%a0", nullptr, "fe80::2%a0"},
        {"fe80::2", a0, "fe80::2%a0"},  // the zone from the interface
    };
    for (const Case& c : cases) {
      nvrtest::LogCapture log;
      EXPECT_TRUE(ping(c.address, 3000, c.iface)) << c.address << "\n" << log.dump();
      EXPECT_TRUE(log.contains(std::string("Ping reply from ") + c.sender)) << log.dump();
      EXPECT_TRUE(log.contains("recv_icmp ret=SUCC"));
    }
    const std::string by_index = "fe80::2%" + std::to_string(if_nametoindex("a0"));
    EXPECT_TRUE(ping(by_index.c_str(), 3000, nullptr)) << "the zone as the interface's index";
    {
      nvrtest::LogCapture log;
      errno = 0;
      EXPECT_FALSE(ping("fe80::2%lo", 300, nullptr)) << "the peer is not on lo\n" << log.dump();
      EXPECT_EQ(ETIMEDOUT, errno);
    }
    {
      nvrtest::LogCapture log;
      EXPECT_TRUE(ping("10.50.0.2", 3000, missing)) << "a failed binding does not stop the probe";
      EXPECT_TRUE(log.contains("ping() make_icmp_socket() setsockopt SO_BINDTODEVICE nosuch0 fail"))
          << log.dump();
    }
    PING_REPLY reply{};
    EXPECT_EQ(1, CPing().Ping1("10.50.0.2", reply, 0, 0, 0));
    EXPECT_EQ(1, CPing().Ping1("fe80::2%a0", reply, 0, 0, 0));
    for (const char* address : {"10.50.0.2", "fd00:50::2"}) {
      nvrtest::LogCapture log;
      const int saved = ident;
      ident = 65536 + 7;
      EXPECT_FALSE(ping(address, 1000, nullptr)) << address;
      ident = saved;
      EXPECT_TRUE(log.contains("Alien echo-reply received")) << address << "\n" << log.dump();
      EXPECT_TRUE(log.contains("recv_icmp ret=FAILED"));
    }
    EXPECT_EQ(fds, nvrtest::open_fd_count());
  });
}

TEST(Ping, NobodyBehindTheAddressTimesOut) {
  NVRTEST_REQUIRE_ROOT();
  nvrtest::run_isolated(CLONE_NEWNET, [] {
    PeerNetns peer;
    link_to_peer(peer);
    if (testing::Test::HasFatalFailure()) return;
    const int fds = nvrtest::open_fd_count();
    long long start = now_ms();
    EXPECT_FALSE(ping("10.50.0.77", 300, nullptr));
    long long took = now_ms() - start;
    EXPECT_GE(took, 295);
    EXPECT_LT(took, nvrtest::hang_guard_s(0.3) * 1000);
    EXPECT_EQ(fds, nvrtest::open_fd_count());
  });
}

// The addresses of one family on the link: ours (a0), the peer's (b0), a
// third one the peer also holds, and a dead one that nobody answers (IPv4:
// routed through the peer, which does not hold it; IPv6: the peer holds it
// and, as for every address, ignores echo requests). IPv6 also has the
// peer's link-local address on a0's link (empty for IPv4).
struct Family {
  const char* name;
  int af;
  const char* local;
  const char* peer;
  const char* third;
  const char* dead;
  const char* peer_link_local;
};
const Family kIpv4{"IPv4", AF_INET, "10.50.0.1", "10.50.0.2", "10.50.0.3", "10.50.0.77", ""};
const Family kIpv6{"IPv6", AF_INET6, "fd00:50::1", "fd00:50::2", "fd00:50::3", "fd00:50::77", "fe80::2%a0"};

// `text` of `f`'s family as a socket address.
sockaddr_storage socket_address(const Family& f, const char* text, socklen_t* len) {
  sockaddr_storage a{};
  if (f.af == AF_INET) {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
    a4->sin_family = AF_INET;
    inet_pton(AF_INET, text, &a4->sin_addr);
    *len = sizeof *a4;
  } else {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
    a6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a6->sin6_addr);
    *len = sizeof *a6;
  }
  return a;
}

// Links to the peer (link_to_peer), adds the third and the dead address
// there, makes it ignore echo requests, and starts its body, which says
// "ready". For IPv6 a second pair, a1 to b1, holds the same link-local
// addresses as a0 and b0: the peer is on two links.
void start_armed_peer(PeerNetns& peer, const Family& f) {
  link_to_peer(peer);
  if (testing::Test::HasFatalFailure()) return;
  if (f.af == AF_INET) {
    ASSERT_EQ(0, peer.run("ip addr add 10.50.0.3/24 dev b0"));
    ASSERT_EQ(0, peer.run("sysctl -q -w net.ipv4.icmp_echo_ignore_all=1"));
    ASSERT_TRUE(sh("ip route add 10.50.0.77/32 via 10.50.0.2"));
  } else {
    ASSERT_EQ(0, peer.run("ip -6 addr add fd00:50::3/64 dev b0 nodad"));
    ASSERT_EQ(0, peer.run("ip -6 addr add fd00:50::77/64 dev b0 nodad"));
    ASSERT_EQ(0, peer.run("sysctl -q -w net.ipv6.icmp.echo_ignore_all=1"));
    ASSERT_TRUE(sh("ip link add a1 type veth peer name b1 && ip link set b1 netns " +
                   std::to_string(peer.pid()) +
                   " && ip link set a1 addrgenmode none && ip -6 addr add fe80::1/64 dev a1 nodad && "
                   "ip link set a1 up"));
    ASSERT_EQ(0, peer.run("ip link set b1 addrgenmode none"));
    ASSERT_EQ(0, peer.run("ip -6 addr add fe80::2/64 dev b1 nodad"));
    ASSERT_EQ(0, peer.run("ip link set b1 up"));
    ASSERT_TRUE(nvrtest::wait_link_up("a1"));
    ASSERT_TRUE(nvrtest::wait_link_up("b1", peer.enter()));
  }
  peer.start();
  ASSERT_EQ("ready", peer.hear(5000));
}

// ICMP types in `f`'s family.
uint8_t echo_request(const Family& f) { return f.af == AF_INET ? 8 : 128; }
uint8_t echo_reply(const Family& f) { return f.af == AF_INET ? 0 : 129; }

// The peer's watch on b0: a packet socket, so it also sees requests for
// addresses routed through it.
int watch_b0(const Family& f) {
  const uint16_t protocol = htons(f.af == AF_INET ? ETH_P_IP : ETH_P_IPV6);
  int watch = socket(AF_PACKET, SOCK_DGRAM, protocol);
  if (watch < 0) return -1;
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = protocol;
  ll.sll_ifindex = static_cast<int>(if_nametoindex("b0"));
  timeval tv{10, 0};
  if (bind(watch, reinterpret_cast<sockaddr*>(&ll), sizeof ll) != 0 ||
      setsockopt(watch, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    close(watch);
    return -1;
  }
  return watch;
}

// The next echo request seen on the watch: its ICMP message, its sender and
// the address it went to (an IPv6 link-local one with b0 as its zone).
// False when none comes within the watch's time-out.
bool next_request(int watch, const Family& f, std::vector<uint8_t>* icmp, sockaddr_storage* from,
                  socklen_t* from_len, sockaddr_storage* dest) {
  uint8_t buf[2048];
  for (;;) {
    ssize_t n = recv(watch, buf, sizeof buf, 0);
    if (n < 0) return false;
    // IPv4: the header's own length; IPv6: the fixed 40 bytes (ping sends
    // no extension headers).
    const bool v4 = f.af == AF_INET;
    const ssize_t hl = v4 ? (buf[0] & 0x0f) * 4 : 40;
    const bool icmp_proto = v4 ? buf[9] == IPPROTO_ICMP : buf[6] == IPPROTO_ICMPV6;
    if (n < hl + 8 || !icmp_proto || buf[hl] != echo_request(f)) continue;
    icmp->assign(buf + hl, buf + n);
    *from = socket_address(f, v4 ? "0.0.0.0" : "::", from_len);
    *dest = *from;
    if (v4) {
      memcpy(&reinterpret_cast<sockaddr_in*>(from)->sin_addr, buf + 12, 4);
      memcpy(&reinterpret_cast<sockaddr_in*>(dest)->sin_addr, buf + 16, 4);
      return true;
    }
    for (auto [a, at] : {std::pair{reinterpret_cast<sockaddr_in6*>(from), 8},
                         std::pair{reinterpret_cast<sockaddr_in6*>(dest), 24}}) {
      memcpy(&a->sin6_addr, buf + at, 16);
      if (IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr)) a->sin6_scope_id = if_nametoindex("b0");
    }
    return true;
  }
}

// What a hostile or confused peer does once it sees our echo request.
enum class Attack {
  kEchoRequestBack,    // sends an echo request of its own back, no reply
  kForgedSource,       // replies with our identifier and sequence, but from the third address
  kWrongSequence,      // replies from the address pinged with our identifier, sequence + 1
  kAlienThenReal,      // a reply with another identifier first, then the true reply
  kForgedThenReal,     // the forged-source reply first, then the true reply
  kOtherLink,          // IPv6: the true reply, from the address pinged, but sent out on the other link
  kOtherLinkThenReal,  // the same, then the true reply on the link pinged
  // Blind forgers: they never see the request, and forge echo replies from
  // the dead address over and over until told to stop, guessing what the
  // request carried (20 zero data bytes, as a request without a token has).
  kBlindFirstSequences,   // identifier `ident` (0), sequence numbers 1-64: a process's first pings
  kBlindEverySequence,    // identifier `ident` (0), every sequence number
  kBlindEveryIdentifier,  // every identifier, sequence number 1: finds a datagram socket's identifier
};

bool blind(Attack attack) {
  return attack == Attack::kBlindFirstSequences || attack == Attack::kBlindEverySequence ||
         attack == Attack::kBlindEveryIdentifier;
}

// The blind forger: its replies come from the dead address to ours. IPv4:
// a raw IP socket writes whole datagrams from an address nobody holds.
// IPv6: an ICMPv6 socket bound to the dead address (the kernel fills in the
// checksum, which covers the addresses).
int blind_forger(PeerNetns::Channel& channel, const Family& f, Attack attack) {
  const bool v4 = f.af == AF_INET;
  int s = v4 ? socket(AF_INET, SOCK_RAW, IPPROTO_RAW) : socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
  if (s < 0) return 10;
  socklen_t len = 0;
  const sockaddr_storage to = socket_address(f, f.local, &len);
  if (!v4) {
    const sockaddr_storage dead = socket_address(f, f.dead, &len);
    if (bind(s, reinterpret_cast<const sockaddr*>(&dead), len) != 0) return 11;
  }
  uint8_t packet[20 + 28] = {0x45, 0, 0, sizeof packet, 0, 0, 0, 0, 64, IPPROTO_ICMP};
  inet_pton(AF_INET, f.dead, packet + 12);
  inet_pton(AF_INET, f.local, packet + 16);
  uint8_t* icmp = v4 ? packet + 20 : packet;
  auto forge = [&](uint16_t id, uint16_t seq) {
    memset(icmp, 0, 28);
    icmp[0] = echo_reply(f);
    memcpy(icmp + 4, &id, 2);
    icmp[6] = static_cast<uint8_t>(seq >> 8);
    icmp[7] = static_cast<uint8_t>(seq);
    uint16_t sum = checksum(icmp, 28);
    memcpy(icmp + 2, &sum, 2);
    sendto(s, packet, v4 ? sizeof packet : 28, 0, reinterpret_cast<const sockaddr*>(&to), len);
  };
  channel.say("ready");
  const uint16_t id = static_cast<uint16_t>(ident & 0xffff);
  unsigned rounds = 0;
  while (channel.listen(10) != "stop") {
    if (attack == Attack::kBlindFirstSequences) {
      for (uint16_t seq = 1; seq <= 64; ++seq) forge(id, seq);
    } else {
      for (uint32_t guess = 0; guess <= 0xffff; ++guess)
        attack == Attack::kBlindEverySequence ? forge(id, static_cast<uint16_t>(guess))
                                              : forge(static_cast<uint16_t>(guess), 1);
    }
    ++rounds;
  }
  close(s);
  channel.say(rounds > 0 ? "sent" : "none sent");
  return 0;
}

// The peer ignores echoes itself and answers by hand: it watches b0 and
// answers with a raw ICMP socket (the kernel fills in an ICMPv6 checksum
// whatever the packet holds).
int hostile_responder(PeerNetns::Channel& channel, const Family& f, Attack attack) {
  if (blind(attack)) return blind_forger(channel, f, attack);
  const int protocol = f.af == AF_INET ? static_cast<int>(IPPROTO_ICMP) : static_cast<int>(IPPROTO_ICMPV6);
  int watch = watch_b0(f);
  int raw = socket(f.af, SOCK_RAW, protocol);
  int forged = socket(f.af, SOCK_RAW, protocol);
  if (watch < 0 || raw < 0 || forged < 0) return 10;
  // Each socket bound to its source: with three addresses in one IPv6
  // prefix the kernel's own choice may be any of them.
  socklen_t len = 0;
  const sockaddr_storage other = socket_address(f, f.third, &len);
  if (bind(forged, reinterpret_cast<const sockaddr*>(&other), len) != 0) return 12;
  channel.say("ready");
  std::vector<uint8_t> request;
  sockaddr_storage to{}, pinged{};
  if (!next_request(watch, f, &request, &to, &len, &pinged)) return 13;
  // IPv6 replies leave from the address pinged: with several addresses in
  // one prefix the kernel's own choice of source may be another.
  if (f.af == AF_INET6 && bind(raw, reinterpret_cast<const sockaddr*>(&pinged), len) != 0) return 15;
  auto reply = [&](uint16_t id_delta, uint16_t seq_delta) {
    std::vector<uint8_t> r = request;
    r[0] = echo_reply(f);
    r[2] = r[3] = 0;
    uint16_t id = static_cast<uint16_t>((r[4] << 8 | r[5]) + id_delta);
    uint16_t seq = static_cast<uint16_t>((r[6] << 8 | r[7]) + seq_delta);
    r[4] = static_cast<uint8_t>(id >> 8);
    r[5] = static_cast<uint8_t>(id);
    r[6] = static_cast<uint8_t>(seq >> 8);
    r[7] = static_cast<uint8_t>(seq);
    uint16_t sum = checksum(r.data(), r.size());
    memcpy(&r[2], &sum, 2);
    return r;
  };
  auto send_on = [&](int s, const std::vector<uint8_t>& r) {
    return sendto(s, r.data(), r.size(), 0, reinterpret_cast<const sockaddr*>(&to), len) ==
           static_cast<ssize_t>(r.size());
  };
  bool ok = true;
  switch (attack) {
    case Attack::kEchoRequestBack: {
      std::vector<uint8_t> r = reply(0x1111, 0);
      r[0] = echo_request(f);
      r[2] = r[3] = 0;
      uint16_t sum = checksum(r.data(), r.size());
      memcpy(&r[2], &sum, 2);
      ok = send_on(raw, r);
      break;
    }
    case Attack::kForgedSource:
      ok = send_on(forged, reply(0, 0));
      break;
    case Attack::kWrongSequence:
      ok = send_on(raw, reply(0, 1));
      break;
    case Attack::kAlienThenReal:
      ok = send_on(raw, reply(1, 0));
      usleep(50000);
      ok = ok && send_on(raw, reply(0, 0));
      break;
    case Attack::kForgedThenReal:
      ok = send_on(forged, reply(0, 0));
      usleep(50000);
      ok = ok && send_on(raw, reply(0, 0));
      break;
    case Attack::kOtherLink:
    case Attack::kOtherLinkThenReal: {
      // Out of b1 to our address on a1: the same addresses, the other link.
      int out = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
      sockaddr_in6 from_b1 = *reinterpret_cast<sockaddr_in6*>(&pinged);
      sockaddr_in6 to_a1 = *reinterpret_cast<sockaddr_in6*>(&to);
      from_b1.sin6_scope_id = to_a1.sin6_scope_id = if_nametoindex("b1");
      if (out < 0 || bind(out, reinterpret_cast<sockaddr*>(&from_b1), sizeof from_b1) != 0) return 16;
      const std::vector<uint8_t> r = reply(0, 0);
      ok = sendto(out, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&to_a1), sizeof to_a1) ==
           static_cast<ssize_t>(r.size());
      close(out);
      if (attack == Attack::kOtherLinkThenReal) {
        usleep(50000);
        ok = ok && send_on(raw, reply(0, 0));
      }
      break;
    }
    case Attack::kBlindFirstSequences:
    case Attack::kBlindEverySequence:
    case Attack::kBlindEveryIdentifier:
      break;  // blind_forger's
  }
  if (!ok) return 14;
  channel.say("sent");
  return 0;
}

// Runs `body` in a child process that has dropped to uid and gid 65534, as
// an engineer's unprivileged tool would run; GoogleTest failures in the
// child fail the calling test.
void as_nobody(const std::function<void()>& body) {
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    body();
    fflush(stdout);
    fflush(stderr);
    _exit(testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(3, WEXITSTATUS(status)) << "could not drop privileges";
  EXPECT_EQ(0, WEXITSTATUS(status)) << "the unprivileged child reported failures (see above)";
}

// Which socket ping() gets: root's raw socket, or the datagram socket of an
// unprivileged user whom ping_group_range admits.
enum class Privilege { kRoot, kNobody };

void run_as(Privilege who, const std::function<void()>& body) {
  if (who == Privilege::kRoot) {
    body();
  } else {
    ASSERT_EQ(0, nvrtest::shell("sysctl -q -w net.ipv4.ping_group_range='65534 65534'"));
    as_nobody(body);
  }
}

// Which of ping()'s sockets a case applies to.
enum class Sockets { kBoth, kRawOnly, kDatagramOnly };

TEST(PingStrict, HostileAnswersAreSkipped) {
  NVRTEST_REQUIRE_ROOT();
  enum class Target { kPeer, kDead, kPeerLinkLocal };
  struct Case {
    const char* what;
    Attack attack;
    Target target;
    bool answered;
    Sockets sockets;
    int timeout_ms;
  };
  const Case cases[] = {
      // The datagram socket never sees echo requests, nor replies with an
      // identifier other than its own.
      {"an echo request sent back instead of a reply", Attack::kEchoRequestBack, Target::kPeer, false,
       Sockets::kRawOnly, 700},
      {"a dead address, forged reply with our id and sequence from another address", Attack::kForgedSource,
       Target::kDead, false, Sockets::kBoth, 700},
      {"the pinged address, reply with the wrong sequence", Attack::kWrongSequence, Target::kPeer, false,
       Sockets::kBoth, 700},
      {"a reply with another identifier, then the true one", Attack::kAlienThenReal, Target::kPeer, true,
       Sockets::kRawOnly, 700},
      {"a forged reply from another address, then the true one", Attack::kForgedThenReal, Target::kPeer, true,
       Sockets::kBoth, 700},
      // A link-local address is one per link: the same address on another
      // link is another host.
      {"a link-local address, the true reply on another link", Attack::kOtherLink, Target::kPeerLinkLocal,
       false, Sockets::kBoth, 700},
      {"a link-local address, the true reply on another link, then on its own", Attack::kOtherLinkThenReal,
       Target::kPeerLinkLocal, true, Sockets::kBoth, 700},
      // Blind forgery: the forger never sees the request. The wait is long
      // enough for several of its sweeps.
      {"a dead address, blind replies with ident and the first sequence numbers",
       Attack::kBlindFirstSequences, Target::kDead, false, Sockets::kRawOnly, 1500},
      {"a dead address, blind replies with ident and every sequence number", Attack::kBlindEverySequence,
       Target::kDead, false, Sockets::kRawOnly, 1500},
      {"a dead address, blind replies with every identifier", Attack::kBlindEveryIdentifier, Target::kDead,
       false, Sockets::kDatagramOnly, 1500},
  };
  for (const Family* family : {&kIpv4, &kIpv6}) {
    for (Privilege who : {Privilege::kRoot, Privilege::kNobody}) {
      for (const Case& c : cases) {
        if (c.sockets == (who == Privilege::kRoot ? Sockets::kDatagramOnly : Sockets::kRawOnly)) continue;
        if (c.target == Target::kPeerLinkLocal && *family->peer_link_local == '\0') continue;
        SCOPED_TRACE(std::string(c.what) + ", " + family->name +
                     (who == Privilege::kRoot ? " (raw socket)" : " (datagram socket)"));
        nvrtest::run_isolated(CLONE_NEWNET, [&] {
          const Attack attack = c.attack;
          const Family& f = *family;
          PeerNetns peer([attack, &f](PeerNetns::Channel& ch) { return hostile_responder(ch, f, attack); });
          start_armed_peer(peer, f);
          if (testing::Test::HasFatalFailure()) return;
          const char* target = c.target == Target::kPeer   ? f.peer
                               : c.target == Target::kDead ? f.dead
                                                           : f.peer_link_local;
          const bool expected = c.answered;
          const int timeout_ms = c.timeout_ms;
          run_as(who, [&] {
            nvrtest::LogCapture log;
            long long start = now_ms();
            errno = 0;
            // The true reply comes from a peer process, maybe late on a loaded
            // machine: a wait that ends by the reply gets a long time-out.
            bool answered = ping(target, expected ? 3000 : timeout_ms, nullptr);
            int err = errno;
            EXPECT_EQ(expected, answered) << log.dump();
            if (!expected) {
              EXPECT_EQ(ETIMEDOUT, err);
              EXPECT_GE(now_ms() - start, timeout_ms - 10) << "skipped packets do not end the wait";
            }
          });
          if (blind(attack)) peer.tell("stop");
          EXPECT_EQ("sent", peer.hear(blind(attack) ? 10000 : 3000))
              << (blind(attack) ? "the forger sent its guesses" : "the peer saw our request and answered");
          EXPECT_EQ(0, peer.wait_exit(3000));
        });
      }
    }
  }
}

// Two requests never carry the same sequence number and token, nor
// numbers that follow one another: the peer reads them off the link.
TEST(PingStrict, EachRequestCarriesItsOwnRandomSequenceAndToken) {
  NVRTEST_REQUIRE_ROOT();
  for (const Family* family : {&kIpv4, &kIpv6}) {
    for (Privilege who : {Privilege::kRoot, Privilege::kNobody}) {
      SCOPED_TRACE(std::string(family->name) +
                   (who == Privilege::kRoot ? ", raw socket" : ", datagram socket"));
      nvrtest::run_isolated(CLONE_NEWNET, [&] {
        constexpr int kPings = 4;
        const Family& f = *family;
        PeerNetns peer([&f](PeerNetns::Channel& channel) {
          int watch = watch_b0(f);
          if (watch < 0) return 10;
          channel.say("ready");
          for (int seen = 0; seen < kPings; ++seen) {
            std::vector<uint8_t> request;
            sockaddr_storage from{};
            socklen_t len = 0;
            sockaddr_storage pinged{};
            if (!next_request(watch, f, &request, &from, &len, &pinged)) return 12;
            if (request.size() < 28) return 13;
            char line[64];
            unsigned long long token = 0;
            for (int i = 0; i < 8; ++i) token = token << 8 | request[8 + i];
            snprintf(line, sizeof line, "%u %016llx", static_cast<unsigned>(request[6] << 8 | request[7]),
                     token);
            channel.say(line);
          }
          return 0;
        });
        start_armed_peer(peer, f);
        if (testing::Test::HasFatalFailure()) return;
        run_as(who, [&f] {
          for (int i = 0; i < kPings; ++i) EXPECT_FALSE(ping(f.dead, 50, nullptr));
        });
        std::vector<unsigned> sequences;
        std::vector<std::string> tokens;
        for (int i = 0; i < kPings; ++i) {
          const std::string line = peer.hear(5000);
          const size_t space = line.find(' ');
          ASSERT_TRUE(space != std::string::npos && line.size() == space + 17)
              << "request " << i << ": [" << line << "]";
          sequences.push_back(static_cast<unsigned>(std::stoul(line.substr(0, space))));
          tokens.push_back(line.substr(space + 1));
        }
        bool counting = true;
        for (int i = 1; i < kPings; ++i)
          counting = counting && sequences[i] == ((sequences[i - 1] + 1) & 0xffff);
        EXPECT_FALSE(counting) << "sequence numbers count up from " << sequences[0];
        for (int i = 0; i < kPings; ++i) {
          EXPECT_NE("0000000000000000", tokens[i]) << "request " << i;
          for (int j = 0; j < i; ++j) EXPECT_NE(tokens[j], tokens[i]) << "requests " << j << " and " << i;
        }
      });
    }
  }
}

// A raw socket also hands ping() this host's own traffic: echo requests that
// others send it, and its own request looped back to itself.
TEST(PingStrict, ThisHostsOwnTrafficIsNoAnswer) {
  NVRTEST_REQUIRE_ROOT();
  nvrtest::run_isolated(CLONE_NEWNET, [] {
    // A third party pings us the whole time we wait for a dead address.
    PeerNetns peer([](PeerNetns::Channel& channel) {
      int s = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
      if (s < 0) return 10;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      inet_pton(AF_INET, "10.50.0.1", &to.sin_addr);
      channel.say("ready");
      for (uint16_t seq = 0; seq < 150; ++seq) {
        uint8_t request[28] = {
            8, 0, 0, 0, 0x42, 0x42, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
        uint16_t sum = checksum(request, sizeof request);
        memcpy(request + 2, &sum, 2);
        sendto(s, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        usleep(10000);
      }
      return 0;
    });
    link_to_peer(peer);
    if (testing::Test::HasFatalFailure()) return;
    peer.start();
    ASSERT_EQ("ready", peer.hear(5000));
    {
      nvrtest::LogCapture log;
      EXPECT_FALSE(ping("10.50.0.77", 600, nullptr)) << "pinged by a third party, not answered\n"
                                                     << log.dump();
      EXPECT_TRUE(log.contains("other ICMP packets skipped")) << log.dump();
    }
    // This host ignores echoes: only its own request comes back to the socket.
    ASSERT_TRUE(sh("sysctl -q -w net.ipv4.icmp_echo_ignore_all=1"));
    EXPECT_FALSE(ping("127.0.0.1", 300, nullptr)) << "its own looped-back request";
    ASSERT_TRUE(sh("sysctl -q -w net.ipv4.icmp_echo_ignore_all=0"));
    EXPECT_TRUE(ping("127.0.0.1", 1000, nullptr));
  });
}

// Several pings at once in one process, to one live and one dead address:
// each probe carries its own sequence number, so no ping takes another's
// reply for its own.
TEST(PingStrict, ConcurrentProbesKeepTheirOwnReplies) {
  NVRTEST_REQUIRE_ROOT();
  nvrtest::run_isolated(CLONE_NEWNET, [] {
    PeerNetns peer;
    link_to_peer(peer);
    if (testing::Test::HasFatalFailure()) return;
    // 10.50.0.2 is alive; 10.50.0.77 is routed to it, and the peer has no
    // such address, so nothing ever answers it.
    ASSERT_TRUE(sh("ip route add 10.50.0.77/32 via 10.50.0.2"));
    std::atomic<int> live{0}, dead{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i] {
        if (i % 2 == 0)
          live += ping("10.50.0.2", 2000, nullptr) ? 1 : 0;
        else
          dead += ping("10.50.0.77", 500, nullptr) ? 1 : 0;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(4, live.load());
    EXPECT_EQ(0, dead.load());
  });
}

TEST(PingUnprivileged, AnsweredWhenTheGroupRangeAdmits) {
  NVRTEST_REQUIRE_ROOT();
  nvrtest::run_isolated(CLONE_NEWNET, [] {
    PeerNetns peer;
    link_to_peer(peer);
    if (testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(sh("sysctl -q -w net.ipv4.ping_group_range='65534 65534'"));
    ASSERT_TRUE(sh("ip -6 route add fd00:50::77/128 via fd00:50::2"));
    as_nobody([] {
      ASSERT_LT(socket(AF_INET, SOCK_RAW, IPPROTO_ICMP), 0) << "the child must not have raw sockets";
      ASSERT_LT(socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6), 0);
      nvrtest::LogCapture log;
      char a0[] = "a0";
      EXPECT_TRUE(ping("127.0.0.1", 1000, nullptr)) << log.dump();
      expect_socket_lines(log);
      EXPECT_TRUE(ping("10.50.0.2", 2000, a0)) << log.dump();
      EXPECT_TRUE(log.contains("Ping reply from 10.50.0.2")) << log.dump();
      EXPECT_TRUE(ping("::1", 1000, nullptr)) << log.dump();
      EXPECT_TRUE(ping("fd00:50::2", 2000, nullptr)) << log.dump();
      EXPECT_TRUE(ping("fe80::2%a0", 2000, nullptr)) << log.dump();
      EXPECT_TRUE(log.contains("Ping reply from fe80::2%a0")) << log.dump();
      PING_REPLY reply{};
      EXPECT_EQ(1, CPing().Ping1("10.50.0.2", reply, 0, 0, 0));
      for (const char* dead : {"10.50.0.77", "fd00:50::77"}) {
        errno = 0;
        EXPECT_FALSE(ping(dead, 300, nullptr)) << dead;
        EXPECT_EQ(ETIMEDOUT, errno) << dead;
      }
      EXPECT_FALSE(log.contains("needs CAP_NET_RAW")) << log.dump();
    });
  });
}

TEST(PingUnprivileged, RangeClosedFailsClearlyWithEperm) {
  NVRTEST_REQUIRE_ROOT();
  nvrtest::run_isolated(CLONE_NEWNET, [] {
    ASSERT_TRUE(sh("sysctl -q -w net.ipv4.ping_group_range='1 0'"));
    as_nobody([] {
      const int fds = nvrtest::open_fd_count();
      nvrtest::LogCapture log;
      long long start = now_ms();
      errno = 0;
      EXPECT_FALSE(ping("127.0.0.1", 2000, nullptr));
      EXPECT_EQ(EPERM, errno);
      errno = 0;
      EXPECT_FALSE(ping("::1", 2000, nullptr)) << "the range governs ICMPv6 as well";
      EXPECT_EQ(EPERM, errno);
      EXPECT_LT(now_ms() - start, 2000) << "no wait for the time-out when no socket can be made";
      EXPECT_EQ(2, log.count("needs CAP_NET_RAW or a group in net.ipv4.ping_group_range")) << log.dump();
      PING_REPLY reply{};
      errno = 0;
      EXPECT_EQ(0, CPing().Ping1("127.0.0.1", reply, 0, 0, 0));
      EXPECT_EQ(EPERM, errno);
      EXPECT_EQ(fds, nvrtest::open_fd_count());
    });
  });
}

TEST(Ping, RawPeerDatagramLengths) {
  NVRTEST_REQUIRE_ROOT();
  nvrtest::run_isolated(CLONE_NEWNET, [] {
    // A raw socket of an unassigned protocol hands over the IPv4 header and
    // whatever payload the peer sent, however short.
    const int kProtocol = 253;
    int in = socket(AF_INET, SOCK_RAW, kProtocol);
    int out = socket(AF_INET, SOCK_RAW, kProtocol);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    struct Case {
      size_t payload;
      bool judged;
    };
    for (Case c : {Case{7, false}, Case{8, true}}) {
      nvrtest::LogCapture log;
      uint8_t payload[8] = {8, 0, 0, 0, 0, 0, 0, 0};
      ASSERT_EQ(static_cast<ssize_t>(c.payload),
                sendto(out, payload, c.payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
      ASSERT_TRUE(readable(in));
      EXPECT_EQ(c.judged, recv_icmp(in)) << 20 + c.payload << " bytes";
      EXPECT_EQ(!c.judged, log.contains("Too short packet reveiced")) << log.dump();
    }
    close(in);
    close(out);
  });
}

}  // namespace
