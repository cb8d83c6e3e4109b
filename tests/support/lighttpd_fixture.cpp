#include "support/lighttpd_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "support/listener.h"
#include "support/sandbox.h"
#include "support/server_process.h"

namespace nvrtest {

namespace {
const char* const kCandidates[] = {"/usr/sbin/lighttpd", "/usr/local/sbin/lighttpd"};
const char* const kModuleDirs[] = {"/usr/lib/lighttpd", "/usr/local/lib/lighttpd"};
}  // namespace

std::string LighttpdServer::binary() {
  for (const char* path : kCandidates)
    if (access(path, X_OK) == 0) return path;
  return "";
}

LighttpdServer::LighttpdServer() : dir_(new TempDir) {
  // The free port is found by binding and releasing it, so another process
  // may take it first: try a few ports.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) start_once();
}

LighttpdServer::~LighttpdServer() {
  stop_server(pid_);
  pid_ = -1;
}

std::string LighttpdServer::error_log() const { return read_text_file(dir_->path() + "/error.log"); }

std::string LighttpdServer::docroot() const { return dir_->path() + "/www"; }

bool LighttpdServer::start_once() {
  std::string bin = binary();
  if (bin.empty()) {
    error_ = "lighttpd is not installed";
    return false;
  }
  port_ = unused_port();
  const std::string& d = dir_->path();
  chmod(d.c_str(), 0755);
  for (const char* sub : {"/www", "/www/md5", "/www/sha256", "/www/dual", "/www/open"})
    mkdir((d + sub).c_str(), 0755);
  for (const char* sub : {"/www/md5", "/www/sha256", "/www/dual", "/www/open"})
    write_text_file(d + sub + "/status.txt", "camera ok\n");
  // htdigest lines: user:realm:H(user:realm:password). lighttpd takes an
  // MD5 line for MD5 and a SHA-256 line for SHA-256 from the same file.
  std::string a1 = std::string(kUser) + ":" + kRealm + ":" + kPassword;
  write_text_file(d + "/htdigest", std::string(kUser) + ":" + kRealm + ":" + md5_hex(a1) + "\n" + kUser +
                                       ":" + kRealm + ":" + sha256_hex(a1) + "\n");
  std::string modules;
  for (const char* m : kModuleDirs)
    if (access((std::string(m) + "/mod_auth.so").c_str(), R_OK) == 0) modules = m;
  auto rule = [](const char* path, const char* algorithm) {
    std::ostringstream r;
    r << "  \"" << path << "\" => ( \"method\" => \"digest\", \"realm\" => \"" << kRealm
      << "\", \"require\" => \"valid-user\", \"algorithm\" => \"" << algorithm << "\" )";
    return r.str();
  };
  std::ostringstream conf;
  conf << "server.document-root = \"" << d << "/www\"\n"
       << "server.bind = \"127.0.0.1\"\n"
       << "server.port = " << port_ << "\n"
       << "server.errorlog = \"" << d << "/error.log\"\n"
       << "server.max-keep-alive-requests = 100000\n"
       // Refused credentials are answered at once, not after lighttpd's
       // deliberate delay, so the tests of refusal stay fast.
       << "server.feature-flags = ( \"auth.delay-invalid-creds\" => \"disable\" )\n";
  if (!modules.empty()) conf << "server.modules-dir = \"" << modules << "\"\n";
  conf << "server.modules = ( \"mod_auth\", \"mod_authn_file\" )\n"
       << "auth.backend = \"htdigest\"\n"
       << "auth.backend.htdigest.userfile = \"" << d << "/htdigest\"\n"
       << "auth.require = (\n"
       << rule("/md5/", "MD5") << ",\n"
       << rule("/sha256/", "SHA-256") << ",\n"
       << rule("/dual/", "SHA-256|MD5") << "\n"
       << ")\n";
  write_text_file(d + "/lighttpd.conf", conf.str());
  pid_ = start_server({bin, "-D", "-f", d + "/lighttpd.conf"}, port_, d + "/error.log", error_);
  return pid_ > 0;
}

}  // namespace nvrtest
