// REST requests: one HTTP/1.1 exchange per call over its own TCP session,
// and the JSON reply's err_no / err_str.
#include "nvrkit/rest.h"

#include <arpa/inet.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/host.h"
#include "nvrkit/tcp_session.h"

namespace {

char kDefaultHost[] = "127.0.0.1";
const char kSendName[] = "generic_send_RESTful_req";
const char kParseName[] = "generic_parse_json_result";

constexpr int kAreaSize = 1024;
constexpr int kChunk = kAreaSize - 1;
constexpr int kMaxHeaderLines = 100;
constexpr int kDefaultTimeout = 5;
// How much of the queued reply one look takes in.
constexpr int kPeekSize = 8192;

// The value after "Content-Length: " (position 16): leading blanks skipped,
// digits up to the first other character, held in 32 bits.
int content_length_at(const char* line) {
  if (std::strlen(line) <= 16) return 0;
  const char* p = line + 16;
  while (*p == ' ' || *p == '\t') ++p;
  long long value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(value);
}

// Receives exactly `count` bytes into `buf` unless the peer closes or a wait
// fails first. Returns the bytes received and sets `failed` when fewer than
// `count` arrived, so the caller still has what came before the failure.
int recv_chunk(TTCPSession& session, unsigned char* buf, int count, bool& failed) {
  int have = 0;
  failed = false;
  while (have < count) {
    int n = session.RecvPacket(buf + have, count - have, false);
    if (n <= 0) {
      failed = true;
      break;
    }
    have += n;
  }
  return have;
}

// Looks at one header line (terminated): takes a Content-Length value and
// tells whether the line ends the head.
bool header_line(const char* text, int* content_length) {
  if (strncasecmp(text, "Content-Length", 14) == 0) *content_length = content_length_at(text);
  return text[0] == '\n' || text[0] == '\r';
}

struct HeadScan {
  int head_len;
  int content_length;
};

// Splits `n` queued bytes into header lines as ReadLine(buffer, 1023) would
// deliver them, up to the line that ends the head or the 100th line. False
// when the queue does not hold that much or a line would not fit a read.
bool scan_head(const unsigned char* data, int n, HeadScan* out) {
  char line[kAreaSize];
  int pos = 0;
  out->content_length = 0;
  for (int i = 0; i < kMaxHeaderLines; ++i) {
    const void* lf = std::memchr(data + pos, '\n', static_cast<size_t>(n - pos));
    if (!lf) return false;
    int len = static_cast<int>(static_cast<const unsigned char*>(lf) - (data + pos)) + 1;
    if (len > kChunk) return false;
    std::memcpy(line, data + pos, static_cast<size_t>(len));
    line[len] = 0;
    pos += len;
    if (header_line(line, &out->content_length)) break;
  }
  out->head_len = pos;
  return true;
}

// Appends a body held in memory as the receive loop would: in chunks of at
// most 1023 bytes, each cut at its first NUL byte.
void append_chunks(std::string& reply, const unsigned char* data, int len) {
  for (int at = 0; at < len; at += kChunk) {
    int count = len - at < kChunk ? len - at : kChunk;
    const char* chunk = reinterpret_cast<const char*>(data + at);
    reply.append(chunk, strnlen(chunk, static_cast<size_t>(count)));
  }
}

void report_local_address(TTCPSession& session, const char* host, char* local_ip);

}  // namespace

