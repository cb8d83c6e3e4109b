// A camera with both families in its own network namespace behind a veth
// pair, for the dual-stack connection tests and the race benchmark. Header
// only and free of GoogleTest. Make it inside a private network namespace
// (and a private mount namespace for the names): it makes interfaces there.
//
// The client end "v6c" holds 10.78.0.1/24, fd00:77::1/64 and fe80::1/64; the
// camera end "v6k" holds 10.78.0.2/24 and 10.78.0.5/24, fd00:77::2..5/64 and
// fe80::2/64. The camera listens on both families at kPort. An nftables rule
// in its namespace drops TCP to fd00:77::2, fd00:77::5 and 10.78.0.5 silently
// (no refusal cuts a wait short) and refuses TCP to fd00:77::4 with a reset.
// The client knows the camera's link addresses already (permanent neighbour
// entries), so every SYN leaves the moment its connect starts. The camera
// watches the SYNs with a packet socket, before the rules act, and reports
// each one with the kernel's time stamp of its arrival, and each accepted
// connection: "syn 6 <ns>", "syn 4 <ns>", "accept 6", "accept 4".
#ifndef NVRKIT_TESTS_SUPPORT_DUAL_STACK_CAMERA_H
#define NVRKIT_TESTS_SUPPORT_DUAL_STACK_CAMERA_H

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace nvrtest {

class DualStackCamera {
 public:
  static constexpr int kPort = 8554;
  /// Names for a private /etc/hosts (write_hosts): IPv6 dropped + IPv4; both
  /// open; IPv6 refused + IPv4; both dropped; IPv6 only; two IPv6 and one
  /// IPv4, all dropped.
  static constexpr const char* kHosts =
      "127.0.0.1 localhost\n"
      "fd00:77::2 cam-drop6.test\n10.78.0.2 cam-drop6.test\n"
      "fd00:77::3 cam-both.test\n10.78.0.2 cam-both.test\n"
      "fd00:77::4 cam-refuse6.test\n10.78.0.2 cam-refuse6.test\n"
      "fd00:77::2 cam-silent.test\n10.78.0.5 cam-silent.test\n"
      "fd00:77::3 cam-six.test\n"
      "fd00:77::2 cam-three.test\nfd00:77::5 cam-three.test\n10.78.0.5 cam-three.test\n";

  DualStackCamera() {
    int ready[2];
    if (pipe(ready) != 0 || pipe(report_) != 0 || pipe(go_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(ready[0]);
      close(report_[0]);
      close(go_[1]);
      if (unshare(CLONE_NEWNET) != 0) _exit(1);
      (void)!write(ready[1], "r", 1);
      char c;
      if (read(go_[0], &c, 1) != 1) _exit(1);
      _exit(serve(report_[1]));
    }
    close(ready[1]);
    close(report_[1]);
    report_[1] = -1;
    close(go_[0]);
    go_[0] = -1;
    char c = 0;
    bool up = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    const std::string pid = std::to_string(pid_);
    const std::string cam = "nsenter -t " + pid + " -n ";
    up = up &&
         run("ip link add v6c address 02:00:00:00:78:01 type veth peer name v6k address 02:00:00:00:78:02") &&
         run("ip link set v6k netns " + pid) && run("ip addr add 10.78.0.1/24 dev v6c") &&
         run("ip -6 addr add fd00:77::1/64 dev v6c nodad") &&
         run("ip -6 addr add fe80::1/64 dev v6c nodad") && run("ip link set v6c up") &&
         run(cam + "ip link set lo up") && run(cam + "ip addr add 10.78.0.2/24 dev v6k") &&
         run(cam + "ip addr add 10.78.0.5/24 dev v6k") &&
         run(cam + "ip -6 addr add fd00:77::2/64 dev v6k nodad") &&
         run(cam + "ip -6 addr add fd00:77::3/64 dev v6k nodad") &&
         run(cam + "ip -6 addr add fd00:77::4/64 dev v6k nodad") &&
         run(cam + "ip -6 addr add fd00:77::5/64 dev v6k nodad") &&
         run(cam + "ip -6 addr add fe80::2/64 dev v6k nodad") && run(cam + "ip link set v6k up");
    for (const char* a :
         {"10.78.0.2", "10.78.0.5", "fd00:77::2", "fd00:77::3", "fd00:77::4", "fd00:77::5", "fe80::2"}) {
      up =
          up && run(std::string("ip neigh replace ") + a + " lladdr 02:00:00:00:78:02 dev v6c nud permanent");
    }
    up =
        up && run(cam + "nft 'add table inet camera'") &&
        run(cam + "nft 'add chain inet camera in { type filter hook input priority 0; }'") &&
        run(cam + "nft 'add rule inet camera in ip6 daddr { fd00:77::2, fd00:77::5 } tcp dport 8554 drop'") &&
        run(cam + "nft 'add rule inet camera in ip daddr 10.78.0.5 tcp dport 8554 drop'") &&
        run(cam + "nft 'add rule inet camera in ip6 daddr fd00:77::4 tcp dport 8554 reject with tcp reset'");
    up = up && link_up("ip") && link_up(cam + "ip");
    up = up && write(go_[1], "g", 1) == 1;
    // The camera says it listens.
    ok_ = up && next(5000) == "listening";
  }
  ~DualStackCamera() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {report_[0], report_[1], go_[0], go_[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  DualStackCamera(const DualStackCamera&) = delete;
  DualStackCamera& operator=(const DualStackCamera&) = delete;

  bool ok() const { return ok_; }
  /// What went wrong while building, for a skip or failure message.
  const std::string& error() const { return error_; }

  /// The next report line, or empty after `timeout_ms` without one.
  std::string next(int timeout_ms) {
    for (;;) {
      size_t nl = buffered_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      struct pollfd p = {report_[0], POLLIN, 0};
      if (poll(&p, 1, timeout_ms) != 1) return std::string();
      char buf[256];
      ssize_t n = read(report_[0], buf, sizeof buf);
      if (n <= 0) return std::string();
      buffered_.append(buf, static_cast<size_t>(n));
    }
  }

  /// Reads every report line already there.
  void drain() {
    while (!next(0).empty()) {
    }
  }

  /// Writes kHosts as /etc/hosts and "hosts: files" as /etc/nsswitch.conf
  /// into `dir`, for the caller to mount over /etc in its mount namespace.
  static void write_hosts(const std::string& dir) {
    std::ofstream(dir + "/hosts") << kHosts;
    std::ofstream(dir + "/nsswitch.conf") << "hosts: files\n";
  }

 private:
  bool run(const std::string& command) {
    std::string quiet = command + " >/dev/null 2>&1";
    if (system(quiet.c_str()) == 0) return true;
    if (error_.empty()) error_ = "failed: " + command;
    return false;
  }
  // Before its carrier is seen a veth drops what is sent.
  bool link_up(const std::string& ip) {
    for (int i = 0; i < 1000; ++i) {
      std::string dev = ip.find("nsenter") == std::string::npos ? "v6c" : "v6k";
      if (run(ip + " -o link show dev " + dev + " | grep -q ' state UP '")) {
        error_.clear();
        return true;
      }
      usleep(5000);
    }
    return false;
  }

  // The camera's side: every SYN to kPort reported with its arrival stamp,
  // every connection accepted and held until the end.
  static int serve(int report) {
    int lfd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int off = 0;
    int one = 1;
    setsockopt(lfd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(kPort);
    any.sin6_addr = in6addr_any;
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || listen(lfd, 64) != 0)
      return 2;
    int pfd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (pfd < 0 || setsockopt(pfd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) != 0) return 3;
    say(report, "listening");
    std::vector<int> held;
    for (;;) {
      struct pollfd p[2] = {{lfd, POLLIN, 0}, {pfd, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) continue;
      // Every SYN that has come before the connection it opened.
      while (read_packet(pfd, report)) {
      }
      if (p[0].revents & POLLIN) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        int c = accept4(lfd, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
        if (c >= 0) {
          held.push_back(c);
          // A benchmark makes thousands: the oldest go.
          if (held.size() > 64) {
            close(held.front());
            held.erase(held.begin());
          }
          const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&from);
          say(report, IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr) ? "accept 4" : "accept 6");
        }
      }
    }
  }

  // Reads one packet if there is one (false when none).
  static bool read_packet(int pfd, int report) {
    unsigned char pkt[256];
    char control[256];
    sockaddr_ll from{};
    iovec iov = {pkt, sizeof pkt};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(pfd, &msg, MSG_DONTWAIT);
    if (n <= 0) return false;
    if (from.sll_pkttype == PACKET_OUTGOING) return true;
    const unsigned char* tcp = nullptr;
    int family = 0;
    if (ntohs(from.sll_protocol) == ETH_P_IPV6 && n >= 60 && pkt[6] == IPPROTO_TCP) {
      tcp = pkt + 40;
      family = 6;
    } else if (ntohs(from.sll_protocol) == ETH_P_IP && n >= 40 && pkt[9] == IPPROTO_TCP) {
      size_t ihl = static_cast<size_t>(pkt[0] & 0x0f) * 4;
      if (static_cast<size_t>(n) < ihl + 20) return true;
      tcp = pkt + ihl;
      family = 4;
    }
    // A SYN without ACK to the camera's port.
    if (tcp == nullptr || (tcp[2] << 8 | tcp[3]) != kPort || (tcp[13] & 0x12) != 0x02) return true;
    long long ns = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts;
        memcpy(&ts, CMSG_DATA(c), sizeof ts);
        ns = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
      }
    }
    say(report, "syn " + std::to_string(family) + " " + std::to_string(ns));
    return true;
  }

  static void say(int fd, const std::string& line) {
    std::string l = line + "\n";
    (void)!write(fd, l.data(), l.size());
  }

  pid_t pid_ = -1;
  int report_[2] = {-1, -1};
  int go_[2] = {-1, -1};
  bool ok_ = false;
  std::string error_;
  std::string buffered_;
};

}  // namespace nvrtest

#endif
