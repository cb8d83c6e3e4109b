// The wait set: an epoll instance over the sessions' descriptors, plus what
// epoll cannot see: sessions whose descriptor is gone and TLS sessions that
// hold decrypted bytes their socket no longer shows.
#include "nvrkit/wait_set.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "net/stream.h"
#include "nvrkit/tcp_session.h"

namespace {

constexpr unsigned kInterestBits = kNvrWaitReadable | kNvrWaitWritable;
// The epoll tag of the wake-up descriptor; session tags hold a slot index
// below 2^32 - 1 in their low half.
constexpr uint64_t kWakeTag = UINT64_MAX;
// Sessions not handed back that each wait looks at for a closed descriptor
// or held TLS bytes: a session closed behind the set's back is found within
// size() / kSweepPerWait waits, at a cost that stays small beside the wait.
constexpr size_t kSweepPerWait = 16;
// Events asked of epoll at least, whatever the caller's capacity.
constexpr int kEpollBatchMin = 64;

int64_t monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uint32_t epoll_bits(unsigned interest) {
  uint32_t bits = EPOLLRDHUP;
  if ((interest & kNvrWaitReadable) != 0) bits |= EPOLLIN;
  if ((interest & kNvrWaitWritable) != 0) bits |= EPOLLOUT;
  return bits;
}

}  // namespace

struct NvrWaitSetState {
  struct Entry {
    TTCPSession* session = nullptr;
    int fd = -1;  // the descriptor registered (or -1: none)
    dev_t dev = 0;
    ino_t ino = 0;
    unsigned interest = 0;
    uint32_t gen = 0;  // changes whenever the slot is given to another session
    bool live = false;
    bool queued = false;  // in `ready`
    unsigned seen = 0;    // what epoll reported in round `seen_in`
    uint64_t seen_in = 0;
  };
  struct Queued {
    uint32_t slot;
    uint32_t gen;
  };

  int epfd = -1;
  int wakefd = -1;
  mutable std::mutex lock;
  std::vector<Entry> entries;
  std::vector<uint32_t> free_slots;
  std::unordered_map<TTCPSession*, uint32_t> index;
  // Sessions known to be ready, oldest first: each wait hands back from the
  // front, so a session left out for want of room comes first next time.
  std::deque<Queued> ready;
  // Slots handed back by the last wait: what the caller did with them (a
  // read that closed the socket or left TLS bytes held) is looked at first.
  std::vector<Queued> handed;
  size_t sweep = 0;
  uint64_t round = 0;
  std::vector<epoll_event> buffer;  // used by the waiting thread only
  std::atomic<bool> waiting{false};

  static uint64_t tag(uint32_t slot, uint32_t gen) { return (static_cast<uint64_t>(gen) << 32) | slot; }

  static bool closed(const Entry& e) { return e.session->sock < 0 || e.session->sock != e.fd; }

  // What the set knows of `e` without epoll: kNvrWaitClosed, held TLS bytes
  // as kNvrWaitReadable, or 0.
  static unsigned extra_events(const Entry& e) {
    if (closed(e)) return kNvrWaitClosed;
    if ((e.interest & kNvrWaitReadable) == 0) return 0;
    int fd = e.fd;
    return nvrkit::net::Stream::make(&fd).pending() ? unsigned{kNvrWaitReadable} : 0u;
  }

  static unsigned from_epoll(const Entry& e, uint32_t bits) {
    unsigned events = 0;
    if ((bits & (EPOLLIN | EPOLLRDHUP)) != 0) events |= kNvrWaitReadable;
    if ((bits & EPOLLOUT) != 0) events |= kNvrWaitWritable;
    if ((bits & (EPOLLERR | EPOLLHUP)) != 0) events |= kNvrWaitError;
    if ((bits & EPOLLHUP) != 0 && (e.interest & kNvrWaitReadable) != 0) events |= kNvrWaitReadable;
    return events;
  }

  // Everything `e` is ready for now, for a session epoll did not report in
  // this round (it was queued earlier, or found without epoll).
  static unsigned current_events(const Entry& e) {
    if (closed(e)) return kNvrWaitClosed;
    unsigned events = extra_events(e);
    pollfd p = {e.fd, static_cast<short>(epoll_bits(e.interest)), 0};
    if (poll(&p, 1, 0) == 1) events |= from_epoll(e, static_cast<uint32_t>(p.revents));
    return events;
  }

  // Drops the epoll registration of `e`'s descriptor while that number
  // still names the socket registered: a number closed and reused by
  // another socket is not ours to touch (closing the socket ended its
  // registration already).
  void unregister(Entry& e) {
    if (e.fd < 0) return;
    struct stat st;
    if (fstat(e.fd, &st) == 0 && st.st_dev == e.dev && st.st_ino == e.ino)
      epoll_ctl(epfd, EPOLL_CTL_DEL, e.fd, nullptr);
    e.fd = -1;
  }

