#include "common.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>

namespace nvrctl {

std::vector<std::pair<int, AddCommands>>& registered_areas() {
  static std::vector<std::pair<int, AddCommands>> areas;
  return areas;
}

Registrar::Registrar(int order, AddCommands add) { registered_areas().emplace_back(order, add); }

void add_secret_options(CLI::App* cmd, SecretSource& source, const std::string& what) {
  cmd->add_option("--password-file", source.file, "read the " + what + " from this file (first line)");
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
  if (!source.file.empty()) {
    if (!read_first_line(source.file, secret)) {
      std::cerr << "nvrctl: cannot read " << source.file << "\n";
      return kIoError;
    }
    return kOk;
  }
  // On a terminal, --password-stdin takes the password as the prompt does:
  // without echo.
  if (source.stdin_ && isatty(STDIN_FILENO) == 0) {
    if (!std::getline(std::cin, *secret)) {
      std::cerr << "nvrctl: no password on standard input\n";
      return kUsage;
    }
    strip_line_end(secret);
    return kOk;
  }
  if (isatty(STDIN_FILENO) == 0) {
    std::cerr << "nvrctl: a password is needed: --password-file FILE or --password-stdin\n";
    return kUsage;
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
  if (!ok) std::cerr << "nvrctl: no password typed\n";
  return ok ? kOk : kUsage;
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

std::string json_quote(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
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

int fail(int code, const std::string& message) {
  std::cerr << "nvrctl: " << message << "\n";
  return code;
}

double now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace nvrctl
