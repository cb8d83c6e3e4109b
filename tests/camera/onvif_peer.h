// An in-test ONVIF camera on a loopback port for the client's tests: each
// request's SOAP action goes to the test's handler, which answers with a
// status and a body (or holds, or trickles). A WS-Security check with the
// camera's own clock is at hand for handlers that want one.
#ifndef NVRKIT_TESTS_CAMERA_ONVIF_PEER_H
#define NVRKIT_TESTS_CAMERA_ONVIF_PEER_H

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/script_server.h"

namespace onvtest {

struct Reply {
  int status = 200;
  std::string body;
  /// Milliseconds to stay silent before answering; -1: never answer (the
  /// connection stays open until the client leaves or the peer stops).
  int hold_ms = 0;
  /// Send the body one byte at a time, this many milliseconds apart.
  int trickle_ms = 0;
  std::string content_type = "application/soap+xml; charset=utf-8";
  std::string headers;  ///< further head lines, each ended by CR LF
};

/// One request as the peer saw it.
struct Request {
  std::string action;  ///< the Content-Type's action parameter, or the Body's first element's local name
  std::string head;
  std::string body;
};

class OnvifPeer {
 public:
  using Handler = std::function<Reply(const Request&)>;
  explicit OnvifPeer(Handler handler);
  ~OnvifPeer();
  OnvifPeer(const OnvifPeer&) = delete;
  OnvifPeer& operator=(const OnvifPeer&) = delete;
  int port() const { return server_->port(); }
  /// "http://127.0.0.1:<port><path>".
  std::string url(const std::string& path = "/onvif/device_service") const;
  std::vector<Request> requests() const;
  /// Requests whose action ends with `op` (e.g. "GetDeviceInformation").
  int count(const std::string& op) const;

 private:
  Handler handler_;
  mutable std::mutex lock_;
  std::vector<Request> requests_;
  std::atomic<bool> server_stopping_{false};
  std::unique_ptr<nvrtest::ScriptServer> server_;
};

/// A SOAP 1.2 envelope around `body`, with the prefixes env, tds, trt, tr2,
/// tev, tt, wsnt, wsa, wstop, tns1 and ter declared on it.
std::string soap(const std::string& body);
/// A SOAP fault with the code env:Sender, `subcode` (a qualified name in
/// one of those prefixes) and `reason` (sent as it is: the caller escapes).
std::string soap_fault(const std::string& subcode, const std::string& reason);

/// Checks the request's UsernameToken as a camera whose clock is
/// `camera_offset` seconds ahead of ours would: the digest over its nonce,
/// Created and `password` computed here with OpenSSL, and Created within
/// 5 s of the camera's time. Empty when it passes, else why not.
std::string check_token(const std::string& request_body, const std::string& user, const std::string& password,
                        long long camera_offset);

/// A GetSystemDateAndTimeResponse body for our UTC plus `camera_offset`.
std::string date_time_body(long long camera_offset);

}  // namespace onvtest

#endif
