// The Basic and Digest authorisation engine and its per-camera cache.
#include "net/http_auth.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>

#include "core/random.h"
#include "nvrkit/base64.h"
#include "nvrkit/http_session.h"
#include "nvrkit/md5.h"

namespace nvrkit {
namespace auth {

namespace {

bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool is_token68_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x | 0x20);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y | 0x20);
    if (x != y) return false;
  }
  return true;
}

// A cursor over one field value. Every read checks the end, so no input can
// take it outside the value.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool end() const { return i >= s.size(); }
  unsigned char peek() const { return end() ? 0 : static_cast<unsigned char>(s[i]); }
  void skip_ows() {
    while (!end() && (s[i] == ' ' || s[i] == '\t')) ++i;
  }
  void skip_ows_commas() {
    while (!end() && (s[i] == ' ' || s[i] == '\t' || s[i] == ',')) ++i;
  }
  std::string_view token() {
    std::size_t b = i;
    while (!end() && is_tchar(peek())) ++i;
    return s.substr(b, i - b);
  }
  // Skips to the next comma outside a quoted string (or the end): how a
  // malformed piece is left behind without losing what follows it.
  void recover() {
    bool quoted = false;
    while (!end()) {
      char c = s[i];
      if (quoted) {
        if (c == '\\' && i + 1 < s.size())
          ++i;
        else if (c == '"')
          quoted = false;
      } else if (c == '"') {
        quoted = true;
      } else if (c == ',') {
        return;
      }
      ++i;
    }
  }
  // A quoted string from the opening quote; false when it never closes.
  bool quoted(std::string& out, bool& too_long) {
    ++i;  // the opening quote
    while (!end()) {
      char c = s[i++];
      if (c == '"') return true;
      if (c == '\\') {
        if (end()) return false;
        c = s[i++];
      }
      if (out.size() < kMaxValue)
        out.push_back(c);
      else
        too_long = true;
    }
    return false;
  }
};

NvrAuthScheme digest_scheme_for(std::string_view algorithm) {
  if (algorithm.empty() || iequals(algorithm, "MD5")) return NvrAuthScheme::kDigestMd5;
  if (iequals(algorithm, "MD5-sess")) return NvrAuthScheme::kDigestMd5Sess;
  if (iequals(algorithm, "SHA-256")) return NvrAuthScheme::kDigestSha256;
  if (iequals(algorithm, "SHA-256-sess")) return NvrAuthScheme::kDigestSha256Sess;
  if (iequals(algorithm, "SHA-512-256")) return NvrAuthScheme::kDigestSha512_256;
  if (iequals(algorithm, "SHA-512-256-sess")) return NvrAuthScheme::kDigestSha512_256Sess;
  return NvrAuthScheme::kNone;
}

bool is_sess(NvrAuthScheme s) {
  return s == NvrAuthScheme::kDigestMd5Sess || s == NvrAuthScheme::kDigestSha256Sess ||
         s == NvrAuthScheme::kDigestSha512_256Sess;
}

bool is_digest(NvrAuthScheme s) { return s >= NvrAuthScheme::kDigestMd5; }

// Applies one auth-param to a challenge; the first of repeated names wins.
void apply_param(Challenge& c, std::string_view name, const std::string& value, std::vector<bool>& seen) {
  static const char* const kNames[] = {"realm", "nonce", "opaque", "algorithm", "qop", "stale", "userhash"};
  for (std::size_t k = 0; k < sizeof kNames / sizeof kNames[0]; ++k) {
    if (!iequals(name, kNames[k])) continue;
    if (seen[k]) return;
    seen[k] = true;
    switch (k) {
      case 0:
        c.realm = value;
        break;
      case 1:
        c.nonce = value;
        break;
      case 2:
        c.opaque = value;
        c.has_opaque = true;
        break;
      case 3:
        c.algorithm = value;
        break;
      case 4: {
        // A list such as "auth, auth-int"; only "auth" is answered. A list
        // with no item at all (qop="") is no qop: the RFC 2069 form.
        std::size_t b = 0;
        while (b <= value.size()) {
          std::size_t e = value.find(',', b);
          if (e == std::string::npos) e = value.size();
          std::string_view item(value.data() + b, e - b);
          while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
          while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
          if (!item.empty()) c.qop_present = true;
          if (iequals(item, "auth")) c.qop_auth = true;
          b = e + 1;
        }
        break;
      }
      case 5:
        c.stale = iequals(value, "true");
        break;
      case 6:
        c.userhash = iequals(value, "true");
        break;
    }
    return;
  }
}

