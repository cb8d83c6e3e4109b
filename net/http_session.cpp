// THTTPSession: request building with Basic authorisation, first-line
// classification, whole-reply reads and header/payload reads.
#include "nvrkit/http_session.h"

#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/host.h"
#include "net/http_session_auth.h"

namespace {

// Host of the per-channel local endpoint. The session constructors take a
// writable text but never change it.
char kLocalHost[] = "127.0.0.1";
char kDefaultVersion[] = "HTTP/1.1";

char* target_host(char* host, bool via_local) { return via_local ? kLocalHost : host; }
int target_port(int port, int channel, bool via_local) {
  return via_local ? kHttpLocalBasePort + channel : port;
}

const char* or_empty(const char* text) { return text ? text : ""; }

bool starts_with(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Builds request_text from its parts and sends it. `put_form` selects the
// layout with a body after the header lines.
int build_and_send(THTTPSession& s, char* user, char* pass, char* request, char* version, char* headers,
                   char* body, bool put_form) {
  const char* ver = kDefaultVersion;
  if (version) {
    size_t n = std::strlen(version);
    if (n >= 1 && n <= 16) ver = version;
  }
  s.state = kHttpRequestBuilt;

  // The Authorization value: Basic, Digest for a camera known to use it, or
  // none, as the settings and the Digest cache decide.
  std::string authorization;
  if (user) {
    if (!nvrkit::session_auth::first_authorization(&s, user, pass, request, version, headers, body, put_form,
                                                   authorization))
      return kHttpCredentialTooLong;
  } else {
    nvrkit::session_auth::no_credentials(&s);
  }

  std::free(s.request_text);
  s.request_text = nullptr;
  const char* req = or_empty(request);
  const char* hdr = or_empty(headers);
  const char* bod = or_empty(body);
  size_t size = std::strlen(req) + authorization.size() + 84 + std::strlen(hdr) + std::strlen(bod);
  s.request_text = static_cast<char*>(std::malloc(size));
  if (!s.request_text) return kHttpNoMemory;

  int len;
  if (!authorization.empty()) {
    if (put_form)
      len = std::snprintf(s.request_text, size, "%s %s\r\n%sAuthorization: %s\r\n%s", req, ver, hdr,
                          authorization.c_str(), bod);
    else
      len = std::snprintf(s.request_text, size, "%s %s\r\n%sAuthorization: %s\r\n\r\n", req, ver, hdr,
                          authorization.c_str());
  } else {
    if (put_form)
      len = std::snprintf(s.request_text, size, "%s %s\r\n%s\r\n%s", req, ver, hdr, bod);
    else
      len = std::snprintf(s.request_text, size, "%s %s\r\n%s\r\n", req, ver, hdr);
  }
  if (len < 0) return kHttpNoMemory;
  if (!s.SendPacket(reinterpret_cast<unsigned char*>(s.request_text), len)) return kHttpSendFailed;
  return kHttpSent;
}

// Classifies the first reply line of a one-shot request. `line` is
// terminated and zero-filled past its end, so the fixed positions are safe.
int classify_first_line(const char* line, const char* user, int sock) {
  const char* code = line + 9;
  if (code[0] == '2') {
    if (std::strncmp(code, "200", 3) == 0) return kHttpOk;
    if (std::strncmp(code, "204", 3) == 0) return kHttpNoContent;
  }
  if (std::strncmp(code, "401", 3) == 0) {
    log_Console("invalid user=[%s]", or_empty(user));
    return kHttpUnauthorized;
  }
  if (starts_with(line, "Content-Type: video/vgm4")) return kHttpOk;
  if (starts_with(line, "20")) return kHttpOk;
  if (std::strncmp(code, "404", 3) == 0) return kHttpNotFound;
  log_Console("error http reply=[%s](sock=%d)", line, sock);
  return kHttpBadReply;
}

constexpr int kFirstLineSize = 128;
constexpr int kFirstLineReads = 3;
constexpr int kHeaderLineSize = 1024;
constexpr int kMaxHeaderLines = 150;

}  // namespace

THTTPSession::THTTPSession(char* host, int port, int timeout, bool wait, bool skip, char* iface, int channel,
                           bool via_local)
    : TTCPSession(target_host(host, via_local), target_port(port, channel, via_local), true, timeout, wait,
                  iface, channel) {
  init();
  skip_shutdown = skip;
  nvrkit::session_auth::note_target(this, target_host(host, via_local), target_port(port, channel, via_local),
                                    true, timeout, iface, channel);
}

THTTPSession::THTTPSession(char* host, int port, int timeout, char* iface, int channel, bool via_local)
    : TTCPSession(target_host(host, via_local), target_port(port, channel, via_local), false, timeout, false,
                  iface, channel) {
  init();
  nvrkit::session_auth::note_target(this, target_host(host, via_local), target_port(port, channel, via_local),
                                    false, timeout, iface, channel);
}

THTTPSession::THTTPSession(char* host, int port, char* user, char* pass, char* request, bool no_reply,
                           char* version, int timeout, char* extra_headers, char* iface, int channel,
                           bool via_local)
    : TTCPSession(target_host(host, via_local), target_port(port, channel, via_local), true, timeout, true,
                  iface, channel) {
  init();
  nvrkit::session_auth::note_target(this, target_host(host, via_local), target_port(port, channel, via_local),
                                    true, timeout, iface, channel);
  if (sock < 0) return;
  skip_shutdown = false;
  if (send_request(user, pass, request, version, extra_headers) != kHttpSent) return;
  if (no_reply) {
    state = kHttpOk;
    return;
  }
  state = kHttpWaitingReply;

  // One byte beyond the line's room keeps it terminated for the tests below.
  unsigned char line[kFirstLineSize + 1];
  int n = 0;
  for (int attempt = 0; attempt < kFirstLineReads; ++attempt) {
    std::memset(line, 0, sizeof line);
    n = ReadLine(line, kFirstLineSize);
    if (n != 0) break;
    sleep(1);
  }
  if (n <= 0) {
    log_Console("error http reply=null(sock=%d)len=%d", sock, n);
    state = kHttpBadReply;
    return;
  }
  // A 401 that the credentials can answer (a Digest challenge, or Basic not
  // sent unasked) gets one more request; `state` then tells the answer's fate.
  while (user && nvrkit::session_auth::is_unauthorized(reinterpret_cast<char*>(line), n)) {
    int m = nvrkit::session_auth::answer_unauthorized(*this, line, kFirstLineSize);
    if (m == 0) break;
    n = m;
    if (n < 0) {
      log_Console("error http reply=null(sock=%d)len=%d", sock, n);
      state = kHttpBadReply;
      return;
    }
  }
  line[n] = 0;
  state = classify_first_line(reinterpret_cast<char*>(line), user, sock);
}

THTTPSession::~THTTPSession() {
  nvrkit::session_auth::forget(this);
  std::free(request_text);
  request_text = nullptr;
  if (!skip_shutdown && sock > 0) {
    shutdown(sock, SHUT_RDWR);
    usleep(500 * 1000);
  }
}

void THTTPSession::resolveHTTPHeader(unsigned char*, int) {}

void THTTPSession::resolveHTTPPayload(unsigned char*, int) {}

void THTTPSession::init() {
  state = kHttpIdle;
  header_pending = true;
  content_remaining = 0;
  request_text = nullptr;
  skip_shutdown = true;
}

int THTTPSession::send_request(char* user, char* pass, char* request, char* version, char* extra_headers) {
  return build_and_send(*this, user, pass, request, version, extra_headers, nullptr, false);
}

int THTTPSession::send_put_request(char* user, char* pass, char* request, char* version, char* headers,
                                   char* body) {
  log_Console("send_put_request input user=[%s], socket=%d", or_empty(user), sock);
  return build_and_send(*this, user, pass, request, version, headers, body, true);
}

namespace {

// Reads lines up to the end of the connection, a time-out or a line that no
// longer fits; with `extra_line_feed` each line gets one more line feed.
int read_whole_reply(THTTPSession& session, unsigned char* buf, int size, bool extra_line_feed) {
  if (!buf || size <= 0) {
    session.state = kHttpGotNothing;
    return 0;
  }
  int room = size - 1;
  int used = 0;
  for (;;) {
    int n = session.ReadLine(buf + used, room);
    if (n <= 0) break;
    used += n;
    room -= n;
    // The extra line feed goes in only when the terminator still fits after
    // it; a line that exactly fills the room is kept without one.
    if (extra_line_feed && room > 0) {
      buf[used++] = '\n';
      --room;
    }
  }
  buf[used] = 0;
  session.state = used > 0 ? kHttpGotText : kHttpGotNothing;
  return used;
}

}  // namespace

int THTTPSession::recv_result(unsigned char* buf, int size) { return read_whole_reply(*this, buf, size, true); }

int THTTPSession::recv_result_v2(unsigned char* buf, int size) { return read_whole_reply(*this, buf, size, false); }

int THTTPSession::RecvHTTPPayload(unsigned char* buf, int len) {
  if (!header_pending && content_remaining != 0) {
    int n = content_remaining <= len ? content_remaining : len;
    int got = RecvPacket(buf, n, true);
    if (got <= 0) return 0;
    resolveHTTPPayload(buf, got);
    if (got == content_remaining) header_pending = true;
    content_remaining -= got;
    return got;
  }
  // One byte beyond the line's room keeps the length text after
  // "Content-Length: " terminated.
  unsigned char line[kHeaderLineSize + 1];
  for (int i = 0; i < kMaxHeaderLines; ++i) {
    std::memset(line, 0, sizeof line);
    int n = ReadLine(line, kHeaderLineSize);
    if (n <= 0) return 0;
    line[n] = 0;  // only the line's own bytes count
    resolveHTTPHeader(line, n);
    const char* text = reinterpret_cast<const char*>(line);
    if (starts_with(text, "Content-Length: ")) {
      long value = std::strtol(text + 16, nullptr, 10);
      // A negative length announces no payload: kept, it would make every
      // later call ask for a negative count and return 0 for ever.
      content_remaining = value > INT_MAX ? INT_MAX : value < 0 ? 0 : static_cast<int>(value);
    }
    if (line[0] == '\r' && line[1] == '\n') {
      header_pending = false;
      return 0;
    }
  }
  return 0;
}
