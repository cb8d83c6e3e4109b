// Many TCP sessions over local stream socket pairs, for the wait-set tests and
// benchmarks. Header-only and free of GoogleTest.
#ifndef NVRKIT_TESTS_SUPPORT_SESSION_PAIRS_H
#define NVRKIT_TESTS_SUPPORT_SESSION_PAIRS_H

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "nvrkit/tcp_session.h"

namespace nvrtest {

/// `n` sessions, each holding one end of a local stream socket pair (as an
/// accepted local session would). The other end is the session's peer: a
/// descriptor the test writes to, or, with `ends_are_sessions`, the session
/// next to it (0 with 1, 2 with 3, ...), which halves the descriptors a
/// large set needs. Making fewer than `n` stops early: size() tells. The
/// destructor closes every descriptor.
class SessionPairs {
 public:
  explicit SessionPairs(int n, bool ends_are_sessions = false) {
    for (int i = 0; i < n; i += ends_are_sessions ? 2 : 1) {
      int sv[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) break;
      push(sv[0], sv[1]);
      if (ends_are_sessions && i + 1 < n)
        push(sv[1], sv[0]);
      else
        own_.push_back(sv[1]);
    }
  }
  ~SessionPairs() {
    for (int fd : own_) close(fd);
  }
  SessionPairs(const SessionPairs&) = delete;
  SessionPairs& operator=(const SessionPairs&) = delete;

  int size() const { return static_cast<int>(sessions_.size()); }
  TTCPSession* session(int i) { return sessions_[static_cast<size_t>(i)].get(); }
  int peer(int i) const { return peers_[static_cast<size_t>(i)]; }
  /// Makes session `i` readable: one byte from its peer.
  bool poke(int i) { return send(peer(i), "x", 1, MSG_NOSIGNAL) == 1; }
  /// Reads (without waiting) what session `i` holds; the count read.
  int drain(int i) {
    char buf[256];
    int total = 0;
    for (ssize_t n; (n = recv(session(i)->sock, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
      total += static_cast<int>(n);
    return total;
  }

 private:
  void push(int mine, int peer) {
    auto s = std::make_unique<TTCPSession>();
    s->sock = mine;
    s->is_local = true;
    sessions_.push_back(std::move(s));
    peers_.push_back(peer);
  }
  std::vector<std::unique_ptr<TTCPSession>> sessions_;  // each closes its own end
  std::vector<int> peers_;
  std::vector<int> own_;  // peer ends that are no session
};

}  // namespace nvrtest

#endif