void finish(Challenge& c) {
  if (iequals(c.scheme_name, "Basic")) {
    c.scheme = NvrAuthScheme::kBasic;
    return;
  }
  if (!iequals(c.scheme_name, "Digest")) {
    c.scheme = NvrAuthScheme::kNone;
    return;
  }
  c.scheme = digest_scheme_for(c.algorithm);
  // A Digest challenge the library cannot answer correctly: no nonce, a qop list without "auth" (auth-int
  // needs the body's hash), or a value cut at the limit (a cut nonce can only be refused).
  if (c.nonce.empty()) c.scheme = NvrAuthScheme::kNone;
  if (c.qop_present && !c.qop_auth) c.scheme = NvrAuthScheme::kNone;
  if (c.too_long) c.scheme = NvrAuthScheme::kNone;
}

int rank(const Challenge& c) {
  switch (c.scheme) {
    case NvrAuthScheme::kNone:
      return -1;
    case NvrAuthScheme::kBasic:
      return 0;
    default:
      break;
  }
  int family = 0;
  switch (c.scheme) {
    case NvrAuthScheme::kDigestMd5:
    case NvrAuthScheme::kDigestMd5Sess:
      family = 1;
      break;
    case NvrAuthScheme::kDigestSha256:
    case NvrAuthScheme::kDigestSha256Sess:
      family = 2;
      break;
    default:
      family = 3;
      break;
  }
  return family * 4 + (c.qop_auth ? 2 : 0) + (is_sess(c.scheme) ? 0 : 1);
}

bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Appends `s` as the inside of a quoted string.
void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

void to_hex(const unsigned char* d, std::size_t n, std::string& out) {
  static const char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + 2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 15]);
  }
}

// A token68 right after the scheme (Basic's credentials form): its
// characters, any "=" padding, then the end of the challenge. Consumes it
// and returns true when one is there.
bool read_token68(Cursor& cur) {
  const std::string_view v = cur.s;
  std::size_t j = cur.i;
  while (j < v.size() && is_token68_char(static_cast<unsigned char>(v[j]))) ++j;
  if (j == cur.i) return false;
  std::size_t k = j;
  while (k < v.size() && v[k] == '=') ++k;
  std::size_t after = k;
  while (after < v.size() && (v[after] == ' ' || v[after] == '\t')) ++after;
  if (after != v.size() && v[after] != ',') return false;
  cur.i = after;
  return true;
}

// Whether the text after the cursor's comma(s) is another auth-param of the
// same challenge ("token BWS =") rather than the next challenge.
bool param_follows(const Cursor& cur) {
  Cursor look = cur;
  look.skip_ows_commas();
  if (look.token().empty()) return false;
  look.skip_ows();
  return look.peek() == '=';
}

// The auth-params of one challenge, up to the comma before the next one.
void read_params(Cursor& cur, Challenge& c) {
  std::vector<bool> seen(7, false);
  std::size_t params = 0;
  for (;;) {
    cur.skip_ows();
    if (cur.end()) return;
    if (cur.peek() == ',') {
      if (!param_follows(cur)) return;  // the next challenge starts after it
      cur.skip_ows_commas();
    }
    // One auth-param: token BWS "=" BWS ( token / quoted-string ).
    std::string_view name = cur.token();
    cur.skip_ows();
    if (name.empty() || cur.peek() != '=') {
      cur.recover();
      continue;
    }
    ++cur.i;
    cur.skip_ows();
    std::string v;
    if (cur.peek() == '"') {
      if (!cur.quoted(v, c.too_long)) {
        // An unclosed quote takes the rest of the value: nothing after it
        // can be read reliably, and a cut value cannot be answered.
        c.too_long = true;
        return;
      }
    } else {
      std::string_view t = cur.token();
      if (t.size() > kMaxValue) c.too_long = true;
      v.assign(t.data(), std::min(t.size(), kMaxValue));
    }
    if (++params <= kMaxParams) apply_param(c, name, v, seen);
    cur.skip_ows();
    if (!cur.end() && cur.peek() != ',') cur.recover();
  }
}

}  // namespace

