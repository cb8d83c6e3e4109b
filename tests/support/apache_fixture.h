// A real Apache httpd (apache2 -X) on a free 127.0.0.1 port, with
// mod_auth_digest (MD5, qop=auth), started from its own temporary
// configuration for one test and stopped by its own pid.
#ifndef NVRKIT_TESTS_SUPPORT_APACHE_FIXTURE_H
#define NVRKIT_TESTS_SUPPORT_APACHE_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>

namespace nvrtest {

class TempDir;

/// The httpd serves, on port(), the text "camera ok\n" at /secure/status.txt
/// behind Digest (MD5, qop=auth) for kUser / kPassword in realm kRealm.
class ApacheServer {
 public:
  static constexpr const char* kUser = "admin";
  static constexpr const char* kPassword = "Zq7-secret-Pw";
  static constexpr const char* kRealm = "camera";

  ApacheServer();
  ~ApacheServer();
  ApacheServer(const ApacheServer&) = delete;
  ApacheServer& operator=(const ApacheServer&) = delete;

  /// Path of the apache2 binary, empty when it (or mod_auth_digest) is not installed.
  static std::string binary();
  bool running() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  /// The folder served at "/" (files under secure/ are behind Digest).
  std::string docroot() const;

 private:
  bool start_once();

  std::unique_ptr<TempDir> dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string error_;
};

/// Starts an httpd into `server`, or skips the current test when Apache is
/// not installed, and fails it when it does not start.
#define NVRTEST_START_APACHE(server)                                                          \
  if (::nvrtest::ApacheServer::binary().empty())                                              \
    GTEST_SKIP() << "apache2 is not installed (/usr/sbin/apache2); install Debian's apache2"; \
  ::nvrtest::ApacheServer server;                                                             \
  ASSERT_TRUE(server.running()) << server.error()

}  // namespace nvrtest

#endif
