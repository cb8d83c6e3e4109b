#include "common.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <hostutil.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>

#include "nvrkit/address.h"

namespace nvrctl {

Globals& globals() {
  static Globals g;
  return g;
}

std::string printable(const std::string& text, bool keep_tab_lf) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c < 0x20 || c == 0x7F) && !(keep_tab_lf && (c == '\t' || c == '\n'))) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out;
}

namespace {

// Writes `line` with one write(2): lines from the library's threads never
// interleave.
void write_line(int fd, const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = write(fd, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

// A debug log file named by HOSTUTIL_DEBUG_LOG (not "-" or "off"): the
// engineer asked for it, so it gets the debug lines with or without -v.
int debug_file() {
  static const int fd = [] {
    const char* where = std::getenv("HOSTUTIL_DEBUG_LOG");
    if (where == nullptr || *where == '\0' || std::string(where) == "-" || std::string(where) == "off")
      return -1;
    return open(where, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }();
  return fd;
}

// The library's last TLS line ("tls: PEER: CAUSE: detail"), kept for the
// error message of a TLS failure, which is shown without -v too.
std::mutex tls_line_lock;
std::string tls_line;

void log_sink(int which, const char* message, void*) {
  std::string text = message;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  text = printable(text);
  if (text.compare(0, 5, "tls: ") == 0) {
    std::lock_guard<std::mutex> hold(tls_line_lock);
    tls_line = text;
  }
  if (which == HOSTUTIL_LOG_DEBUG && debug_file() >= 0)
    write_line(debug_file(), "nvrctl debug: " + text + "\n");
  if (!globals().verbose || globals().quiet) return;
  // HOSTUTIL_DEBUG_LOG=off (or a file) keeps the debug lines off the
  // terminal under -v too.
  const char* where = std::getenv("HOSTUTIL_DEBUG_LOG");
  if (which == HOSTUTIL_LOG_DEBUG && where != nullptr && *where != '\0' && std::string(where) != "-") return;
  write_line(STDERR_FILENO,
             std::string("nvrkit") + (which == HOSTUTIL_LOG_DEBUG ? " debug: " : ": ") + text + "\n");
}

}  // namespace

void install_log_sink() { hostutil_set_log_sink(log_sink, nullptr); }

std::string take_tls_log_line() {
  std::lock_guard<std::mutex> hold(tls_line_lock);
  std::string line;
  line.swap(tls_line);
  return line;
}

std::string ms_text(double ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", ms);
  return buf;
}

void note(const std::string& message) {
  if (!globals().quiet) std::cerr << "nvrctl: " << message << "\n";
}

namespace {

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// A host name (letters, digits, '-', '.', '_') or a dotted IPv4 address.
bool good_host_name(const std::string& h) { return nvrkit_is_host_text(h.data(), h.size()); }

// Checks the IPv6 address `*host` (brackets gone) with its zone, and writes
// it back as "addr%zone". In brackets a zone is written as a URL writes it,
// "%25" (RFC 6874), or by hand with a bare '%'. False with `*error` for a
// bad address or zone; false with `*error` empty when a bare text is no IPv6
// address at all.
bool ipv6_with_zone(const std::string& text, bool bracketed, std::string* host, std::string* error) {
  error->clear();
  std::string addr = *host, zone;
  const size_t pct = addr.find('%');
  if (pct != std::string::npos) {
    size_t from = pct + 1;
    if (bracketed && addr.compare(pct, 3, "%25") == 0) from = pct + 3;
    zone = addr.substr(from);
    addr.resize(pct);
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, addr.c_str(), &a6) != 1) {
    if (bracketed) *error = "\"" + printable(text) + "\": not an IPv6 address in the brackets";
    return false;
  }
  if (pct != std::string::npos) {
    if (zone.empty()) {
      *error = "\"" + printable(text) + "\": an empty zone after the IPv6 address";
      return false;
    }
    if (!all_digits(zone) && if_nametoindex(zone.c_str()) == 0) {
      *error = "\"" + printable(text) + "\": no interface \"" + printable(zone) + "\" for the zone";
      return false;
    }
  }
  *host = zone.empty() ? addr : addr + "%" + zone;
  if (!nvrkit_is_host_text(host->data(), host->size())) {
    *error = "\"" + printable(text) + "\": not a host name or address";
    return false;
  }
  return true;
}

}  // namespace

std::string host_port_text(const std::string& host, int port) {
  const size_t pct = host.find('%');
  const std::string addr = host.substr(0, pct);
  in6_addr a6{};
  char canonical[INET6_ADDRSTRLEN];
  if (host.find(':') == std::string::npos || inet_pton(AF_INET6, addr.c_str(), &a6) != 1 ||
      inet_ntop(AF_INET6, &a6, canonical, sizeof canonical) == nullptr)
    return host + ":" + std::to_string(port);
  return "[" + std::string(canonical) + (pct == std::string::npos ? "" : host.substr(pct)) +
         "]:" + std::to_string(port);
}

std::string host_field_text(const std::string& host) {
  if (host.find(':') == std::string::npos) return host;
  return "[" + host.substr(0, host.find('%')) + "]";
}

bool parse_host(const std::string& text, HostArgument* host_arg, std::string* error) {
  *host_arg = HostArgument{};
  std::string rest = text;
  const size_t scheme_end = rest.find("://");
  if (scheme_end != std::string::npos) {
    std::string scheme = rest.substr(0, scheme_end);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (scheme != "http" && scheme != "https") {
      *error = "\"" + printable(text) + "\": only http:// and https:// URLs are understood";
      return false;
    }
    host_arg->tls = scheme == "https";
    rest = rest.substr(scheme_end + 3);
    const size_t slash = rest.find('/');
    if (slash != std::string::npos) {
      host_arg->path = rest.substr(slash);
      rest = rest.substr(0, slash);
    }
    if (rest.find('@') != std::string::npos) {
      *error = "\"" + printable(text) + "\": no credentials in the URL (use -u and --password-file)";
      return false;
    }
  }
  std::string host = rest, port;
  const bool url = scheme_end != std::string::npos;
  if (!rest.empty() && rest.front() == '[') {  // [IPv6]:port
    const size_t close = rest.find(']');
    if (close == std::string::npos) {
      *error = "\"" + printable(text) + "\": no closing ] after the IPv6 address";
      return false;
    }
    host = rest.substr(1, close - 1);
    std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        *error = "\"" + printable(text) + "\": text after the IPv6 address";
        return false;
      }
      port = after.substr(1);
      if (port.empty()) {
        *error = "\"" + printable(text) + "\": a colon without a port";
        return false;
      }
    }
    if (host.empty()) {
      *error = "\"" + printable(text) + "\": no address in the brackets";
      return false;
    }
    if (!ipv6_with_zone(text, true, &host, error)) return false;
  } else if (!url && std::count(rest.begin(), rest.end(), ':') > 1) {
    // A bare IPv6 address ("::1", "fe80::1%eth0") has no port: a port needs
    // the brackets.
    if (!ipv6_with_zone(text, false, &host, error)) {
      if (error->empty())
        *error = "\"" + printable(text) + "\": more than one colon (write an IPv6 address as [addr]:port)";
      return false;
    }
  } else {
    const size_t colon = rest.find(':');
    if (colon != std::string::npos) {
      if (rest.find(':', colon + 1) != std::string::npos) {
        *error = "\"" + printable(text) + "\": more than one colon (write an IPv6 address as [addr]:port)";
        return false;
      }
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      if (port.empty()) {
        *error = "\"" + printable(text) + "\": a colon without a port";
        return false;
      }
    }
    if (!good_host_name(host)) {
      *error = host.empty() ? "no host given" : "\"" + printable(text) + "\": not a host name or address";
      return false;
    }
  }
  if (!port.empty()) {
    if (!all_digits(port) || port.size() > 5 || std::stoi(port) < 1 || std::stoi(port) > 65535) {
      *error = "\"" + printable(text) + "\": the port must be a number from 1 to 65535";
      return false;
    }
    host_arg->port = std::stoi(port);
  }
  host_arg->host = host;
  return true;
}