int generic_send_RESTful_req(char* method_and_target, std::string& body, std::string& reply, int port,
                             int timeout, char* host, char* local_ip) {
  char* host_text = host ? host : kDefaultHost;
  int wait = timeout == 0 ? kDefaultTimeout : timeout;

  // The head block is formatted before connecting: a block that does not fit
  // its area is refused without touching the network.
  char area[kAreaSize];
  std::memset(area, 0, sizeof area);
  int block;
  if (!body.empty())
    block = std::snprintf(area, sizeof area,
                          " HTTP/1.1\r\nHost: %s:%d\r\nUser-Agent: NVR\r\nAccept: */*\r\n"
                          "Content-Length: %d\r\n\r\n",
                          host_text, port, static_cast<int>(body.size()));
  else
    block =
        std::snprintf(area, sizeof area, " HTTP/1.1\r\nHost: %s:%d\r\nUser-Agent: NVR\r\nAccept: */*\r\n\r\n",
                      host_text, port);
  if (block < 0 || block >= kAreaSize) {
    log_Debug("%s(%d) request head too long ipaddr=[%s] port=%d", kSendName, 33, host_text, port);
    return kRestHeadTooLong;
  }
  std::string head(method_and_target);
  head.append(area, static_cast<size_t>(block));

  TTCPSession session(host_text, port, true, wait, true, nullptr, -1);
  if (session.sock < 0) {
    log_Debug("%s(%d) tcp connection failed ipaddr=[%s] port=%d", kSendName, 40, host_text, port);
    return kRestConnectFailed;
  }
  session.SendPacket(reinterpret_cast<unsigned char*>(&head[0]), static_cast<int>(head.size()));
  if (session.sock < 0) {
    log_Debug("%s(%d) tcp send failed ipaddr=[%s] port=%d", kSendName, 46, host_text, port);
    return kRestSendFailed;
  }
  if (!body.empty())
    session.SendPacket(reinterpret_cast<unsigned char*>(&body[0]), static_cast<int>(body.size()));

  unsigned char line[kAreaSize];
  std::memset(line, 0, sizeof line);
  int n = session.ReadLine(line, kChunk);
  if (n <= 0) {
    log_Debug("%s(%d) read len=%d", kSendName, 62, n);
    return kRestNoStatus;
  }
  // ReadLine promises only the line's own bytes; the rest of the buffer is
  // not ours to read.
  line[n] = 0;
  if (std::memcmp(line + 9, "200", 3) != 0) {
    log_Debug("%s(%d) reply=[%s]", kSendName, 81, reinterpret_cast<char*>(line));
    return kRestBadStatus;
  }

  // Usually the whole rest of the reply has arrived with the status line:
  // then the head (and the body, when it is there too) is taken from one
  // look at the socket's queue. The lines, their limits and where the head
  // ends are exactly those of the line-by-line reads below, which run
  // whenever the queue does not hold the complete head.
  unsigned char queued[kPeekSize];
  ssize_t peeked = recv(session.sock, queued, sizeof queued, MSG_PEEK | MSG_DONTWAIT);
  HeadScan scan;
  if (peeked > 0 && scan_head(queued, static_cast<int>(peeked), &scan)) {
    bool body_queued = scan.content_length > 0 && scan.content_length <= peeked - scan.head_len;
    int take = scan.head_len + (body_queued ? scan.content_length : 0);
    if (session.RecvPacket(queued, take, true) != take) {
      reply.clear();
      log_Debug("%s(%d) RecvPacket fail", kSendName, 93);
      return kRestBodyFailed;
    }
    if (body_queued) {
      reply.clear();
      append_chunks(reply, queued + scan.head_len, scan.content_length);
      report_local_address(session, host, local_ip);
      return kRestOk;
    }
  } else {
    scan.content_length = 0;
    for (int i = 0; i < kMaxHeaderLines; ++i) {
      std::memset(line, 0, sizeof line);
      // A read that delivered no whole line counts as an empty buffer, even
      // when it saved a partial line for later.
      int got = session.ReadLine(line, kChunk);
      line[got > 0 ? got : 0] = 0;
      if (header_line(reinterpret_cast<const char*>(line), &scan.content_length)) break;
    }
  }

  reply.clear();
  int remaining = scan.content_length;
  while (remaining > 0) {
    int count = remaining < kChunk ? remaining : kChunk;
    bool failed;
    int got = recv_chunk(session, line, count, failed);
    line[got] = 0;
    reply.append(reinterpret_cast<char*>(line));
    if (failed) {
      log_Debug("%s(%d) RecvPacket fail", kSendName, 93);
      return kRestBodyFailed;
    }
    remaining -= got;
  }

  report_local_address(session, host, local_ip);
  return kRestOk;
}

namespace {

void report_local_address(TTCPSession& session, const char* host, char* local_ip) {
  if (host && local_ip) {
    sockaddr_in local;
    socklen_t len = sizeof local;
    std::memset(&local, 0, sizeof local);
    if (getsockname(session.sock, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      char text[32];
      std::memset(text, 0, sizeof text);
      inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
      std::memcpy(local_ip, text, std::strlen(text) + 1);
    } else {
      std::memcpy(local_ip, "N/A", 4);
    }
  }
}

}  // namespace

int generic_parse_json_result(std::string& reply, json_object** root, int* err_no, std::string& err_str) {
  *root = nullptr;
  json_object* doc = json_tokener_parse(reply.c_str());
  // Older json-c versions returned small negative error codes as pointers.
  if (!doc || reinterpret_cast<uintptr_t>(doc) >= static_cast<uintptr_t>(-4000)) {
    log_Debug("%s(%d) parse json content fail, %s", kParseName, 129, reply.c_str());
    return kRestNotJson;
  }
  *root = doc;
  *err_no = kRestNoErrNo;
  if (json_object* text = json_object_object_get(doc, "err_str")) {
    const char* s = json_object_get_string(text);
    err_str = s ? s : "";
  }
  if (json_object* number = json_object_object_get(doc, "err_no")) {
    const char* s = json_object_get_string(number);
    *err_no = s ? static_cast<int>(std::strtol(s, nullptr, 10)) : 0;
  }
  return kRestOk;
}
