#include "support/peer_netns.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "support/sandbox.h"

namespace nvrtest {
namespace {

long long now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

void write_line(int fd, const std::string& line) {
  std::string text = line + "\n";
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

std::string read_line(int fd, int timeout_ms) {
  std::string line;
  long long deadline = now_ms() + timeout_ms;
  for (;;) {
    // A line once begun is read to its end whatever the time-out: its writer
    // wrote it whole, so the rest is there, however late a loaded machine
    // lets this reader get to it. Dropping the part read would lose the line
    // (a "stop" that the peer then never sees). The guard only ends a wait
    // on a writer that died mid-line.
    long long left = line.empty() ? deadline - now_ms() : 10000;
    if (left < 0) return "";
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return "";
    char c;
    if (read(fd, &c, 1) != 1) return "";
    if (c == '\n') return line;
    line += c;
  }
}

bool sh(const std::string& command) {
  std::string output;
  int status = nvrtest::shell(command, &output);
  if (status != 0) ADD_FAILURE() << "`" << command << "` exited with " << status << ": " << output;
  return status == 0;
}

DescriptorsUsedUp::DescriptorsUsedUp() {
  rlimit lim;
  getrlimit(RLIMIT_NOFILE, &lim);
  saved_limit_ = lim.rlim_cur;
  lim.rlim_cur = 256;
  setrlimit(RLIMIT_NOFILE, &lim);
  for (;;) {
    int fd = open("/dev/null", O_RDONLY);
    if (fd < 0) break;
    held_.push_back(fd);
  }
}

DescriptorsUsedUp::~DescriptorsUsedUp() {
  for (int fd : held_) close(fd);
  rlimit lim;
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = saved_limit_;
  setrlimit(RLIMIT_NOFILE, &lim);
}

bool wait_link_up(const std::string& dev, const std::string& prefix, int timeout_ms) {
  long long deadline = now_ms() + timeout_ms;
  do {
    std::string out;
    nvrtest::shell(prefix + "ip -o link show dev " + dev, &out);
    if (out.find(" state UP ") != std::string::npos) return true;
    usleep(5000);
  } while (now_ms() < deadline);
  ADD_FAILURE() << dev << " did not come up";
  return false;
}

void PeerNetns::Channel::say(const std::string& line) { write_line(out_, line); }
std::string PeerNetns::Channel::listen(int timeout_ms) { return read_line(in_, timeout_ms); }

PeerNetns::PeerNetns(Body body) {
  int up[2], down[2];
  if (pipe(up) != 0) return;
  if (pipe(down) != 0) {
    close(up[0]);
    close(up[1]);
    return;
  }
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    close(up[0]);
    close(down[1]);
    if (unshare(CLONE_NEWNET) != 0 || nvrtest::shell("ip link set lo up") != 0) _exit(99);
    Channel channel(down[0], up[1]);
    channel.say("ready");
    if (channel.listen(60000) != "go") _exit(98);
    int code = body ? body(channel) : (channel.listen(600000), 0);
    _exit(code);
  }
  close(up[1]);
  close(down[0]);
  up_ = up[0];
  down_ = down[1];
  if (pid < 0 || read_line(up_, 10000) != "ready") {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    return;
  }
  pid_ = pid;
}

PeerNetns::~PeerNetns() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (up_ >= 0) close(up_);
  if (down_ >= 0) close(down_);
}

std::string PeerNetns::enter() const { return "nsenter -t " + std::to_string(pid_) + " -n "; }

int PeerNetns::run(const std::string& command, std::string* output) const {
  return nvrtest::shell(enter() + command, output);
}

void PeerNetns::start() { tell("go"); }

std::string PeerNetns::hear(int timeout_ms) { return read_line(up_, timeout_ms); }

void PeerNetns::tell(const std::string& line) { write_line(down_, line); }

int PeerNetns::wait_exit(int timeout_ms) {
  if (reaped_) return exit_code_;
  long long deadline = now_ms() + timeout_ms;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    if (now_ms() > deadline) return -1;
    usleep(2000);
  }
}

}  // namespace nvrtest
