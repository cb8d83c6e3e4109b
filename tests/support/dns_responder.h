// A small counting DNS server over UDP for the name-cache tests and benchmark,
// and the private resolver configuration that points the system resolver at
// it. Header-only and free of GoogleTest. Use only inside private network and
// mount namespaces: it binds 127.0.0.1:53 and mounts over /etc files.
#ifndef NVRKIT_TESTS_SUPPORT_DNS_RESPONDER_H
#define NVRKIT_TESTS_SUPPORT_DNS_RESPONDER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace nvrtest {

/// Answers A queries on 127.0.0.1:53 from `answer_of` (the dotted address
/// for a name; empty: NXDOMAIN), and AAAA queries from `answer6_of` (IPv6
/// text; empty or none: no AAAA record), or never while `silent`. A system
/// look-up asks A and AAAA at once: the counts are of A questions, one per
/// look-up, and `delay_ms` holds the A answers only (the AAAA answer goes at
/// once), so that a look-up takes `delay_ms` on one serving thread. Runs on its own thread until destroyed.
class DnsResponder {
 public:
  using AnswerOf = std::function<std::string(const std::string& name)>;

  explicit DnsResponder(AnswerOf answer_of, AnswerOf answer6_of = nullptr)
      : answer_of_(std::move(answer_of)), answer6_of_(std::move(answer6_of)) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd_ >= 0) close(fd_);
      fd_ = -1;
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~DnsResponder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  bool ok() const { return fd_ >= 0; }
  void set_delay_ms(int ms) { delay_ms_ = ms; }
  void set_silent(bool on) { silent_ = on; }
  /// Drops the first query of each name and type and answers the later ones.
  void set_drop_first(bool on) { drop_first_ = on; }
  /// Look-ups (A questions) received for `name`, and for every name.
  int queries(const std::string& name) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = counts_.find(name);
    return it == counts_.end() ? 0 : it->second;
  }
  int total() const { return total_; }
  /// Answers sent to A questions.
  int answered() const { return answered_; }

 private:
  void serve() {
    unsigned char q[512];
    while (!stop_) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 17) continue;
      // The question: labels from byte 12, then type and class.
      std::string name;
      size_t at = 12;
      while (at < static_cast<size_t>(n) && q[at] != 0) {
        size_t l = q[at];
        if (at + 1 + l >= static_cast<size_t>(n)) break;
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<char*>(q + at + 1), l);
        at += 1 + l;
      }
      size_t qend = at + 5;  // the terminating zero, type, class
      if (qend > static_cast<size_t>(n)) continue;
      uint16_t type = static_cast<uint16_t>(q[at + 1] << 8 | q[at + 2]);
      int seen;
      {
        std::lock_guard<std::mutex> hold(lock_);
        seen = ++typed_[std::to_string(type) + " " + name];
        if (type == 1) ++counts_[name];
      }
      if (type == 1) ++total_;
      if (silent_ || (drop_first_ && seen == 1)) continue;
      if (type == 1 && delay_ms_ > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_.load()));
      std::string ip = answer_of_(name);
      std::string ip6 = answer6_of_ ? answer6_of_(name) : std::string();
      unsigned char r[512];
      memcpy(r, q, qend);
      in_addr a{};
      in6_addr a6{};
      const bool has4 = !ip.empty() && inet_pton(AF_INET, ip.c_str(), &a) == 1;
      const bool has6 = !ip6.empty() && inet_pton(AF_INET6, ip6.c_str(), &a6) == 1;
      const bool found = has4 || has6;
      const bool answer = (type == 1 && has4) || (type == 28 && has6);
      r[2] = 0x81;                 // a response, recursion desired
      r[3] = found ? 0x80 : 0x83;  // recursion available; NXDOMAIN when not found
      r[6] = 0;
      r[7] = answer ? 1 : 0;  // one answer, for an A or AAAA query the name has
      r[8] = r[9] = r[10] = r[11] = 0;
      size_t out = qend;
      if (answer) {
        const unsigned char rdlen = type == 1 ? 4 : 16;
        const unsigned char rr[] = {0xc0, 0x0c, 0,    static_cast<unsigned char>(type), 0, 1, 0, 0, 0,
                                    60,   0,    rdlen};
        memcpy(r + out, rr, sizeof rr);
        out += sizeof rr;
        memcpy(r + out, type == 1 ? static_cast<const void*>(&a) : static_cast<const void*>(&a6), rdlen);
        out += rdlen;
      }
      sendto(fd_, r, out, 0, reinterpret_cast<sockaddr*>(&from), len);
      if (type == 1) ++answered_;
    }
  }

  AnswerOf answer_of_;
  AnswerOf answer6_of_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_{false};
  std::atomic<bool> drop_first_{false};
  std::atomic<int> delay_ms_{0};
  std::atomic<int> total_{0};
  std::atomic<int> answered_{0};
  std::mutex lock_;
  std::map<std::string, int> counts_;
  std::map<std::string, int> typed_;  // questions per "type name"
};

/// Inside a private mount namespace: the system resolver reads /etc/hosts
/// (localhost only), then asks 127.0.0.1 once, waiting `timeout_s` seconds
/// for its answer. The files are written into `dir`.
inline bool use_private_resolver(const std::string& dir, int timeout_s = 1) {
  std::ofstream(dir + "/hosts") << "127.0.0.1 localhost\n";
  std::ofstream(dir + "/nsswitch.conf") << "hosts: files dns\n";
  std::ofstream(dir + "/resolv.conf")
      << "nameserver 127.0.0.1\noptions timeout:" << timeout_s << " attempts:1 ndots:1\n";
  for (const char* f : {"hosts", "nsswitch.conf", "resolv.conf"}) {
    std::string src = dir + "/" + f;
    std::string dst = std::string("/etc/") + f;
    if (mount(src.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  }
  return true;
}

}  // namespace nvrtest

#endif
