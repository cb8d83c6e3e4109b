#include "support/tls_fixture.h"

#include <unistd.h>

#include <fstream>

#include "support/sandbox.h"

namespace nvrtest {

namespace {

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

TestPki& TestPki::get() {
  static TestPki pki;
  return pki;
}

std::string TestPki::path(const std::string& name) const { return dir_->file(name); }

TestPki::TestPki() : dir_(new TempDir) {
  const std::string d = dir_->path();
  auto run = [&](const std::string& cmd) {
    if (!error_.empty()) return;
    std::string out;
    if (shell("cd '" + d + "' && " + cmd + " 2>&1", &out) != 0)
      error_ = "openssl failed: " + cmd + "\n" + out;
  };
  std::ofstream(d + "/ip.ext") << "subjectAltName=IP:127.0.0.1,DNS:camera.test\n";
  std::ofstream(d + "/ip6.ext") << "subjectAltName=IP:::1,IP:fd00:6e::2,IP:fe80::2,DNS:camera6.test\n";
  std::ofstream(d + "/dns.ext") << "subjectAltName=DNS:camera.test\n";
  const std::string rsa = "-newkey rsa:2048 -nodes";
  run("openssl req -x509 " + rsa + " -keyout ca.key -out ca.pem -days 3 -subj '/CN=nvrkit test CA'");
  run("openssl req -x509 " + rsa + " -keyout other_ca.key -out other_ca.pem -days 3 -subj '/CN=another CA'");
  run("openssl req " + rsa + " -keyout ip.key -out ip.csr -subj '/CN=camera'");
  run("openssl x509 -req -in ip.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3 -extfile ip.ext -out "
      "ip.pem");
  run("openssl req " + rsa + " -keyout ip6.key -out ip6.csr -subj '/CN=camera6'");
  run("openssl x509 -req -in ip6.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3 -extfile ip6.ext -out "
      "ip6.pem");
  run("openssl req " + rsa + " -keyout dns.key -out dns.csr -subj '/CN=127.0.0.1'");
  run("openssl x509 -req -in dns.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3 -extfile dns.ext "
      "-out dns.pem");
  // `req -x509` adds no subjectAltName unless asked.
  run("openssl req -x509 " + rsa + " -keyout nosan.key -out nosan.pem -days 3 -subj '/CN=127.0.0.1'");
  run("openssl req -x509 " + rsa + " -keyout nosan2.key -out nosan2.pem -days 3 -subj '/CN=127.0.0.1'");
  run("openssl req -x509 " + rsa + " -keyout nosan6.key -out nosan6.pem -days 3 -subj '/CN=0:0:0:0:0:0:0:1'");
  run("chmod 0755 . && chmod 0644 *.pem *.key");
  ca = d + "/ca.pem";
  other_ca = d + "/other_ca.pem";
  ip_cert = {d + "/ip.pem", d + "/ip.key"};
  ip6_cert = {d + "/ip6.pem", d + "/ip6.key"};
  dns_only_cert = {d + "/dns.pem", d + "/dns.key"};
  no_san_cert = {d + "/nosan.pem", d + "/nosan.key"};
  no_san_cert2 = {d + "/nosan2.pem", d + "/nosan2.key"};
  no_san6_cert = {d + "/nosan6.pem", d + "/nosan6.key"};
}

std::string TestPki::fingerprint(const std::string& cert_file) const {
  std::string out;
  shell("openssl x509 -noout -fingerprint -sha256 -in '" + cert_file + "'", &out);
  std::size_t eq = out.find('=');
  return eq == std::string::npos ? "" : "sha256:" + trim(out.substr(eq + 1));
}

std::string TestPki::spki_pin(const std::string& cert_file) const {
  std::string out;
  shell("openssl x509 -in '" + cert_file +
            "' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64",
        &out);
  return "sha256//" + trim(out);
}

}  // namespace nvrtest
