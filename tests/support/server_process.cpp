/*
 * Runs a real server as a child process and supplies the files and digests its configuration
 * needs. start_server treats the server as up once its port accepts a connection, and hands back a
 * pid that the caller later gives to stop_server. When startup fails after the fork, the child is
 * already reaped and the log text is in the error.
 */
#include "support/server_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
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

namespace nvrtest {

void write_text_file(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  // Sets the mode explicitly, because the one given at creation depends on the umask.
  chmod(path.c_str(), 0644);
}

std::string read_text_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {
// libcrypto's digests, apart from the library's engine, so a fixture's
// password file does not depend on the code under test.
std::string evp_hex(const EVP_MD* md, const std::string& text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, md, nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    // High half first: byte 0xa7 becomes "a7", so MD5's 16 bytes give 32 characters.
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 15]);
  }
  return out;
}
}  // namespace

std::string md5_hex(const std::string& text) { return evp_hex(EVP_md5(), text); }

std::string sha256_hex(const std::string& text) { return evp_hex(EVP_sha256(), text); }

pid_t start_server(const std::vector<std::string>& argv, int port, const std::string& log_path,
                   std::string& error) {
  pid_t pid = fork();
  if (pid < 0) {
    error = "fork failed";
    return -1;
  }
  if (pid == 0) {
    // The server goes away with the test process, however that ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] must be a usable path. It returns only on failure,
    // and the parent then sees status 127 as an exit at start.
    execv(args[0], args.data());
    _exit(127);
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    int status;
    // Checked before the port, so a server that dies is reported at once. The server must stay in
    // the foreground: one that detaches lets this pid exit and counts as failed.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      error = argv[0] + " exited at start: " + read_text_file(log_path);
      return -1;
    }
    if (loopback_accepts(port)) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  error = argv[0] + " did not start listening: " + read_text_file(log_path);
  return -1;
}

void stop_server(pid_t pid) {
  // Accepts the -1 of a failed start. Passed on to kill, 0 or -1 would signal a whole group or
  // every process it may reach.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status;
  // Leaves the loop once the child is reaped, or if waitpid fails because there is no such child.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace nvrtest