std::vector<std::pair<int, AddCommands>>& registered_areas() {
  static std::vector<std::pair<int, AddCommands>> areas;
  return areas;
}

Registrar::Registrar(int order, AddCommands add) { registered_areas().emplace_back(order, add); }

void add_secret_options(CLI::App* cmd, SecretSource& source, const std::string& what) {
  cmd->add_option("--password-file", source.file, "read the " + what + " from this file (first line)")
      ->type_name("FILE");
  cmd->add_option("--password-env", source.env, "read the " + what + " from this environment variable")
      ->type_name("VAR");
  cmd->add_flag("--password-stdin", source.stdin_, "read the " + what + " from standard input (first line)");
}

namespace {

void strip_line_end(std::string* s) {
  while (!s->empty() && (s->back() == '\n' || s->back() == '\r')) s->pop_back();
}

}  // namespace

bool read_file(const std::string& path, std::string* data) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  data->clear();
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data->append(buf, n);
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

bool read_first_line(const std::string& path, std::string* line) {
  std::string all;
  if (!read_file(path, &all) || all.empty()) return false;
  *line = all.substr(0, all.find('\n'));
  strip_line_end(line);
  return true;
}

int read_secret(const SecretSource& source, const std::string& prompt, std::string* secret) {
  if (!source.env.empty()) {
    const char* value = std::getenv(source.env.c_str());
    if (value == nullptr) return fail(kUsage, "the environment variable " + source.env + " is not set");
    *secret = value;
    return kOk;
  }
  if (!source.file.empty()) {
    if (!read_first_line(source.file, secret)) {
      return fail(kIoError, "cannot read " + source.file);
    }
    return kOk;
  }
  // On a terminal, --password-stdin takes the password as the prompt does:
  // without echo.
  if (source.stdin_ && isatty(STDIN_FILENO) == 0) {
    if (!std::getline(std::cin, *secret)) {
      return fail(kUsage, "no password on standard input");
    }
    strip_line_end(secret);
    return kOk;
  }
  if (isatty(STDIN_FILENO) == 0) {
    return fail(kUsage, "a password is needed: --password-file FILE, --password-env VAR or --password-stdin");
  }
  // Prompt on the terminal without echo; the echo is off before the prompt
  // shows, so nothing typed after it is echoed or flushed.
  termios old{};
  tcgetattr(STDIN_FILENO, &old);
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  std::cerr << prompt << std::flush;
  bool ok = static_cast<bool>(std::getline(std::cin, *secret));
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  std::cerr << "\n";
  strip_line_end(secret);
  if (!ok) return fail(kUsage, "no password typed");
  return kOk;
}

