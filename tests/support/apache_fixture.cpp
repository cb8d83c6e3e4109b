#include "support/apache_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "support/listener.h"
#include "support/sandbox.h"
#include "support/server_process.h"

namespace nvrtest {

namespace {
const char kBinary[] = "/usr/sbin/apache2";
const char kModules[] = "/usr/lib/apache2/modules";
}  // namespace

std::string ApacheServer::binary() {
  if (access(kBinary, X_OK) != 0) return "";
  if (access((std::string(kModules) + "/mod_auth_digest.so").c_str(), R_OK) != 0) return "";
  return kBinary;
}

ApacheServer::ApacheServer() : dir_(new TempDir) {
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) start_once();
}

ApacheServer::~ApacheServer() {
  stop_server(pid_);
  pid_ = -1;
}

std::string ApacheServer::docroot() const { return dir_->path() + "/www"; }

bool ApacheServer::start_once() {
  std::string bin = binary();
  if (bin.empty()) {
    error_ = "apache2 is not installed";
    return false;
  }
  port_ = unused_port();
  const std::string& d = dir_->path();
  chmod(d.c_str(), 0755);
  mkdir((d + "/www").c_str(), 0755);
  mkdir((d + "/www/secure").c_str(), 0755);
  write_text_file(d + "/www/secure/status.txt", "camera ok\n");
  std::string a1 = std::string(kUser) + ":" + kRealm + ":" + kPassword;
  write_text_file(d + "/htdigest", std::string(kUser) + ":" + kRealm + ":" + md5_hex(a1) + "\n");
  std::ostringstream conf;
  conf << "ServerRoot " << d << "\n"
       << "ServerName 127.0.0.1\n"
       << "Listen 127.0.0.1:" << port_ << "\n"
       << "PidFile " << d << "/httpd.pid\n"
       << "ErrorLog " << d << "/error.log\n"
       << "LogLevel warn\n"
       << "DefaultRuntimeDir " << d << "\n"
       << "Mutex file:" << d << " default\n"
       << "MaxKeepAliveRequests 0\n";
  for (const char* m : {"mpm_event", "authn_core", "authn_file", "authz_core", "authz_user", "auth_digest"})
    conf << "LoadModule " << m << "_module " << kModules << "/mod_" << m << ".so\n";
  conf << "DocumentRoot " << d << "/www\n"
       << "<Location /secure/>\n"
       << "  AuthType Digest\n"
       << "  AuthName \"" << kRealm << "\"\n"
       << "  AuthDigestDomain /secure/\n"
       << "  AuthDigestProvider file\n"
       << "  AuthUserFile " << d << "/htdigest\n"
       << "  AuthDigestQop auth\n"
       << "  AuthDigestAlgorithm MD5\n"
       << "  Require valid-user\n"
       << "</Location>\n";
  write_text_file(d + "/httpd.conf", conf.str());
  pid_ = start_server({bin, "-X", "-f", d + "/httpd.conf"}, port_, d + "/error.log", error_);
  return pid_ > 0;
}

}  // namespace nvrtest
