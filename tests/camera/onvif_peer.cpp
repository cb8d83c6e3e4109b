#include "camera/onvif_peer.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace onvtest {

namespace {

// The text between the end of the tag that starts with `open` and `close`.
std::string element_text(const std::string& s, const std::string& open, const std::string& close) {
  std::size_t a = s.find(open);
  if (a == std::string::npos) return std::string();
  a = s.find('>', a);
  const std::size_t b = s.find(close, a);
  if (a == std::string::npos || b == std::string::npos) return std::string();
  return s.substr(a + 1, b - a - 1);
}

std::string action_of(const std::string& head, const std::string& body) {
  std::size_t at = head.find("action=\"");
  if (at != std::string::npos) {
    at += 8;
    return head.substr(at, head.find('"', at) - at);
  }
  // No action parameter: the Body's first element's local name.
  std::size_t b = body.find(":Body>");
  if (b == std::string::npos) return std::string();
  b = body.find('<', b);
  const std::size_t e = body.find_first_of(" />", b + 1);
  std::string name = body.substr(b + 1, e - b - 1);
  const std::size_t colon = name.find(':');
  return colon == std::string::npos ? name : name.substr(colon + 1);
}

bool wait_stop(int fd, int ms) {
  // The client's close ends the wait early.
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 0;
}

const char* status_text(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
  }
  return "Status";
}

}  // namespace

OnvifPeer::OnvifPeer(Handler handler) : handler_(std::move(handler)) {
  server_ = std::make_unique<nvrtest::ScriptServer>([this](int fd, const std::string& request) {
    Request r;
    const std::size_t end = request.find("\r\n\r\n");
    r.head = request.substr(0, end);
    r.body = end == std::string::npos ? std::string() : request.substr(end + 4);
    r.action = action_of(r.head, r.body);
    {
      std::lock_guard<std::mutex> g(lock_);
      requests_.push_back(r);
    }
    Reply reply = handler_(r);
    if (reply.hold_ms < 0) {
      while (wait_stop(fd, 200) && !server_stopping_) {
      }
      return;
    }
    if (reply.hold_ms > 0 && !wait_stop(fd, reply.hold_ms)) return;
    const std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + status_text(reply.status) +
                             "\r\nContent-Type: " + reply.content_type + "\r\n" + reply.headers +
                             "Content-Length: " + std::to_string(reply.body.size()) +
                             "\r\nConnection: close\r\n\r\n";
    if (reply.trickle_ms > 0) {
      nvrtest::ScriptServer::send_all(fd, head);
      for (char c : reply.body) {
        if (!wait_stop(fd, reply.trickle_ms) || server_stopping_) return;
        if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
      }
      return;
    }
    nvrtest::ScriptServer::send_all(fd, head + reply.body);
  });
}

OnvifPeer::~OnvifPeer() {
  server_stopping_ = true;
  server_.reset();
}

std::string OnvifPeer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

std::vector<Request> OnvifPeer::requests() const {
  std::lock_guard<std::mutex> g(lock_);
  return requests_;
}

int OnvifPeer::count(const std::string& op) const {
  int n = 0;
  for (const Request& r : requests())
    if (r.action.size() >= op.size() && r.action.compare(r.action.size() - op.size(), op.size(), op) == 0)
      ++n;
  return n;
}

std::string soap(const std::string& body) {
  static const char* const kPrefixes[][2] = {
      {"env", "http://www.w3.org/2003/05/soap-envelope"}, {"tds", "http://www.onvif.org/ver10/device/wsdl"},
      {"trt", "http://www.onvif.org/ver10/media/wsdl"},   {"tr2", "http://www.onvif.org/ver20/media/wsdl"},
      {"tev", "http://www.onvif.org/ver10/events/wsdl"},  {"tt", "http://www.onvif.org/ver10/schema"},
      {"wsnt", "http://docs.oasis-open.org/wsn/b-2"},     {"wsa", "http://www.w3.org/2005/08/addressing"},
      {"wstop", "http://docs.oasis-open.org/wsn/t-1"},    {"tns1", "http://www.onvif.org/ver10/topics"},
      {"ter", "http://www.onvif.org/ver10/error"},
  };
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<env:Envelope";
  for (const auto& p : kPrefixes) out += std::string(" xmlns:") + p[0] + "=\"" + p[1] + "\"";
  return out + "><env:Body>" + body + "</env:Body></env:Envelope>";
}

std::string soap_fault(const std::string& subcode, const std::string& reason) {
  return soap("<env:Fault><env:Code><env:Value>env:Sender</env:Value><env:Subcode><env:Value>" + subcode +
              "</env:Value></env:Subcode></env:Code><env:Reason><env:Text xml:lang=\"en\">" + reason +
              "</env:Text></env:Reason></env:Fault>");
}

std::string check_token(const std::string& body, const std::string& user, const std::string& password,
                        long long camera_offset) {
  const std::string got_user = element_text(body, "<wsse:Username>", "</wsse:Username>");
  const std::string digest = element_text(body, "<wsse:Password", "</wsse:Password>");
  const std::string nonce64 = element_text(body, "<wsse:Nonce", "</wsse:Nonce>");
  const std::string created = element_text(body, "<wsu:Created", "</wsu:Created>");
  if (got_user.empty() || digest.empty() || nonce64.empty() || created.empty()) return "no UsernameToken";
  if (got_user != user) return "unknown user";
  unsigned char nonce[128];
  const int n = EVP_DecodeBlock(nonce, reinterpret_cast<const unsigned char*>(nonce64.data()),
                                static_cast<int>(nonce64.size()));
  if (n < 0) return "nonce is no Base64";
  const std::size_t pad = std::count(nonce64.begin(), nonce64.end(), '=');
  std::string input(reinterpret_cast<const char*>(nonce), static_cast<std::size_t>(n) - pad);
  input += created + password;
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), md);
  unsigned char b64[64];
  EVP_EncodeBlock(b64, md, SHA_DIGEST_LENGTH);
  if (digest != reinterpret_cast<const char*>(b64)) return "wrong digest";
  struct tm tm = {};
  if (strptime(created.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) return "Created unreadable";
  const long long when = static_cast<long long>(timegm(&tm));
  const long long camera_now = static_cast<long long>(time(nullptr)) + camera_offset;
  if (std::llabs(when - camera_now) > 5) return "Created too far from the camera's time";
  return std::string();
}

std::string date_time_body(long long camera_offset) {
  const time_t t = static_cast<time_t>(time(nullptr) + camera_offset);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[600];
  std::snprintf(
      buf, sizeof buf,
      "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:DateTimeType>NTP</tt:DateTimeType>"
      "<tt:DaylightSavings>false</tt:DaylightSavings><tt:TimeZone><tt:TZ>UTC0</tt:TZ></tt:TimeZone>"
      "<tt:UTCDateTime><tt:Time><tt:Hour>%d</tt:Hour><tt:Minute>%d</tt:Minute><tt:Second>%d</tt:Second>"
      "</tt:Time><tt:Date><tt:Year>%d</tt:Year><tt:Month>%d</tt:Month><tt:Day>%d</tt:Day></tt:Date>"
      "</tt:UTCDateTime></tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>",
      tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

}  // namespace onvtest
