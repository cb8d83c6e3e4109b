#include "support/nginx_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/listener.h"
#include "support/sandbox.h"

namespace nvrtest {

namespace {

const char* const kCandidates[] = {"/usr/sbin/nginx", "/usr/local/sbin/nginx"};

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  chmod(path.c_str(), 0644);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A port where nothing listens on the IPv6 `address`, as unused_port().
int unused_port6(const std::string& address) {
  int port = -1;
  int fd = listen_tcp6_at(address.c_str(), 0, &port, 1);
  if (fd < 0) return -1;
  close(fd);
  return port;
}

}  // namespace

std::string NginxServer::binary() {
  for (const char* path : kCandidates)
    if (access(path, X_OK) == 0) return path;
  return "";
}

NginxServer::NginxServer() : dir_(new TempDir) {
  // The free port is found by binding and releasing it, so another process
  // may take it before nginx does: try a few ports.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) start_once();
}

NginxServer::NginxServer(const std::string& address) : dir_(new TempDir), address_(address) {
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) start_once();
}

NginxServer::NginxServer(const NginxTls& tls) : dir_(new TempDir), tls_(new NginxTls(tls)) {
  if (!tls.address.empty()) address_ = tls.address;
  for (int attempt = 0; attempt < (tls.port != 0 ? 1 : 5) && pid_ < 0; ++attempt) start_once();
}

NginxServer::~NginxServer() { stop(); }

std::string NginxServer::www() const { return dir_->path() + "/www"; }

bool NginxServer::start_once() {
  std::string bin = binary();
  if (bin.empty()) {
    error_ = "nginx is not installed";
    return false;
  }
  const bool v6 = address_.find(':') != std::string::npos;
  // An IPv6 "::" is reached for the readiness check through "::1".
  const std::string probe = address_ == "::" ? "::1" : address_;
  port_ = tls_ && tls_->port != 0 ? tls_->port : v6 ? unused_port6(probe) : unused_port();
  const std::string& d = dir_->path();
  chmod(d.c_str(), 0755);
  mkdir((d + "/www").c_str(), 0755);
  mkdir((d + "/tmp").c_str(), 0755);
  write_file(d + "/www/status.txt", "camera ok\n");
  std::string listen_extra, tls_lines;
  if (tls_) {
    write_file(d + "/www/index.html", "camera index\n");
    listen_extra = " ssl";
    tls_lines = "    ssl_certificate " + tls_->cert + ";\n    ssl_certificate_key " + tls_->key + ";\n";
    if (!tls_->protocols.empty()) tls_lines += "    ssl_protocols " + tls_->protocols + ";\n";
    if (!tls_->ciphers.empty()) tls_lines += "    ssl_ciphers " + tls_->ciphers + ";\n";
  }
  write_file(d + "/htpasswd", std::string(kUser) + ":{PLAIN}" + kPassword + "\n");
  std::ostringstream conf;
  conf << "daemon off;\n"
       << "master_process off;\n"
       << "worker_processes 1;\n"
       << "pid " << d << "/nginx.pid;\n"
       << "error_log " << d << "/error.log warn;\n"
       << "events { worker_connections 1024; }\n"
       << "http {\n"
       << "  access_log off;\n"
       << "  client_body_temp_path " << d << "/tmp/body;\n"
       << "  proxy_temp_path " << d << "/tmp/proxy;\n"
       << "  fastcgi_temp_path " << d << "/tmp/fastcgi;\n"
       << "  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
       << "  scgi_temp_path " << d << "/tmp/scgi;\n"
       << "  keepalive_requests 100000;\n"
       << "  server {\n"
       << "    listen " << (v6 ? "[" + address_ + "]" : address_) << ":" << port_ << listen_extra
       << (v6 ? " ipv6only=on" : "") << " backlog=4096;\n"
       << tls_lines << "    root " << d << "/www;\n"
       << "    location = /status.txt {\n"
       << "      auth_basic \"camera\";\n"
       << "      auth_basic_user_file " << d << "/htpasswd;\n"
       << "    }\n"
       << "    location /chunked/ {\n"
       << "      alias " << d << "/www/;\n"
       << "      ssi on;\n"
       << "      ssi_types *;\n"
       << "    }\n"
       << "    location /api/ {\n"
       << "      default_type application/json;\n"
       << "      return 200 '{\"err_no\":0,\"err_str\":\"ok\"}';\n"
       << "    }\n"
       << "    location /api_busy/ {\n"
       << "      default_type application/json;\n"
       << "      return 200 '{\"err_no\":\"12\",\"err_str\":\"busy\"}';\n"
       << "    }\n"
       << "  }\n"
       << "}\n";
  write_file(d + "/nginx.conf", conf.str());

  pid_t pid = fork();
  if (pid < 0) {
    error_ = "fork failed";
    return false;
  }
  if (pid == 0) {
    // nginx goes away with the test process, however that ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::string prefix = d + "/";
    std::string conf_path = d + "/nginx.conf";
    std::string err_path = d + "/error.log";
    execl(bin.c_str(), bin.c_str(), "-p", prefix.c_str(), "-e", err_path.c_str(), "-c", conf_path.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      error_ = "nginx exited at start: " + read_file(d + "/error.log");
      return false;
    }
    int probe_fd = v6 ? connect_tcp6(probe.c_str(), port_) : -1;
    if (probe_fd >= 0) close(probe_fd);
    if (v6 ? probe_fd >= 0 : loopback_accepts(port_)) {
      pid_ = pid;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  error_ = "nginx did not start listening: " + read_file(d + "/error.log");
  return false;
}

void NginxServer::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
}

}  // namespace nvrtest