std::vector<char> c_text(const std::string& s) {
  std::vector<char> v(s.begin(), s.end());
  v.push_back('\0');
  return v;
}

namespace {

// Length of the well-formed UTF-8 sequence at text[i], 0 when there is none.
size_t utf8_sequence(const std::string& text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t n;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (i + n > text.size() || byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < n; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return n;
}

}  // namespace

namespace {

// True when the bytes from text[i] to the end start a well-formed UTF-8
// sequence that more bytes could complete.
bool could_continue(const std::string& text, size_t i) {
  // The second byte's lowest allowed value after E0, F0 and the others.
  for (char second : {'\x80', '\x90', '\xA0'}) {
    std::string padded = text.substr(i) + second + std::string(2, '\x80');
    if (text.size() - i > 1) padded = text.substr(i) + std::string(3, '\x80');
    if (utf8_sequence(padded, 0) > text.size() - i) return true;
  }
  return false;
}

}  // namespace

bool valid_utf8(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) < 0x80) continue;
    const size_t n = utf8_sequence(text, i);
    if (n == 0) return false;
    i += n - 1;
  }
  return true;
}

std::string reply_text(const std::string& piece, std::string* carry, bool at_end) {
  const std::string text = *carry + piece;
  carry->clear();
  std::string out;
  out.reserve(text.size());
  auto hex = [&out](unsigned char c) {
    char buf[5];
    std::snprintf(buf, sizeof buf, "\\x%02X", c);
    out += buf;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t' || c == '\n' || (c >= 0x20 && c < 0x7F)) {
      out += static_cast<char>(c);
    } else if (c < 0x80) {
      hex(c);  // C0 and DEL
    } else if (const size_t n = utf8_sequence(text, i)) {
      if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
        // U+0080-U+009F: the C1 controls written as UTF-8.
        hex(c);
        hex(static_cast<unsigned char>(text[i + 1]));
      } else {
        out.append(text, i, n);
      }
      i += n - 1;
    } else if (!at_end && text.size() - i < 4 && could_continue(text, i)) {
      // A sequence that the next piece may complete.
      carry->assign(text, i, std::string::npos);
      break;
    } else {
      hex(c);
    }
  }
  return out;
}

