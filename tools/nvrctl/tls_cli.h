// The TLS options of nvrctl's http and rest subcommands.
#ifndef NVRCTL_TLS_CLI_H
#define NVRCTL_TLS_CLI_H

#include <nvrkit/tls.h>

#include <CLI/CLI.hpp>
#include <string>

namespace nvrctl {

struct TlsCli {
  bool tls = false;
  std::string cacert;
  std::string pin;         // --pin sha256:HEX
  std::string pin_pubkey;  // --pin-pubkey sha256//BASE64
  std::string tofu;        // --tofu STOREFILE
  bool insecure = false;
  bool legacy = false;

  /// TLS asked for, by --tls or any TLS option.
  bool wanted() const;
  /// The library's options; its texts point into this object.
  NvrTlsOptions options() const;
  /// kOk, or (with the error said) kUsage for contradictory choices or a
  /// malformed pin, kIoError for a CA file that cannot be read or a
  /// first-use store (or its folder) that cannot be read or written; all
  /// before any connection.
  int check() const;
  /// True when a first-use store is in use and holds no record for
  /// host:port yet.
  bool first_use_unrecorded(const std::string& host, int port) const;
  /// Says on standard error (unless -q) the fingerprint the store now
  /// records for host:port: "first use: recorded sha256:... for HOST:PORT".
  void tell_first_use(const std::string& host, int port) const;
};

/// Adds --tls, --cacert, --pin, --pin-pubkey, --tofu, --insecure and
/// --legacy-tls to `cmd`.
void add_tls_options(CLI::App* cmd, TlsCli& t);

/// True when the calling thread's last reason is a TLS or trust failure;
/// `cause` then names it ("certificate not trusted", ...).
bool last_failure_is_tls(std::string* cause);

/// The exit code of a TLS failure (after last_failure_is_tls): kIoError when
/// the first-use store or its folder could not be read or written, else
/// kTlsFailed.
int tls_failure_exit(const TlsCli& t);

/// A TLS failure's text for its error message: `cause` (a reason name) with
/// the library's detail when its last TLS log line gives one ("first-use
/// mismatch: recorded sha256:..., presented sha256:..."), escaped.
std::string tls_failure_text(const std::string& cause);

/// After a failed handshake without --legacy-tls: "; the server offers only
/// legacy suites; --legacy-tls allows them" when a handshake that allows
/// them (and checks nothing, sending nothing) succeeds; else empty.
std::string legacy_hint(const TlsCli& t, const std::string& host, int port, int timeout);

}  // namespace nvrctl

#endif
