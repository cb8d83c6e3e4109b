// An HTTP session that records what RecvHTTPPayload hands to its hooks, as a
// recorder's subclass would see it. Header-only and free of GoogleTest, so
// fuzz harnesses can use it too.
#ifndef NVRKIT_TESTS_SUPPORT_RECORDING_SESSION_H
#define NVRKIT_TESTS_SUPPORT_RECORDING_SESSION_H

#include <string>
#include <utility>
#include <vector>

#include "nvrkit/http_session.h"

namespace nvrtest {

/// Takes any THTTPSession constructor's arguments. `headers` holds each head
/// line given to resolveHTTPHeader (line end included, as passed), `payload`
/// the body bytes given to resolveHTTPPayload in order, `chunks` the length
/// of each of those calls.
class RecordingSession : public THTTPSession {
 public:
  template <typename... Args>
  explicit RecordingSession(Args&&... args) : THTTPSession(std::forward<Args>(args)...) {}
  void resolveHTTPHeader(unsigned char* line, int len) override {
    headers.emplace_back(reinterpret_cast<char*>(line), static_cast<size_t>(len));
  }
  void resolveHTTPPayload(unsigned char* data, int len) override {
    payload.append(reinterpret_cast<char*>(data), static_cast<size_t>(len));
    chunks.push_back(len);
  }
  std::vector<std::string> headers;
  std::string payload;
  std::vector<int> chunks;
};

}  // namespace nvrtest

#endif
