#include "net/address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/name_cache.h"
#include "net/tcp_internal.h"
#include "nvrkit/address.h"
#include "nvrkit/resolve.h"

namespace nvrkit::net {

void Address::set_port(int port) {
  const auto p = htons(static_cast<uint16_t>(port & 0xffff));
  if (family() == AF_INET) reinterpret_cast<struct sockaddr_in*>(&ss)->sin_port = p;
  if (family() == AF_INET6) reinterpret_cast<struct sockaddr_in6*>(&ss)->sin6_port = p;
}

int Address::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const struct sockaddr_in*>(&ss)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const struct sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

bool address_from(const struct sockaddr* sa, socklen_t len, Address* out) {
  if (sa == nullptr) return false;
  socklen_t need = sa->sa_family == AF_INET    ? sizeof(struct sockaddr_in)
                   : sa->sa_family == AF_INET6 ? sizeof(struct sockaddr_in6)
                                               : 0;
  if (need == 0 || len < need) return false;
  *out = Address();
  memcpy(&out->ss, sa, need);
  out->len = need;
  return true;
}

bool is_ipv6_form(const char* host) {
  return host != nullptr && (host[0] == '[' || strchr(host, ':') != nullptr);
}

namespace {

// A zone names an interface that exists, or is a decimal index (RFC 4007
// allows both; an index need not be an interface of this host's namespace
// when the caller only prints it, so any 32-bit value is kept).
bool zone_index(const std::string& zone, uint32_t* index) {
  if (zone.empty()) return false;
  bool digits = true;
  for (char c : zone) digits = digits && isdigit(static_cast<unsigned char>(c));
  if (digits) {
    if (zone.size() > 10) return false;
    unsigned long long v = strtoull(zone.c_str(), nullptr, 10);
    if (v > 0xffffffffULL) return false;
    *index = static_cast<uint32_t>(v);
    return true;
  }
  if (zone.size() >= IFNAMSIZ) return false;
  unsigned int i = if_nametoindex(zone.c_str());
  if (i == 0) return false;
  *index = i;
  return true;
}

bool parse_ipv6(const std::string& text, int port, Address* out) {
  std::string addr = text;
  std::string zone;
  size_t pct = text.find('%');
  if (pct != std::string::npos) {
    addr = text.substr(0, pct);
    zone = text.substr(pct + 1);
    if (zone.empty()) return false;
  }
  struct sockaddr_in6 sin6;
  memset(&sin6, 0, sizeof(sin6));
  sin6.sin6_family = AF_INET6;
  if (addr.size() >= INET6_ADDRSTRLEN || inet_pton(AF_INET6, addr.c_str(), &sin6.sin6_addr) != 1)
    return false;
  if (!zone.empty() && !zone_index(zone, &sin6.sin6_scope_id)) return false;
  sin6.sin6_port = htons(static_cast<uint16_t>(port & 0xffff));
  *out = Address();
  memcpy(&out->ss, &sin6, sizeof(sin6));
  out->len = sizeof(sin6);
  return true;
}

bool parse_port(const std::string& text, int* port) {
  if (text.empty() || text.size() > 5) return false;
  int v = 0;
  for (char c : text) {
    if (!isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return false;
  *port = v;
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 3986's unreserved characters, which a zone may hold unencoded.
bool is_unreserved(char c) {
  return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

// The zone of a URL literal, percent-decoded; false for a character a zone
// may not hold or a bad escape.
bool decode_zone(const std::string& text, std::string* zone) {
  zone->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return false;
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      char d = static_cast<char>(hi * 16 + lo);
      if (d == '\0' || d == '%' || d == '/') return false;
      *zone += d;
      i += 2;
    } else if (is_unreserved(c)) {
      *zone += c;
    } else {
      return false;
    }
  }
  return !zone->empty();
}

bool is_name_char(char c) {
  return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

bool all_name_chars(const char* text, size_t len) {
  for (size_t i = 0; i < len; ++i)
    if (!is_name_char(text[i])) return false;
  return true;
}

}  // namespace

// Host text reaches requests and log lines from callers and from the network
// (discovered XAddrs, service addresses): a CR or LF in it would end the
// Host line and start a header of the sender's choosing, so only the host
// grammar gets through. The length is the caller's, never strlen: a NUL
// inside a length-delimited host is refused, not taken as its end.
bool is_host_text(const char* text, size_t len) {
  if (text == nullptr || len == 0) return false;
  std::string host(text, len);
  if (host.front() == '[') {
    if (len < 3 || host.back() != ']') return false;
    host = host.substr(1, len - 2);
  } else if (host.find(':') == std::string::npos) {
    // Dotted IPv4 as the sessions take it (empty labels between its dots
    // included: ".10.0.0.1."), and names.
    if (host.find('\0') == std::string::npos && is_dotted_ipv4(host.c_str())) return true;
    return len <= 253 && host.front() != '.' && host.front() != '-' && all_name_chars(text, len);
  }
  // An IPv6 literal: the address as inet_pton takes it, then a zone of
  // interface-name characters.
  const size_t pct = host.find('%');
  const std::string addr = host.substr(0, pct);
  struct in6_addr probe;
  if (addr.empty() || addr.size() >= INET6_ADDRSTRLEN || addr.find('\0') != std::string::npos ||
      inet_pton(AF_INET6, addr.c_str(), &probe) != 1)
    return false;
  if (pct == std::string::npos) return true;
  const size_t zone = host.size() - pct - 1;
  return zone > 0 && zone < IFNAMSIZ && all_name_chars(host.data() + pct + 1, zone);
}

bool parse_literal(const char* host, int port, Address* out) {
  if (host == nullptr || host[0] == '\0' || !is_host_text(host, strlen(host))) return false;
  std::string text = host;
  if (text.front() == '[') {
    if (text.size() < 3 || text.back() != ']') return false;
    return parse_ipv6(text.substr(1, text.size() - 2), port, out);
  }
  if (text.find(':') != std::string::npos) return parse_ipv6(text, port, out);
  if (!is_dotted_ipv4(host)) return false;
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof(sin));
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port & 0xffff));
  sin.sin_addr.s_addr = inet_addr(host);
  *out = Address();
  memcpy(&out->ss, &sin, sizeof(sin));
  out->len = sizeof(sin);
  return true;
}

bool split_host_port(const std::string& text, std::string* host, int* port) {
  *port = -1;
  if (text.empty()) return false;
  if (text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos || close < 2) return false;
    if (!is_host_text(text.data(), close + 1)) return false;
    *host = text.substr(1, close - 1);
    std::string rest = text.substr(close + 1);
    if (rest.empty()) return true;
    return rest[0] == ':' && parse_port(rest.substr(1), port);
  }
  size_t colon = text.find(':');
  if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos) {
    *host = text;  // a bare IPv6 literal: every ':' belongs to it
    return is_host_text(*host);
  }
  *host = text.substr(0, colon);
  if (!is_host_text(*host)) return false;
  if (colon == std::string::npos) return true;
  return parse_port(text.substr(colon + 1), port);
}

