// A real nginx on a free 127.0.0.1 (or IPv6) port, started from a temporary
// configuration for one test and stopped by its own pid.
#ifndef NVRKIT_TESTS_SUPPORT_NGINX_FIXTURE_H
#define NVRKIT_TESTS_SUPPORT_NGINX_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>

namespace nvrtest {

class TempDir;

/// TLS for an NginxServer: its certificate chain and key (PEM files), and
/// optionally the protocols and ciphers it allows and a port to listen on.
struct NginxTls {
  std::string cert;
  std::string key;
  std::string protocols;  ///< nginx ssl_protocols, e.g. "TLSv1.2"; empty: nginx's default
  std::string ciphers;    ///< nginx ssl_ciphers, e.g. "AES128-SHA:@SECLEVEL=0"
  int port = 0;           ///< 0: a free port
  std::string address;    ///< the address it listens on: "" for 127.0.0.1, or an IPv6 one ("::1", "::")
};

/// The nginx serves, on port():
///   /status.txt     the text "camera ok\n", behind Basic authorisation for
///                   kNginxUser / kNginxPassword
///   /api/...        any method: {"err_no":0,"err_str":"ok"}
///   /api_busy/...   any method: {"err_no":"12","err_str":"busy"}
///   /chunked/NAME   the file NAME under www(), with chunked framing (no length)
///   anything else   the file of that name under www(), else 404
/// With NginxTls it speaks only HTTPS on port(), and also serves
///   /               the text "camera index\n"
class NginxServer {
 public:
  static constexpr const char* kUser = "admin";
  static constexpr const char* kPassword = "Zq7-secret-Pw";

  NginxServer();
  explicit NginxServer(const NginxTls& tls);
  /// Plain HTTP on `address`: "127.0.0.1", or an IPv6 address ("::1"; "::"
  /// for every IPv6 address of the namespace, IPv6 only).
  explicit NginxServer(const std::string& address);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  /// Path of the nginx binary, empty when it is not installed.
  static std::string binary();
  bool running() const { return pid_ > 0; }
  /// Why it is not running (with the tail of nginx's error log).
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  /// The document root: a file put here is served as itself (for example
  /// www() + "/big.txt" at /big.txt), keep-alive, with Content-Length.
  std::string www() const;

 private:
  bool start_once();
  void stop();

  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<NginxTls> tls_;
  std::string address_ = "127.0.0.1";
  pid_t pid_ = -1;
  int port_ = 0;
  std::string error_;
};

/// Starts an nginx into `server`, or skips the current test when nginx is not
/// installed, and fails it when nginx does not start.
#define NVRTEST_START_NGINX(server)                                                     \
  if (::nvrtest::NginxServer::binary().empty())                                         \
    GTEST_SKIP() << "nginx is not installed (/usr/sbin/nginx); install Debian's nginx"; \
  ::nvrtest::NginxServer server;                                                        \
  ASSERT_TRUE(server.running()) << server.error()

}  // namespace nvrtest

#endif
