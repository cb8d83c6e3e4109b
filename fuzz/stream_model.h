// A model of one TTCPSession's receive side for the harnesses: the bytes the
// peer wrote and nobody has read yet, and the partial line the carry-over
// buffer must hold. predict_line() says what ReadLine must return.
#ifndef NVRKIT_FUZZ_STREAM_MODEL_H
#define NVRKIT_FUZZ_STREAM_MODEL_H

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>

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

}  // namespace fuzzmodel

#endif