int parse_challenges(std::string_view value, std::vector<Challenge>& out) {
  Cursor cur{value};
  int usable = 0;
  // Each pass reads one challenge: a scheme, then a token68 or auth-params.
  while (out.size() < kMaxChallenges) {
    cur.skip_ows_commas();
    if (cur.end()) break;
    std::string_view scheme = cur.token();
    if (scheme.empty()) {
      // Not a scheme: leave the piece behind up to the next comma.
      cur.recover();
      if (!cur.end()) ++cur.i;
      continue;
    }
    Challenge c;
    c.scheme_name.assign(scheme.data(), std::min(scheme.size(), kMaxValue));
    bool malformed = false;
    if (!cur.end() && cur.peek() != ',' && cur.peek() != ' ' && cur.peek() != '\t') {
      // The scheme runs straight into other text ("Digest\"x"): no challenge.
      malformed = true;
      cur.recover();
    } else {
      cur.skip_ows();
      // Digest never takes a token68, so "realm=," stays an empty parameter.
      if (iequals(scheme, "Digest") || !read_token68(cur)) read_params(cur, c);
    }
    if (malformed) continue;
    finish(c);
    if (c.scheme != NvrAuthScheme::kNone) ++usable;
    out.push_back(std::move(c));
  }
  return usable;
}

int strongest(const std::vector<Challenge>& list) {
  int best = -1, best_rank = -1;
  for (std::size_t i = 0; i < list.size(); ++i) {
    int r = rank(list[i]);
    if (r > best_rank) {
      best_rank = r;
      best = static_cast<int>(i);
    }
  }
  return best;
}

std::string hex_digest(NvrAuthScheme scheme, std::string_view data) {
  std::string out;
  if (scheme == NvrAuthScheme::kDigestMd5 || scheme == NvrAuthScheme::kDigestMd5Sess) {
    MD5Context ctx;
    MD5Init(&ctx);
    // MD5Update takes an unsigned count; the texts here are bounded far below.
    MD5Update(&ctx, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned>(data.size()));
    unsigned char d[16];
    MD5Final(d, &ctx);
    to_hex(d, sizeof d, out);
    return out;
  }
  const EVP_MD* md = nullptr;
  if (scheme == NvrAuthScheme::kDigestSha256 || scheme == NvrAuthScheme::kDigestSha256Sess)
    md = EVP_sha256();
  else if (scheme == NvrAuthScheme::kDigestSha512_256 || scheme == NvrAuthScheme::kDigestSha512_256Sess)
    md = EVP_sha512_256();
  if (!md) return out;
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), d, &n, md, nullptr) != 1) return out;
  to_hex(d, n, out);
  return out;
}

std::string random_cnonce() {
  unsigned char b[16];
  std::string out;
  if (fill_random(b, sizeof b)) to_hex(b, sizeof b, out);
  return out;
}

bool digest_value(const Challenge& c, std::string_view user, std::string_view pass, std::string_view method,
                  std::string_view uri, unsigned nc, std::string_view cnonce, std::string& value) {
  value.clear();
  if (!is_digest(c.scheme) || nc == 0) return false;
  if (user.size() > static_cast<std::size_t>(kHttpMaxDigestCredential) ||
      pass.size() > static_cast<std::size_t>(kHttpMaxDigestCredential))
    return false;
  if (has_control(user) || has_control(method) || has_control(uri) || method.empty() || uri.empty())
    return false;
  // The camera's own texts go back in quoted strings; a line end or NUL
  // among them would end the header line and let the camera forge another.
  if (has_control(c.realm) || has_control(c.nonce) || has_control(c.opaque) || has_control(c.algorithm))
    return false;
  std::string cn(cnonce);
  bool need_cnonce = c.qop_auth || is_sess(c.scheme);
  if (need_cnonce && cn.empty()) cn = random_cnonce();
  if (need_cnonce && (cn.empty() || has_control(cn))) return false;

  const NvrAuthScheme h = c.scheme;
  std::string a1;
  a1.reserve(user.size() + c.realm.size() + pass.size() + 2);
  a1.append(user).append(":").append(c.realm).append(":").append(pass);
  std::string ha1 = hex_digest(h, a1);
  // The password's text is not kept past its hash.
  std::fill(a1.begin(), a1.end(), '\0');
  if (is_sess(h)) ha1 = hex_digest(h, ha1 + ":" + c.nonce + ":" + cn);
  std::string a2;
  a2.append(method).append(":").append(uri);
  std::string ha2 = hex_digest(h, a2);
  char nc_text[9];
  std::snprintf(nc_text, sizeof nc_text, "%08x", nc);
  std::string response;
  if (c.qop_auth)
    response = hex_digest(h, ha1 + ":" + c.nonce + ":" + nc_text + ":" + cn + ":auth:" + ha2);
  else
    response = hex_digest(h, ha1 + ":" + c.nonce + ":" + ha2);
  if (ha1.empty() || response.empty()) return false;

  std::string shown_user(user);
  if (c.userhash) shown_user = hex_digest(h, std::string(user) + ":" + c.realm);
  value = "Digest username=";
  append_quoted(value, shown_user);
  value += ", realm=";
  append_quoted(value, c.realm);
  value += ", nonce=";
  append_quoted(value, c.nonce);
  value += ", uri=";
  append_quoted(value, uri);
  // The algorithm goes back as the camera named it; none named, none sent
  // (some firmware refuses a parameter it did not offer).
  if (!c.algorithm.empty()) {
    value += ", algorithm=";
    value += c.algorithm;
  }
  value += ", response=\"";
  value += response;
  value += "\"";
  if (c.has_opaque) {
    value += ", opaque=";
    append_quoted(value, c.opaque);
  }
  if (c.qop_auth) {
    value += ", qop=auth, nc=";
    value += nc_text;
  }
  if (need_cnonce) {
    value += ", cnonce=";
    append_quoted(value, cn);
  }
  if (c.userhash) value += ", userhash=true";
  return true;
}