  // Registers `e`'s session's current descriptor, if it has one.
  bool register_fd(Entry& e, uint32_t slot) {
    e.fd = -1;
    int fd = e.session->sock;
    if (fd < 0) return true;
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    epoll_event ev = {};
    ev.events = epoll_bits(e.interest);
    ev.data.u64 = tag(slot, e.gen);
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    e.fd = fd;
    e.dev = st.st_dev;
    e.ino = st.st_ino;
    return true;
  }

  void enqueue(uint32_t slot) {
    Entry& e = entries[slot];
    if (e.queued) return;
    e.queued = true;
    ready.push_back({slot, e.gen});
  }

  // Queues `slot` when it is ready without epoll; true when it was queued now.
  bool note_extra(uint32_t slot) {
    Entry& e = entries[slot];
    if (!e.live || e.queued || extra_events(e) == 0) return false;
    enqueue(slot);
    return true;
  }

  // The slot of `session` (the lock held); false with errno ENOENT when it
  // is not in the set.
  bool find(TTCPSession* session, uint32_t* slot) const {
    auto it = index.find(session);
    if (it == index.end()) {
      errno = ENOENT;
      return false;
    }
    *slot = it->second;
    return true;
  }

  int wait_once(NvrWaitEvent* out, int capacity, int left_ms, bool* woken);

  void signal() {
    uint64_t one = 1;
    (void)!write(wakefd, &one, sizeof one);
  }
};

NvrWaitSet::NvrWaitSet() : state_(new NvrWaitSetState) {
  state_->epfd = epoll_create1(EPOLL_CLOEXEC);
  state_->wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state_->epfd >= 0 && state_->wakefd >= 0) {
    epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    if (epoll_ctl(state_->epfd, EPOLL_CTL_ADD, state_->wakefd, &ev) == 0) return;
  }
  if (state_->epfd >= 0) close(state_->epfd);
  if (state_->wakefd >= 0) close(state_->wakefd);
  state_->epfd = -1;
  state_->wakefd = -1;
}

NvrWaitSet::~NvrWaitSet() {
  if (state_->epfd >= 0) close(state_->epfd);
  if (state_->wakefd >= 0) close(state_->wakefd);
  delete state_;
}

bool NvrWaitSet::ok() const { return state_->epfd >= 0; }

bool NvrWaitSet::add(TTCPSession* session, unsigned interest) {
  NvrWaitSetState& s = *state_;
  if (s.epfd < 0 || session == nullptr || (interest & ~kInterestBits) != 0) {
    errno = EINVAL;
    return false;
  }
  std::lock_guard<std::mutex> hold(s.lock);
  if (s.index.count(session) != 0) {
    errno = EEXIST;
    return false;
  }
  uint32_t slot;
  if (!s.free_slots.empty()) {
    slot = s.free_slots.back();
    s.free_slots.pop_back();
  } else {
    slot = static_cast<uint32_t>(s.entries.size());
    s.entries.emplace_back();
  }
  NvrWaitSetState::Entry& e = s.entries[slot];
  uint32_t gen = e.gen + 1;
  e = NvrWaitSetState::Entry();
  e.gen = gen;
  e.session = session;
  e.interest = interest;
  if (!s.register_fd(e, slot)) {
    int err = errno;
    s.free_slots.push_back(slot);
    errno = err;
    return false;
  }
  e.live = true;
  s.index.emplace(session, slot);
  if (s.note_extra(slot)) s.signal();
  return true;
}

bool NvrWaitSet::change(TTCPSession* session, unsigned interest) {
  NvrWaitSetState& s = *state_;
  if ((interest & ~kInterestBits) != 0) {
    errno = EINVAL;
    return false;
  }
  std::lock_guard<std::mutex> hold(s.lock);
  uint32_t slot;
  if (!s.find(session, &slot)) return false;
  NvrWaitSetState::Entry& e = s.entries[slot];
  e.interest = interest;
  bool same = e.fd >= 0 && session->sock == e.fd;
  if (same) {
    epoll_event ev = {};
    ev.events = epoll_bits(interest);
    ev.data.u64 = NvrWaitSetState::tag(slot, e.gen);
    same = epoll_ctl(s.epfd, EPOLL_CTL_MOD, e.fd, &ev) == 0;
  }
  if (!same) {
    s.unregister(e);
    // A descriptor epoll refuses leaves the session reported closed.
    if (!s.register_fd(e, slot)) e.fd = -1;
  }
  if (s.note_extra(slot)) s.signal();
  return true;
}

bool NvrWaitSet::remove(TTCPSession* session) {
  NvrWaitSetState& s = *state_;
  std::lock_guard<std::mutex> hold(s.lock);
  uint32_t slot;
  if (!s.find(session, &slot)) return false;
  s.index.erase(session);
  NvrWaitSetState::Entry& e = s.entries[slot];
  s.unregister(e);
  // The queues hold the old generation: what they hold of it is skipped.
  e.live = false;
  e.session = nullptr;
  ++e.gen;
  s.free_slots.push_back(slot);
  return true;
}

