#include "tls_cli.h"

#include <nvrkit/reason.h>

#include <iostream>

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
  return kOk;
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