bool basic_value(std::string_view user, std::string_view pass, std::string& value) {
  value.clear();
  if (user.size() + 1 + pass.size() > static_cast<std::size_t>(kHttpMaxCredential)) return false;
  std::string credential;
  credential.append(user).append(":").append(pass);
  std::string b64;
  b64_encode_v2(reinterpret_cast<const unsigned char*>(credential.data()),
                static_cast<unsigned>(credential.size()), b64);
  std::fill(credential.begin(), credential.end(), '\0');
  value = "Basic " + b64;
  return true;
}

bool authorization_value(const Challenge& c, const char* user, const char* pass, const char* method,
                         const char* uri, unsigned nc, const char* cnonce, std::string& value) {
  value.clear();
  if (!user || !pass) return false;
  if (c.scheme == NvrAuthScheme::kBasic) {
    if (has_control(user)) return false;
    return basic_value(user, pass, value);
  }
  if (!method || !uri) return false;
  return digest_value(c, user, pass, method, uri, nc, cnonce ? cnonce : "", value);
}

// ---- the cache ----

namespace {

struct CacheEntry {
  std::string key;
  Challenge challenge;
  unsigned nc = 0;
};

std::mutex g_cache_lock;
// Most recently used first; a list keeps the bound and the order in one place.
std::list<CacheEntry> g_cache;

std::string cache_key(const std::string& host, int port) { return host + ":" + std::to_string(port); }

}  // namespace

void cache_store(const std::string& host, int port, const Challenge& c) {
  std::string key = cache_key(host, port);
  std::lock_guard<std::mutex> lock(g_cache_lock);
  for (auto it = g_cache.begin(); it != g_cache.end(); ++it) {
    if (it->key == key) {
      g_cache.erase(it);
      break;
    }
  }
  g_cache.push_front(CacheEntry{key, c, 0});
  // A stored challenge is never "stale" again: the flag belonged to its 401.
  g_cache.front().challenge.stale = false;
  while (g_cache.size() > kCacheEntries) g_cache.pop_back();
}

bool cache_take(const std::string& host, int port, Challenge& c, unsigned& nc) {
  std::string key = cache_key(host, port);
  std::lock_guard<std::mutex> lock(g_cache_lock);
  for (auto it = g_cache.begin(); it != g_cache.end(); ++it) {
    if (it->key != key) continue;
    if (it != g_cache.begin()) g_cache.splice(g_cache.begin(), g_cache, it);
    CacheEntry& e = g_cache.front();
    // The count wraps after 2^32 - 1 uses; a camera then sends a new nonce.
    if (++e.nc == 0) e.nc = 1;
    nc = e.nc;
    c = e.challenge;
    return true;
  }
  return false;
}

void cache_forget(const std::string& host, int port) {
  std::string key = cache_key(host, port);
  std::lock_guard<std::mutex> lock(g_cache_lock);
  for (auto it = g_cache.begin(); it != g_cache.end(); ++it) {
    if (it->key == key) {
      g_cache.erase(it);
      return;
    }
  }
}

void cache_clear() {
  std::lock_guard<std::mutex> lock(g_cache_lock);
  g_cache.clear();
}

// ---- the strongest scheme per host ----

int strength(NvrAuthScheme scheme) {
  switch (scheme) {
    case NvrAuthScheme::kNone:
      return 0;
    case NvrAuthScheme::kBasic:
      return 1;
    case NvrAuthScheme::kDigestMd5:
    case NvrAuthScheme::kDigestMd5Sess:
      return 2;
    case NvrAuthScheme::kDigestSha256:
    case NvrAuthScheme::kDigestSha256Sess:
      return 3;
    case NvrAuthScheme::kDigestSha512_256:
    case NvrAuthScheme::kDigestSha512_256Sess:
      return 4;
  }
  return 0;
}

