// WS-Security UsernameToken with PasswordDigest, and the xs:dateTime texts
// that carry the camera's time.
#include <openssl/evp.h>
#include <time.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "camera/onvif_soap.h"
#include "nvrkit/base64.h"
#include "nvrkit/onvif.h"

std::string nvrkit_onvif_password_digest(const std::string& nonce, const std::string& created,
                                         const std::string& password) {
  const std::string input = nonce + created + password;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), md, &len, EVP_sha1(), nullptr) != 1) return std::string();
  std::string out;
  b64_encode_v2(md, len, out);
  return out;
}

std::string nvrkit_onvif_format_time(long long utc) {
  const time_t t = static_cast<time_t>(utc);
  struct tm tm;
  if (gmtime_r(&t, &tm) == nullptr) return std::string();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

namespace {

// Reads exactly `digits` decimal digits at `*p`.
bool digits_at(const char** p, int digits, int* out) {
  int v = 0;
  for (int i = 0; i < digits; ++i) {
    if (!std::isdigit(static_cast<unsigned char>((*p)[i]))) return false;
    v = v * 10 + ((*p)[i] - '0');
  }
  *p += digits;
  *out = v;
  return true;
}

bool expect(const char** p, char c) {
  if (**p != c) return false;
  ++*p;
  return true;
}

}  // namespace

bool nvrkit_onvif_parse_time(const std::string& text, long long* utc) {
  const char* p = text.c_str();
  int year, mon, day, hour, min, sec;
  if (!digits_at(&p, 4, &year) || !expect(&p, '-') || !digits_at(&p, 2, &mon) || !expect(&p, '-') ||
      !digits_at(&p, 2, &day) || !expect(&p, 'T') || !digits_at(&p, 2, &hour) || !expect(&p, ':') ||
      !digits_at(&p, 2, &min) || !expect(&p, ':') || !digits_at(&p, 2, &sec))
    return false;
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 24 || min > 59 || sec > 60) return false;
  if (*p == '.') {
    ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
  }
  long offset = 0;
  if (*p == 'Z') {
    ++p;
  } else if (*p == '+' || *p == '-') {
    const int sign = *p == '-' ? -1 : 1;
    ++p;
    int oh, om;
    if (!digits_at(&p, 2, &oh) || !expect(&p, ':') || !digits_at(&p, 2, &om) || oh > 14 || om > 59)
      return false;
    offset = sign * (oh * 3600L + om * 60L);
  }
  if (*p != '\0') return false;
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  const time_t t = timegm(&tm);
  *utc = static_cast<long long>(t) - offset;
  return true;
}

std::string nvrkit_onvif_security_header(const std::string& user, const std::string& password,
                                         const std::string& nonce, const std::string& created) {
  using nvrkit::onvif::xml_escape;
  std::string nonce64;
  b64_encode_v2(reinterpret_cast<const unsigned char*>(nonce.data()), static_cast<unsigned>(nonce.size()),
                nonce64);
  return std::string("<wsse:Security xmlns:wsse=\"") + nvrkit::onvif::kWsseNs + "\" xmlns:wsu=\"" +
         nvrkit::onvif::kWsuNs + "\"><wsse:UsernameToken><wsse:Username>" + xml_escape(user) +
         "</wsse:Username><wsse:Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
         "oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">" +
         nvrkit_onvif_password_digest(nonce, created, password) +
         "</wsse:Password><wsse:Nonce EncodingType=\"http://docs.oasis-open.org/wss/2004/01/"
         "oasis-200401-wss-soap-message-security-1.0#Base64Binary\">" +
         nonce64 + "</wsse:Nonce><wsu:Created>" + xml_escape(created) +
         "</wsu:Created></wsse:UsernameToken></wsse:Security>";
}
