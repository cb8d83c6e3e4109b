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

/// "https://HOST[:PORT][/...]": strips the scheme into `host` and, when the
/// port was not given with -p, takes the URL's (443 by default, and then
/// `port_given`); sets --tls.
/// Anything else is left alone.
void take_https_url(std::string& host, int& port, bool& port_given, TlsCli& t);

/// True when the calling thread's last reason is a TLS or trust failure;
/// `cause` then names it ("certificate not trusted", ...).
bool last_failure_is_tls(std::string* cause);

}  // namespace nvrctl

#endif
