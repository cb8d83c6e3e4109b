// Certificates for TLS tests, made with the `openssl` command once per test
// process in a temporary folder: a test CA and another CA, certificates they
// sign, and self-signed ones without subjectAltName.
#ifndef NVRKIT_TESTS_SUPPORT_TLS_FIXTURE_H
#define NVRKIT_TESTS_SUPPORT_TLS_FIXTURE_H

#include <memory>
#include <string>

namespace nvrtest {

class TempDir;

/// One certificate with its key (PEM files).
struct TestCert {
  std::string cert;
  std::string key;
};

class TestPki {
 public:
  /// The process's set, made on first use; ok() false (with error()) when
  /// the openssl command failed.
  static TestPki& get();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  std::string ca;        ///< the test CA's certificate
  std::string other_ca;  ///< a CA that signed nothing used here
  /// Signed by `ca`, RSA: CN "camera", SAN IP:127.0.0.1 and DNS:camera.test.
  TestCert ip_cert;
  /// Signed by `ca`: CN "camera6", SAN IP:::1, IP:fd00:6e::2, IP:fe80::2
  /// and DNS:camera6.test (the IPv6 loopback and the addresses the IPv6
  /// namespace tests give their peer).
  TestCert ip6_cert;
  /// Signed by `ca`: CN "127.0.0.1", SAN DNS:camera.test only.
  TestCert dns_only_cert;
  /// Self-signed, no SAN, CN "127.0.0.1"; two with different keys.
  TestCert no_san_cert;
  TestCert no_san_cert2;
  /// Self-signed, no SAN, CN "0:0:0:0:0:0:0:1" (the IPv6 loopback spelt out).
  TestCert no_san6_cert;

  /// "sha256:AB:CD:..." as `openssl x509 -fingerprint -sha256` prints it.
  std::string fingerprint(const std::string& cert_file) const;
  /// "sha256//BASE64" of the public key, as curl --pinnedpubkey takes it.
  std::string spki_pin(const std::string& cert_file) const;
  /// A folder for files of a test (kept for the process).
  std::string path(const std::string& name) const;

 private:
  TestPki();
  std::unique_ptr<TempDir> dir_;
  std::string error_;
};

/// Skips the test when the openssl command or nginx is missing, fails it
/// when the certificates could not be made.
#define NVRTEST_REQUIRE_PKI(pki)                                                               \
  ::nvrtest::TestPki& pki = ::nvrtest::TestPki::get();                                         \
  if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "the openssl command is missing"; \
  ASSERT_TRUE(pki.ok()) << pki.error()

}  // namespace nvrtest

#endif
