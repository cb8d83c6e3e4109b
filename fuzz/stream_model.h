// A model of one TTCPSession's receive side for the harnesses: the bytes the
// peer wrote and nobody has read yet, and the partial line the carry-over
// buffer must hold. predict_line() says what ReadLine must return.
#ifndef NVRKIT_FUZZ_STREAM_MODEL_H
#define NVRKIT_FUZZ_STREAM_MODEL_H

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "check.h"
#include "nvrkit/tcp_session.h"

namespace fuzzmodel {

struct Stream {
  std::deque<unsigned char> pending;  // written by the peer, not yet read
  std::string saved;                  // what the carry-over buffer must hold
  bool closed = false;                // the peer shut its side down
  bool polling = true;
};

// What ReadLine(len) must do. `wait` is set when a waiting session would
// have to wait for bytes that never come (the harness then skips the call).
struct LineOutcome {
  int result;
  std::string line;       // the bytes in the caller's buffer (result > 0) or saved (0)
  size_t consumed = 0;    // bytes the call takes from the stream
  bool restored = false;  // the carry-over was moved into the buffer
  bool wait = false;
};

inline LineOutcome predict_line(const Stream& st, int len, bool null_buf) {
  LineOutcome out{kReadLineError, ""};
  if (len < 0 || null_buf) return out;
  if (len == 0) return {kReadLineNoLine, ""};
  std::string buf;
  if (!st.saved.empty()) {
    if (st.saved.size() >= static_cast<size_t>(len)) return out;
    buf = st.saved;
    out.restored = true;
  }
  size_t i = 0;
  for (;;) {
    if (i == st.pending.size()) {
      if (!st.closed && !st.polling) {
        out.wait = true;
        return out;
      }
      break;  // store what was read
    }
    unsigned char b = st.pending[i++];
    buf += static_cast<char>(b);
    if (b == '\n') {
      out.result = static_cast<int>(buf.size());
      break;
    }
    if (buf.size() == static_cast<size_t>(len)) break;
  }
  out.line = buf;
  out.consumed = i;
  if (out.result < 0) out.result = buf.size() > MAX_TMP_BUF_SIZE - 1 ? kReadLineError : kReadLineNoLine;
  return out;
}

// Applies an outcome to the model after the real call.
inline void apply_line(Stream& st, const LineOutcome& o) {
  st.pending.erase(st.pending.begin(), st.pending.begin() + static_cast<long>(o.consumed));
  if (o.restored) st.saved.clear();
  if (o.result == kReadLineNoLine && (o.consumed > 0 || o.restored || !o.line.empty())) st.saved = o.line;
  if (o.result == kReadLineError && (o.consumed > 0 || o.restored)) st.saved.clear();
}

// The carry-over buffer of `s` holds exactly what the model says.
inline void check_saved(const TTCPSession& s, const Stream& st) {
  CHECK(s.tmp_buf_len == static_cast<int>(st.saved.size()));
  if (!st.saved.empty()) CHECK(std::string(s.tmp_buf, st.saved.size()) == st.saved);
}

// A buffer length for a read: around the interesting edges (negative, zero,
// the carry-over's 4,096 bytes) or anything up to `largest`.
inline int pick_len(FuzzedDataProvider& in, int largest) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return in.ConsumeIntegralInRange<int>(-1, 8);
    case 1:
      return in.ConsumeIntegralInRange<int>(1, 300);
    case 2:
      return in.ConsumeIntegralInRange<int>(4090, 4100);
    default:
      return in.ConsumeIntegralInRange<int>(1, largest);
  }
}

// One ReadLine of a random size, checked against the model.
inline void step_read_line(TTCPSession& s, Stream& st, FuzzedDataProvider& in, int largest) {
  const int sock = s.sock;
  int len = pick_len(in, largest);
  bool null_buf = len > 0 && in.ConsumeIntegralInRange<int>(0, 15) == 0;
  LineOutcome want = predict_line(st, len, null_buf);
  if (want.wait) return;  // would only wait out the time-out
  // Exactly `len` bytes on the heap, so a write past them is caught.
  std::vector<unsigned char>* heap =
      len > 0 ? new std::vector<unsigned char>(static_cast<size_t>(len)) : nullptr;
  unsigned char* buf = null_buf || heap == nullptr ? nullptr : heap->data();
  unsigned char dummy;
  int got = s.ReadLine(len == 0 ? &dummy : buf, len);
  CHECK(got == want.result);
  if (got > 0) CHECK(memcmp(buf, want.line.data(), want.line.size()) == 0);
  apply_line(st, want);
  check_saved(s, st);
  CHECK(s.sock == sock);
  delete heap;
}

// One RecvPacket of a random size, whole or not, checked against the model.
inline void step_recv_packet(TTCPSession& s, Stream& st, FuzzedDataProvider& in, int largest) {
  int len = pick_len(in, largest);
  bool all = in.ConsumeBool();
  bool null_buf = len > 0 && in.ConsumeIntegralInRange<int>(0, 15) == 0;
  size_t avail = st.pending.size();
  if (!st.polling && !st.closed && (avail == 0 || (all && avail < static_cast<size_t>(len)))) return;
  std::vector<unsigned char> buf(len > 0 ? static_cast<size_t>(len) : 1);
  int got = s.RecvPacket(null_buf ? nullptr : buf.data(), len, all);
  if (len < 0 || null_buf) {
    CHECK(got == -1);
  } else if (len == 0) {
    CHECK(got == 0);
  } else if (!st.polling && all && avail < static_cast<size_t>(len)) {
    // The peer closed before the count was complete: 0, the bytes are gone.
    CHECK(got == 0);
    st.pending.clear();
  } else if (avail == 0) {
    CHECK(got == 0);
  } else {
    size_t most = std::min(avail, static_cast<size_t>(len));
    CHECK(got >= 1 && static_cast<size_t>(got) <= most);
    if (!st.polling && all) CHECK(got == len);
    CHECK(std::equal(buf.begin(), buf.begin() + got, st.pending.begin()));
    st.pending.erase(st.pending.begin(), st.pending.begin() + got);
  }
  check_saved(s, st);
}

}  // namespace fuzzmodel

#endif