namespace {

struct StrongestEntry {
  std::string key;
  NvrAuthScheme scheme;
};

std::mutex g_strongest_lock;
// Most recently used first, as the Digest cache.
std::list<StrongestEntry> g_strongest;

}  // namespace

void strongest_note(const std::string& host, int port, NvrAuthScheme scheme) {
  if (strength(scheme) == 0) return;
  std::string key = cache_key(host, port);
  std::lock_guard<std::mutex> lock(g_strongest_lock);
  for (auto it = g_strongest.begin(); it != g_strongest.end(); ++it) {
    if (it->key != key) continue;
    if (strength(scheme) > strength(it->scheme)) it->scheme = scheme;
    g_strongest.splice(g_strongest.begin(), g_strongest, it);
    return;
  }
  g_strongest.push_front(StrongestEntry{key, scheme});
  while (g_strongest.size() > kCacheEntries) g_strongest.pop_back();
}

NvrAuthScheme strongest_known(const std::string& host, int port) {
  std::string key = cache_key(host, port);
  std::lock_guard<std::mutex> lock(g_strongest_lock);
  for (auto it = g_strongest.begin(); it != g_strongest.end(); ++it) {
    if (it->key != key) continue;
    g_strongest.splice(g_strongest.begin(), g_strongest, it);
    return g_strongest.front().scheme;
  }
  return NvrAuthScheme::kNone;
}

void strongest_clear() {
  std::lock_guard<std::mutex> lock(g_strongest_lock);
  g_strongest.clear();
}

namespace {
thread_local NvrAuthScheme t_last_scheme = NvrAuthScheme::kNone;
}  // namespace

void set_last_scheme(NvrAuthScheme scheme) { t_last_scheme = scheme; }

}  // namespace auth
}  // namespace nvrkit

// ---- the public face ----

struct NvrAuthChallenges::State {
  std::vector<nvrkit::auth::Challenge> list;
};

NvrAuthChallenges::NvrAuthChallenges() : state_(new State) {}

NvrAuthChallenges::~NvrAuthChallenges() { delete state_; }

int NvrAuthChallenges::add(const char* value, std::size_t len) {
  if (!value) return 0;
  return nvrkit::auth::parse_challenges(std::string_view(value, len), state_->list);
}

int NvrAuthChallenges::add(const char* value) { return value ? add(value, std::strlen(value)) : 0; }

void NvrAuthChallenges::clear() { state_->list.clear(); }

NvrAuthScheme NvrAuthChallenges::strongest() const {
  int i = nvrkit::auth::strongest(state_->list);
  return i < 0 ? NvrAuthScheme::kNone : state_->list[static_cast<std::size_t>(i)].scheme;
}

bool NvrAuthChallenges::stale() const {
  int i = nvrkit::auth::strongest(state_->list);
  return i >= 0 && state_->list[static_cast<std::size_t>(i)].stale;
}

std::string NvrAuthChallenges::realm() const {
  int i = nvrkit::auth::strongest(state_->list);
  return i < 0 ? std::string() : state_->list[static_cast<std::size_t>(i)].realm;
}

bool NvrAuthChallenges::authorization(const char* user, const char* pass, const char* method, const char* uri,
                                      unsigned nonce_count, const char* cnonce, std::string& value) const {
  value.clear();
  int i = nvrkit::auth::strongest(state_->list);
  if (i < 0) return false;
  return nvrkit::auth::authorization_value(state_->list[static_cast<std::size_t>(i)], user, pass, method, uri,
                                           nonce_count, cnonce, value);
}

const char* nvrkit_auth_scheme_name(NvrAuthScheme scheme) {
  switch (scheme) {
    case NvrAuthScheme::kNone:
      return "none";
    case NvrAuthScheme::kBasic:
      return "Basic";
    case NvrAuthScheme::kDigestMd5:
      return "Digest MD5";
    case NvrAuthScheme::kDigestMd5Sess:
      return "Digest MD5-sess";
    case NvrAuthScheme::kDigestSha256:
      return "Digest SHA-256";
    case NvrAuthScheme::kDigestSha256Sess:
      return "Digest SHA-256-sess";
    case NvrAuthScheme::kDigestSha512_256:
      return "Digest SHA-512-256";
    case NvrAuthScheme::kDigestSha512_256Sess:
      return "Digest SHA-512-256-sess";
  }
  return "unknown";
}

NvrAuthScheme nvrkit_http_last_auth_scheme() { return nvrkit::auth::t_last_scheme; }