bool parse_url(const char* url, UrlParts* out) {
  if (url == nullptr) return false;
  std::string text = url;
  size_t sep = text.find("://");
  if (sep == std::string::npos || sep == 0) return false;
  UrlParts parts;
  for (size_t i = 0; i < sep; ++i) {
    char c = text[i];
    bool ok = isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
    parts.scheme += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  size_t start = sep + 3;
  size_t end = text.find_first_of("/?#", start);
  std::string authority = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  parts.path = end == std::string::npos ? "/" : text.substr(end);
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return false;

  std::string port_text;
  bool has_port = false;
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    std::string literal = authority.substr(1, close - 1);
    std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      has_port = true;
      port_text = rest.substr(1);
    }
    std::string addr = literal;
    std::string zone;
    size_t pct = literal.find('%');
    if (pct != std::string::npos) {
      addr = literal.substr(0, pct);
      std::string encoded = literal.substr(pct + 1);
      // "%25" introduces the zone; a '%' without two hex digits after it
      // is a hand-written zone start.
      if (encoded.size() >= 2 && hex_value(encoded[0]) >= 0 && hex_value(encoded[1]) >= 0) {
        if (encoded.compare(0, 2, "25") != 0) return false;
        encoded = encoded.substr(2);
      }
      if (!decode_zone(encoded, &zone)) return false;
    }
    struct in6_addr probe;
    if (addr.size() >= INET6_ADDRSTRLEN || inet_pton(AF_INET6, addr.c_str(), &probe) != 1) return false;
    parts.host = zone.empty() ? addr : addr + "%" + zone;
    if (!is_host_text(parts.host)) return false;  // a decoded zone holds only interface-name characters
    parts.bracketed = true;
  } else {
    size_t colon = authority.find(':');
    parts.host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
    if (!is_host_text(parts.host)) return false;
  }
  if (has_port && !port_text.empty() && !parse_port(port_text, &parts.port)) return false;
  *out = parts;
  return true;
}

