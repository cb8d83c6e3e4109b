#include "nvrkit/token.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "nvrkit/md5.h"

namespace {

// The token key is a shared secret between programs, so it is a process
// setting rather than a constant scattered through the code; this is its one
// default. The four characters live in one word so that a concurrent
// SetDataTokenKey never leaves half a key behind.
constexpr char kDefaultKey[4] = {'n', 'v', 'r', 'k'};

constexpr uint32_t pack_key(const char* k) {
  return static_cast<uint32_t>(static_cast<uint8_t>(k[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(k[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(k[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(k[3])) << 24;
}

std::atomic<uint32_t> token_key{pack_key(kDefaultKey)};

void append_key(std::string& input) {
  const uint32_t k = token_key.load(std::memory_order_relaxed);
  for (int i = 0; i < 4; ++i) input.push_back(static_cast<char>(k >> (8 * i)));
}

bool is_token_field(const std::string& f) { return f.size() >= 6 && f.compare(0, 6, "token=") == 0; }
bool is_seed_field(const std::string& f) { return f.size() >= 5 && f.compare(0, 5, "seed=") == 0; }

// The value glibc's `srand(seed); rand()` gives, from a private generator:
// the same additive generator (TYPE_3, a 128-byte state), so peers see the
// seeds they always saw, while the process's own rand() sequence, which the
// recorder may rely on, is left alone.
unsigned first_rand_of(unsigned seed) {
  char state[128];
  struct random_data generator;
  std::memset(&generator, 0, sizeof generator);  // initstate_r reads it first
  int32_t value = 0;
  if (initstate_r(seed, state, sizeof state, &generator) != 0 || random_r(&generator, &value) != 0) return 0;
  return static_cast<unsigned>(value);
}

// Equality in time that depends on the lengths only, never on where the
// texts first differ, so a peer cannot find a token byte by byte.
bool same_text(const std::string& a, const std::string& b) {
  const size_t n = a.size() > b.size() ? a.size() : b.size();
  volatile unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff = static_cast<unsigned char>(diff | (x ^ y));
  }
  return diff == 0;
}

// MD5 of `input` with each byte as "%X": 16 to 32 characters.
std::string digest_text(const std::string& input) {
  MD5Context ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, reinterpret_cast<const unsigned char*>(input.data()), static_cast<unsigned>(input.size()));
  unsigned char digest[16];
  MD5Final(digest, &ctx);
  std::string text;
  char hex[4];
  for (unsigned char byte : digest) {
    std::snprintf(hex, sizeof hex, "%X", byte);
    text += hex;
  }
  return text;
}

}  // namespace

std::vector<std::string> Tokenize(std::string const& str, std::string const& delimiters) {
  std::vector<std::string> pieces;
  std::string::size_type at = 0;
  for (;;) {
    const std::string::size_type next = str.find_first_of(delimiters, at);
    if (next == std::string::npos) {
      pieces.push_back(str.substr(at));
      return pieces;
    }
    pieces.push_back(str.substr(at, next - at));
    at = next + 1;
  }
}

bool GetDataWithToken(char* data, char* out, unsigned int out_size) {
  std::string input;
  std::string text;
  for (const std::string& field : Tokenize(data, "&")) {
    if (is_token_field(field) || is_seed_field(field)) continue;
    input += field;
    text += field;
    text += '&';
  }
  if (input.empty()) return false;

  char seed[16];
  std::snprintf(seed, sizeof seed, "%X", first_rand_of(static_cast<unsigned>(time(nullptr))));
  input += seed;
  append_key(input);
  text += "seed=";
  text += seed;
  text += "&token=";
  text += digest_text(input);

  if (text.size() >= out_size) return false;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

bool IsDataWithTokenLegal(char* data) {
  std::string input;
  std::string token;
  std::string seed;
  for (const std::string& field : Tokenize(data, "&")) {
    if (is_token_field(field)) {
      token = field.substr(6);
    } else if (is_seed_field(field)) {
      seed = field.substr(5);
    } else {
      input += field;
    }
  }
  if (input.empty() || token.empty() || seed.empty()) return false;
  input += seed;
  append_key(input);
  return same_text(token, digest_text(input));
}

bool SetDataTokenKey(const char* key) {
  if (key == nullptr || std::strlen(key) != 4) return false;
  for (int i = 0; i < 4; ++i) {
    if (static_cast<unsigned char>(key[i]) > 127) return false;
  }
  token_key.store(pack_key(key), std::memory_order_relaxed);
  return true;
}
