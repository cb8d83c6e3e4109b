// Line and value parsing, the validity tests, host-name classification and
// the dotted-address check behind TTCPSession::set_address, over random text.
// Each result is compared with a direct model of the documented rules.
#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "nvrkit/address.h"
#include "nvrkit/cstring.h"
#include "nvrkit/resolve.h"
#include "nvrkit/tcp_session.h"
#include "nvrkit/text_parse.h"

namespace {

std::vector<std::string> labels_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t dot = text.find('.', start);
    if (dot == std::string::npos) dot = text.size();
    if (dot > start) out.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
  return out;
}

bool model_domain_name(const std::string& full) {
  std::string text = full.substr(0, 1023);
  bool alpha = false;
  std::vector<std::string> labels = labels_of(text);
  for (const std::string& l : labels) {
    if (l.find("--") != std::string::npos || l.front() == '-' || l.back() == '-') return false;
    for (char c : l) alpha = alpha || isalpha(static_cast<unsigned char>(c));
  }
  return !labels.empty() && alpha;
}

bool model_dotted(const std::string& text) {
  if (text.size() > 15) return false;
  std::vector<std::string> labels = labels_of(text);
  if (labels.size() != 4) return false;
  for (const std::string& l : labels) {
    int value = 0;
    for (char c : l) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
      if (value > 255) return false;
    }
    if (value == 0 && l != "0") return false;
  }
  return true;
}

bool all_digits(const std::string& t) {
  for (char c : t)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string strip_blanks(const std::string& v) {
  size_t a = v.find_first_not_of(' ');
  if (a == std::string::npos) return "";
  size_t b = v.find_last_not_of(' ');
  return v.substr(a, b - a + 1);
}

std::string upper(std::string s) {
  for (char& c : s)
    if (islower(static_cast<unsigned char>(c))) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // Texts never hold a NUL: these functions take C strings.
  auto text = [&](size_t max) {
    std::string s = in.ConsumeRandomLengthString(max);
    return s.substr(0, s.find('\0'));
  };

  // ReadLine over a buffer: every line taken out, then the remainder dropped.
  {
    std::string model = text(512);
    CString buf(model.c_str());
    CString line;
    for (;;) {
      size_t at = model.find("\r\n");
      int got = ReadLine(buf, line);
      if (at == std::string::npos) {
        CHECK(got == 0 && buf.GetLength() == 0 && line.GetLength() == 0);
        break;
      }
      CHECK(got == 1);
      CHECK(line.strText == model.substr(0, at));
      model = model.substr(at + 2);
      CHECK(buf.strText == model);
    }
  }

  // GetLineValue with a name that sometimes matches the line's own.
  {
    std::string line = text(128);
    std::string name = in.ConsumeBool() ? line.substr(0, line.find(':')) : text(16);
    if (in.ConsumeBool()) {
      for (char& c : name)
        if (isalpha(static_cast<unsigned char>(c))) c = static_cast<char>(c ^ 0x20);
    }
    CString value("stale");
    CString l(line.c_str()), n(name.c_str());
    int got = GetLineValue(l, n, value);
    size_t colon = line.find(':');
    bool match = colon != std::string::npos && upper(line.substr(0, colon)) == upper(name);
    CHECK(got == (match ? 1 : 0));
    CHECK(value.strText == (match ? strip_blanks(line.substr(colon + 1)) : std::string()));
    CHECK(l.strText == line && n.strText == name);
  }

  // IsNatural, IsNumeric and IsValidIPAddr on one text.
  {
    std::string t = text(24);
    CString c(t.c_str());
    CHECK(IsNatural(c) == (all_digits(t) ? 1 : 0));
    std::string no_points;
    int points = 0;
    for (char ch : t) {
      if (ch == '.')
        ++points;
      else
        no_points += ch;
    }
    bool numeric = !t.empty() && all_digits(no_points) && points < 2;
    CHECK(IsNumeric(c) == (numeric ? 1 : 0));
    CHECK(c.strText == t);
    CHECK(IsValidIPAddr(t.c_str()) == (inet_addr(t.c_str()) != INADDR_NONE ? 1 : 0));
  }

  // Host text classification and the address a session takes from it. Only
  // texts that are not host names go to set_address, so nothing is resolved.
  {
    std::string host = in.ConsumeBool() ? text(24) : text(1100);
    std::vector<char> writable(host.begin(), host.end());
    writable.push_back('\0');
    bool domain = is_domain_name(writable.data());
    CHECK(domain == model_domain_name(host));
    CHECK(std::string(writable.data()) == host);
    if (!domain && !host.empty()) {
      TTCPSession s;
      s.set_address(writable.data(), 8080, nullptr, 0);
      if (model_dotted(host)) {
        CHECK(s.sock >= 0);
        CHECK(std::string(s.ip_text) == host);
        CHECK(s.remote_addr.sin_addr.s_addr == inet_addr(host.c_str()));
        CHECK(s.remote_addr.sin_port == htons(8080));
      } else if (host.find(':') != std::string::npos) {
        // An IPv6 literal (bare, bracketed or with a zone) is a peer of the
        // IPv6 side table: remote_addr holds no IPv4 address. A plain
        // literal is always taken.
        in6_addr plain;
        if (inet_pton(AF_INET6, host.c_str(), &plain) == 1) CHECK(s.sock >= 0);
        if (s.sock >= 0) {
          sockaddr_storage peer{};
          socklen_t len = sizeof peer;
          CHECK(nvrkit_tcp_peer_address(&s, &peer, &len) && peer.ss_family == AF_INET6);
          CHECK(s.get_ip_address() == 0 && s.remote_addr.sin_family == AF_INET6);
        } else {
          CHECK(s.ip_text[0] == '\0');
        }
      } else {
        CHECK(s.sock == -1 && s.ip_text[0] == '\0');
      }
    }
  }
  return 0;
}