std::string address_text(const Address& a, unsigned flags) {
  char buf[INET6_ADDRSTRLEN + IFNAMSIZ + 16];
  if (a.family() == AF_INET) {
    const auto* sin = reinterpret_cast<const struct sockaddr_in*>(&a.ss);
    if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof(buf)) == nullptr) return std::string();
    std::string text = buf;
    if (flags & kTextPort) text += ":" + std::to_string(ntohs(sin->sin_port));
    return text;
  }
  if (a.family() != AF_INET6) return std::string();
  const auto* sin6 = reinterpret_cast<const struct sockaddr_in6*>(&a.ss);
  if (inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof(buf)) == nullptr) return std::string();
  std::string text = buf;
  if ((flags & kTextZone) && sin6->sin6_scope_id != 0) {
    char name[IF_NAMESIZE];
    if (if_indextoname(sin6->sin6_scope_id, name) != nullptr)
      text += std::string("%") + name;
    else
      text += "%" + std::to_string(sin6->sin6_scope_id);
  }
  if (flags & (kTextBrackets | kTextPort)) text = "[" + text + "]";
  if (flags & kTextPort) text += ":" + std::to_string(ntohs(sin6->sin6_port));
  return text;
}

std::vector<Address> host_addresses(const char* host, int port) {
  std::vector<Address> list;
  if (host == nullptr || host[0] == '\0') return list;
  Address one;
  if (parse_literal(host, port, &one)) {
    list.push_back(one);
    return list;
  }
  // A literal that does not parse (an unknown zone, a typo) is not a name,
  // nor is anything that is_domain_name refuses.
  if (is_ipv6_form(host) || !is_host_text(host, strlen(host)) || !is_domain_name(const_cast<char*>(host)))
    return list;
  NameAnswer a = name_lookup(host);
  for (int i = 0; a.have && i < a.count; ++i) {
    Address addr;
    if (!address_from(&a.addrs[i].sa, sizeof(a.addrs[i]), &addr)) continue;
    addr.set_port(port);
    list.push_back(addr);
  }
  return list;
}

}  // namespace nvrkit::net

int nvrkit_resolve_all(const char* host, struct sockaddr_storage* out, int max) {
  if (host == nullptr || out == nullptr || max < 1) return -1;
  std::vector<nvrkit::net::Address> list = nvrkit::net::host_addresses(host, 0);
  int n = 0;
  for (const nvrkit::net::Address& a : list) {
    if (n == max || n == kNvrResolveAllMax) break;
    memset(&out[n], 0, sizeof(out[n]));
    memcpy(&out[n], &a.ss, a.len);
    ++n;
  }
  return n;
}

bool nvrkit_is_host_text(const char* text, size_t len) { return nvrkit::net::is_host_text(text, len); }

bool nvrkit_address_text(const struct sockaddr* addr, socklen_t len, char* out, int size, bool with_port) {
  if (out != nullptr && size > 0) out[0] = '\0';
  nvrkit::net::Address a;
  if (out == nullptr || size <= 0 || !nvrkit::net::address_from(addr, len, &a)) return false;
  std::string text =
      nvrkit::net::address_text(a, nvrkit::net::kTextZone | (with_port ? nvrkit::net::kTextPort : 0u));
  if (text.empty() || text.size() >= static_cast<size_t>(size)) return false;
  memcpy(out, text.c_str(), text.size() + 1);
  return true;
}
