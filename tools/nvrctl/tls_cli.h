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
  /// kOk, or a usage error (on standard error) for contradictory choices.
  int check() const;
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

}  // namespace nvrctl

#endif