int NvrWaitSet::size() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return static_cast<int>(state_->index.size());
}

void NvrWaitSet::wake() {
  if (state_->wakefd >= 0) state_->signal();
}

// One epoll wait of at most `left_ms` and the hand-out after it (the
// waiting thread only): the count handed back, -1 with errno on failure.
// `*woken` is set when wake() ended the wait.
int NvrWaitSetState::wait_once(NvrWaitEvent* out, int capacity, int left_ms, bool* woken) {
  NvrWaitSetState& s = *this;
  bool have_ready = false;
  {
    std::lock_guard<std::mutex> hold(s.lock);
    ++s.round;
    for (const NvrWaitSetState::Queued& q : s.handed) {
      if (q.slot < s.entries.size() && s.entries[q.slot].gen == q.gen) s.note_extra(q.slot);
    }
    s.handed.clear();
    size_t n = s.entries.size();
    for (size_t i = 0; i < kSweepPerWait && i < n; ++i) {
      s.sweep = (s.sweep + 1) % n;
      s.note_extra(static_cast<uint32_t>(s.sweep));
    }
    have_ready = !s.ready.empty();
  }

  // Asking epoll for more than fit lets the queue learn of every ready
  // session, so those found without epoll cannot jump ahead of ones epoll
  // has not yet reported.
  const int batch = std::max(capacity, kEpollBatchMin);
  if (s.buffer.size() < static_cast<size_t>(batch)) s.buffer.resize(static_cast<size_t>(batch));
  // Sessions already known ready are not kept waiting for others. An
  // interrupted wait counts as one that found nothing (the caller waits on
  // for what is left of its time-out).
  int got = epoll_wait(s.epfd, s.buffer.data(), batch, have_ready ? 0 : left_ms);
  if (got < 0 && errno != EINTR) return -1;
  if (got < 0) got = 0;

  int n = 0;
  {
    std::lock_guard<std::mutex> hold(s.lock);
    const uint64_t round = s.round;
    for (int i = 0; i < got; ++i) {
      const epoll_event& ev = s.buffer[static_cast<size_t>(i)];
      if (ev.data.u64 == kWakeTag) {
        uint64_t count;
        (void)!read(s.wakefd, &count, sizeof count);
        *woken = true;
        continue;
      }
      uint32_t slot = static_cast<uint32_t>(ev.data.u64 & 0xffffffffu);
      uint32_t gen = static_cast<uint32_t>(ev.data.u64 >> 32);
      if (slot >= s.entries.size()) continue;
      NvrWaitSetState::Entry& e = s.entries[slot];
      if (!e.live || e.gen != gen) continue;  // removed while the wait ran
      e.seen = NvrWaitSetState::from_epoll(e, ev.events);
      e.seen_in = round;
      s.enqueue(slot);
    }
    // From the front: those left out last time first. Any that an add or
    // change on another thread queued while the epoll wait ran are there too.
    while (n < capacity && !s.ready.empty()) {
      NvrWaitSetState::Queued q = s.ready.front();
      s.ready.pop_front();
      if (q.slot >= s.entries.size()) continue;
      NvrWaitSetState::Entry& e = s.entries[q.slot];
      if (!e.live || e.gen != q.gen) continue;
      e.queued = false;
      unsigned events;
      if (NvrWaitSetState::closed(e))
        events = kNvrWaitClosed;
      else if (e.seen_in == round)
        events = e.seen | NvrWaitSetState::extra_events(e);
      else
        events = NvrWaitSetState::current_events(e);
      if (events == 0) continue;
      out[n++] = {e.session, events};
      s.handed.push_back(q);
    }
  }
  return n;
}

int NvrWaitSet::wait(NvrWaitEvent* out, int capacity, int timeout_ms) {
  NvrWaitSetState& s = *state_;
  if (s.epfd < 0 || out == nullptr || capacity < 1 || timeout_ms < 0) {
    errno = EINVAL;
    return -1;
  }
  if (s.waiting.exchange(true)) {
    errno = EBUSY;
    return -1;
  }
  timeout_ms = std::min(timeout_ms, static_cast<int>(kNvrWaitLongestMs));
  const int64_t until = monotonic_ms() + timeout_ms;
  int n;
  for (int left = timeout_ms;; left = static_cast<int>(std::max<int64_t>(0, until - monotonic_ms()))) {
    bool woken = false;
    n = s.wait_once(out, capacity, left, &woken);
    // What epoll reported may all have been removed meanwhile: nothing to
    // hand back is no reason to return before the time-out.
    if (n != 0 || woken || left == 0 || monotonic_ms() >= until) break;
  }
  int err = errno;
  s.waiting.store(false);
  errno = err;
  return n;
}
