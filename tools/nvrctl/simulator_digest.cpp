#include "simulator_digest.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <map>

namespace nvrctl {

namespace {

const char kRealm[] = "camera";

std::string hex_hash(const EVP_MD* md, const std::string& text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, md, nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 15]);
  }
  return out;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The auth-params of a Digest Authorization value, names in lower case.
std::map<std::string, std::string> params_of(const std::string& v) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == ',' || v[i] == '\t')) ++i;
    std::size_t eq = v.find('=', i);
    if (eq == std::string::npos) break;
    std::string name = v.substr(i, eq - i);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    std::string value;
    i = eq + 1;
    while (i < v.size() && v[i] == ' ') ++i;
    if (i < v.size() && v[i] == '"') {
      for (++i; i < v.size() && v[i] != '"'; ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value.push_back(v[i]);
      }
      ++i;
    } else {
      std::size_t e = v.find(',', i);
      value = v.substr(i, e == std::string::npos ? std::string::npos : e - i);
      while (!value.empty() && value.back() == ' ') value.pop_back();
      i = e == std::string::npos ? v.size() : e;
    }
    out[lower(name)] = value;
  }
  return out;
}

}  // namespace

bool parse_digest_mode(const std::string& text, DigestMode* mode) {
  if (text == "off")
    *mode = DigestMode::kOff;
  else if (text == "md5")
    *mode = DigestMode::kMd5;
  else if (text == "sha256")
    *mode = DigestMode::kSha256;
  else if (text == "both")
    *mode = DigestMode::kBoth;
  else
    return false;
  return true;
}

SimulatorDigest::SimulatorDigest(DigestMode mode, std::string user, std::string password, bool stale_nonces,
                                 int uses_per_nonce)
    : mode_(mode),
      user_(std::move(user)),
      password_(std::move(password)),
      stale_nonces_(stale_nonces),
      uses_per_nonce_(uses_per_nonce < 1 ? 1 : uses_per_nonce) {
  nonce_ = fresh_nonce();
}

std::string SimulatorDigest::fresh_nonce() {
  unsigned char b[12] = {};
  if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) b[0] ^= 0x5a;
  std::string out;
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string SimulatorDigest::challenges(bool stale) const {
  auto line = [&](const char* algorithm) {
    return std::string("WWW-Authenticate: Digest realm=\"") + kRealm +
           "\", qop=\"auth\", algorithm=" + algorithm + ", nonce=\"" + nonce_ + "\", opaque=\"sim\"" +
           (stale ? ", stale=true" : "") + "\r\n";
  };
  switch (mode_) {
    case DigestMode::kMd5:
      return line("MD5");
    case DigestMode::kSha256:
      return line("SHA-256");
    case DigestMode::kBoth:
      return line("SHA-256") + line("MD5");
    case DigestMode::kOff:
      break;
  }
  return "";
}

int SimulatorDigest::stale_refusals() const {
  std::lock_guard<std::mutex> guard(lock_);
  return stale_refusals_;
}

bool SimulatorDigest::check(const std::string& method, const std::string& target,
                            const std::string& authorization, std::string* challenge) {
  std::lock_guard<std::mutex> guard(lock_);
  bool stale = false;
  bool ok = false;
  if (lower(authorization.substr(0, 7)) == "digest ") {
    auto p = params_of(authorization.substr(7));
    std::string algorithm = lower(p.count("algorithm") ? p["algorithm"] : "md5");
    const EVP_MD* md = nullptr;
    if (algorithm == "md5" && mode_ != DigestMode::kSha256) md = EVP_md5();
    if (algorithm == "sha-256" && (mode_ == DigestMode::kSha256 || mode_ == DigestMode::kBoth))
      md = EVP_sha256();
    if (md && p["username"] == user_ && p["realm"] == kRealm && p["uri"] == target &&
        lower(p["qop"]) == "auth" && !p["nc"].empty() && !p["cnonce"].empty()) {
      std::string ha1 = hex_hash(md, user_ + ":" + kRealm + ":" + password_);
      std::string ha2 = hex_hash(md, method + ":" + target);
      std::string want =
          hex_hash(md, ha1 + ":" + p["nonce"] + ":" + p["nc"] + ":" + p["cnonce"] + ":auth:" + ha2);
      if (p["response"] == want) {
        if (p["nonce"] == nonce_) {
          ok = true;
        } else if (std::find(old_nonces_.begin(), old_nonces_.end(), p["nonce"]) != old_nonces_.end()) {
          stale = true;  // the right password on a nonce that has gone stale
        }
      }
    }
  }
  if (ok && stale_nonces_ && ++uses_ > uses_per_nonce_) {
    // This nonce has served its requests: the answer is refused as stale.
    old_nonces_.push_back(nonce_);
    if (old_nonces_.size() > 16) old_nonces_.erase(old_nonces_.begin());
    nonce_ = fresh_nonce();
    uses_ = 0;
    ok = false;
    stale = true;
  }
  if (stale) ++stale_refusals_;
  if (!ok) *challenge = challenges(stale);
  return ok;
}

}  // namespace nvrctl
