#include "tls_cli.h"

#include <nvrkit/http_session.h>
#include <nvrkit/reason.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

#include "common.h"

namespace nvrctl {

bool TlsCli::wanted() const {
  return tls || insecure || legacy || !cacert.empty() || !pin.empty() || !pin_pubkey.empty() || !tofu.empty();
}

int TlsCli::check() const {
  int choices = (insecure ? 1 : 0) + (!cacert.empty() ? 1 : 0) +
                (!pin.empty() || !pin_pubkey.empty() ? 1 : 0) + (!tofu.empty() ? 1 : 0);
  if (choices > 1)
    return fail(kUsage, "choose one trust policy: --cacert, --pin/--pin-pubkey, --tofu or --insecure");
  if (!pin.empty()) {
    // sha256: and 32 bytes in hex, colons between them optional.
    std::string hex = pin.compare(0, 7, "sha256:") == 0 ? pin.substr(7) : "";
    hex.erase(std::remove(hex.begin(), hex.end(), ':'), hex.end());
    if (hex.size() != 64 ||
        !std::all_of(hex.begin(), hex.end(), [](unsigned char c) { return std::isxdigit(c); }))
      return fail(kUsage,
                  "--pin takes sha256: and the certificate's 64 hex digits (colons optional), not \"" +
                      printable(pin) + "\"");
  }
  if (!pin_pubkey.empty()) {
    // sha256// and 32 bytes in Base64: 43 characters and "=".
    const std::string b64 = pin_pubkey.compare(0, 8, "sha256//") == 0 ? pin_pubkey.substr(8) : "";
    if (b64.size() != 44 || b64[43] != '=' || !std::all_of(b64.begin(), b64.end() - 1, [](unsigned char c) {
          return std::isalnum(c) || c == '+' || c == '/';
        }))
      return fail(kUsage,
                  "--pin-pubkey takes sha256// and the key's SHA-256 in Base64 (44 characters), not \"" +
                      printable(pin_pubkey) + "\"");
  }
  std::string data;
  if (!cacert.empty() && !read_file(cacert, &data))
    return fail(kIoError, "cannot read the CA file " + printable(cacert));
  if (!tofu.empty()) {
    const size_t slash = tofu.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : tofu.substr(0, slash);
    if (access(folder.c_str(), W_OK | X_OK) != 0)
      return fail(kIoError, "cannot write the first-use store's folder " + printable(folder));
    if (access(tofu.c_str(), F_OK) == 0 && !read_file(tofu, &data))
      return fail(kIoError, "cannot read the first-use store " + printable(tofu));
  }
  return kOk;
}

namespace {

// The fingerprint the first-use store records for host:port; empty when none.
std::string recorded(const std::string& store, const std::string& host, int port) {
  std::string data;
  if (store.empty() || !read_file(store, &data)) return "";
  std::istringstream lines(data);
  std::string peer, fingerprint;
  const std::string key = host_port_text(host, port);
  while (lines >> peer >> fingerprint)
    if (peer == key) return fingerprint;
  return "";
}

}  // namespace

bool TlsCli::first_use_unrecorded(const std::string& host, int port) const {
  return !tofu.empty() && recorded(tofu, host, port).empty();
}

void TlsCli::tell_first_use(const std::string& host, int port) const {
  const std::string fingerprint = recorded(tofu, host, port);
  if (!fingerprint.empty())
    note("first use: recorded " + printable(fingerprint) + " for " + printable(host_port_text(host, port)));
}

std::string legacy_hint(const TlsCli& t, const std::string& host, int port, int timeout) {
  if (t.legacy || nvrkit_last_reason() != NvrReason::kTlsHandshakeFailed) return "";
  NvrTlsOptions probe;
  probe.trust = NvrTlsTrust::kInsecure;
  probe.legacy = true;
  auto name = c_text(host);
  std::unique_ptr<THTTPSession> session(
      new THTTPSession(name.data(), port, timeout, true, true, nullptr, -1, false, &probe));
  const bool legacy_only = session->sock >= 0;
  take_tls_log_line();  // the probe's own lines are not the failure's detail
  return legacy_only ? "; the server offers only legacy suites; --legacy-tls allows them" : "";
}

NvrTlsOptions TlsCli::options() const {
  NvrTlsOptions o;
  o.legacy = legacy;
  if (insecure) {
    o.trust = NvrTlsTrust::kInsecure;
  } else if (!pin.empty() || !pin_pubkey.empty()) {
    o.trust = NvrTlsTrust::kPin;
    // Both may be given: either matching is enough.
    static thread_local std::string both;
    both = pin + (pin.empty() || pin_pubkey.empty() ? "" : ";") + pin_pubkey;
    o.pin = both.c_str();
  } else if (!tofu.empty()) {
    o.trust = NvrTlsTrust::kFirstUse;
    o.first_use_store = tofu.c_str();
  } else {
    o.trust = NvrTlsTrust::kVerify;
    o.ca_file = cacert.empty() ? nullptr : cacert.c_str();
  }
  return o;
}

void add_tls_options(CLI::App* cmd, TlsCli& t) {
  cmd->add_flag("--tls", t.tls, "speak HTTPS (verify against the system CA store unless told otherwise)");
  cmd->add_option("--cacert", t.cacert, "verify the camera against the CA certificates in FILE (PEM)")
      ->type_name("FILE");
  cmd->add_option("--pin", t.pin, "trust the certificate whose SHA-256 fingerprint is sha256:HEX")
      ->type_name("sha256:HEX");
  cmd->add_option("--pin-pubkey", t.pin_pubkey,
                  "trust the public key whose SHA-256 is sha256//BASE64 (as curl)")
      ->type_name("sha256//BASE64");
  cmd->add_option("--tofu", t.tofu, "trust on first use: record and check fingerprints in STOREFILE")
      ->type_name("STOREFILE");
  cmd->add_flag("--insecure", t.insecure, "do not check the certificate at all (logged)");
  cmd->add_flag("--legacy-tls", t.legacy, "retry once with old firmware's TLS 1.2 RSA CBC suites");
}

bool last_failure_is_tls(std::string* cause) {
  NvrReason r = nvrkit_last_reason();
  switch (r) {
    case NvrReason::kTlsHandshakeFailed:
    case NvrReason::kTlsNotTrusted:
    case NvrReason::kTlsNameMismatch:
    case NvrReason::kTlsPinMismatch:
    case NvrReason::kTlsFirstUseMismatch:
    case NvrReason::kTlsStoreUnsafe:
      *cause = nvrkit_reason_name(r);
      return true;
    default:
      return false;
  }
}

std::string tls_failure_text(const std::string& cause) {
  // The library's line reads "tls: PEER: CAUSE: detail".
  const std::string line = take_tls_log_line();
  const size_t at = line.find(": " + cause);
  return at == std::string::npos ? cause : line.substr(at + 2);
}

int tls_failure_exit(const TlsCli& t) {
  // Under --tofu the store is the only file the trust reads: "not trusted"
  // there means it (or its folder) could not be read or written.
  return !t.tofu.empty() && nvrkit_last_reason() == NvrReason::kTlsNotTrusted ? kIoError : kTlsFailed;
}

}  // namespace nvrctl