std::string json_quote(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c >= 0x20 && c < 0x80) {
          out += static_cast<char>(c);
        } else if (size_t n = c >= 0x80 ? utf8_sequence(text, i) : 0) {
          out.append(text, i, n);
          i += n - 1;
        } else {
          // Control characters, and bytes that are not UTF-8 (binary data),
          // as the code point of the same number: the text stays valid JSON.
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        }
    }
  }
  return out + "\"";
}

const std::vector<ExitRow>& exit_table() {
  static const std::vector<ExitRow> rows = {
      {kOk, "done", "the command did what it was asked"},
      {kFailed, "failed",
       "the operation ran and failed: an unexpected reply (its status line is shown), no reply in time, a "
       "check that failed, a reply cut short, a TLS body that ended without close_notify (\"cut: no "
       "close_notify\"), bad Base64, a simulator that cannot listen on its port"},
      {kUsage, "usage",
       "a bad argument, a malformed host or pin, a port or target given twice, two password sources, a "
       "password source without -u, a credential too long, two trust policies"},
      {kUnreachable, "unreachable", "no connection to the peer, no echo reply, no neighbour entry"},
      {kRefused, "refused",
       "the peer refused the credentials (HTTP 401, an ONVIF NotAuthorized fault that a fresh clock offset "
       "did not mend)"},
      {kNotFound, "not found",
       "HTTP 404, an interface that does not exist or is not up, an ONVIF service or media profile the "
       "camera does not offer"},
      {kIoError, "io",
       "a local file could not be read or written: a password, CA or output file, a first-use store"},
      {kTlsFailed, "tls",
       "TLS or trust failure: the handshake failed, the certificate is not trusted, its name, pin or "
       "first-use record does not match, the first-use store is not safe (the message names the cause)"},
      {kFallback, "fallback",
       "connected, but not through the interface named with -i (the connection fell back)"},
      {kNotPermitted, "not permitted",
       "ping with neither CAP_NET_RAW nor a group in net.ipv4.ping_group_range"},
      {kNoUsableScheme, "no usable scheme",
       "the peer offers only authorisation schemes nvrctl cannot answer (Digest auth-int or SHA-1, "
       "Negotiate, "
       "...)"},
  };
  return rows;
}

std::string exit_table_text() {
  // Each row: the code, then its name (a failure's "error" in --json) and
  // what it means.
  std::string text = "Exit status:\n";
  for (const ExitRow& row : exit_table()) {
    std::string code = std::to_string(row.code);
    text += "  " + code + std::string(4 - code.size(), ' ') + row.name + ": " + row.meaning + "\n";
  }
  return text;
}

namespace {
bool json_printed = false;
}  // namespace

void json_result_printed() { json_printed = true; }

std::string json_failure_fields(int code, const std::string& message) {
  json_printed = true;
  const char* name = "failed";
  for (const ExitRow& row : exit_table())
    if (row.code == code) name = row.name;
  return ",\"error\":" + json_quote(name) + ",\"reason\":" + json_quote(message) +
         ",\"exit\":" + std::to_string(code);
}

int fail(int code, const std::string& message) {
  if (globals().json && !json_printed) {
    const std::string fields = json_failure_fields(code, message);
    std::cout << "{" << fields.substr(1) << "}\n" << std::flush;
  }
  note(message);
  return code;
}

int check_interface(const std::string& name) {
  if (name.empty() || name == "auto") return kOk;
  if (name.size() >= IFNAMSIZ || if_nametoindex(name.c_str()) == 0)
    return fail(kNotFound, "no interface " + printable(name));
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const bool asked = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (fd >= 0) close(fd);
  if (asked && (request.ifr_flags & IFF_UP) == 0)
    return fail(kNotFound, "interface " + printable(name) + " is down");
  return kOk;
}

double now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace nvrctl
