// A second private network namespace for tests that need a real peer across
// a veth pair, and a few helpers for building interfaces inside namespaces.
#ifndef NVRKIT_TESTS_SUPPORT_PEER_NETNS_H
#define NVRKIT_TESTS_SUPPORT_PEER_NETNS_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace nvrtest {

/// A forked child that unshares CLONE_NEWNET (loopback up) and waits.
/// Interfaces are moved in with `ip link set X netns <pid()>` and set up with
/// run(). start() then runs the body, if any, inside the namespace; the body
/// and the test talk in lines (say/hear one way, tell/listen the other).
/// The body runs in a plain child: it reports through say() and its exit
/// code, never through GoogleTest assertions. The destructor ends the child.
class PeerNetns {
 public:
  class Channel;
  using Body = std::function<int(Channel&)>;

  explicit PeerNetns(Body body = nullptr);
  ~PeerNetns();
  PeerNetns(const PeerNetns&) = delete;
  PeerNetns& operator=(const PeerNetns&) = delete;

  /// False when the child or its namespace could not be made.
  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  /// Runs a command inside the namespace (through nsenter); its exit status.
  int run(const std::string& command, std::string* output = nullptr) const;
  /// The command prefix that runs a command inside the namespace.
  std::string enter() const;
  /// Lets the body run.
  void start();
  /// Next line from the body (without its line end); empty after
  /// `timeout_ms` without one.
  std::string hear(int timeout_ms);
  /// Sends a line to the body.
  void tell(const std::string& line);
  /// The body's exit code, or -1 when it did not end within `timeout_ms`.
  int wait_exit(int timeout_ms);

  /// The body's end of the line channel.
  class Channel {
   public:
    Channel(int in, int out) : in_(in), out_(out) {}
    void say(const std::string& line);
    std::string listen(int timeout_ms);

   private:
    int in_;
    int out_;
  };

 private:
  pid_t pid_ = -1;
  int up_ = -1;    // child -> test
  int down_ = -1;  // test -> child
  bool reaped_ = false;
  int exit_code_ = -1;
};

/// Reads one line from `fd`: empty when none begins within `timeout_ms`, or at
/// the end; a line once begun is read whole (its writer wrote it whole).
std::string read_line(int fd, int timeout_ms);

/// While alive, every descriptor this process may open is taken (the limit
/// lowered to 256 and the rest filled with /dev/null), so the next socket()
/// fails with EMFILE.
class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp();
  ~DescriptorsUsedUp();
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

 private:
  std::vector<int> held_;
  unsigned long saved_limit_ = 0;
};

/// Waits until `ip link` reports operational state UP for `dev` (the
/// carrier seen and the queue started: before that a veth drops what is
/// sent). `prefix` runs the command elsewhere, e.g. PeerNetns::enter().
bool wait_link_up(const std::string& dev, const std::string& prefix = "", int timeout_ms = 5000);

/// Runs a shell command and reports a failure with its output; true when it
/// exited with 0.
bool sh(const std::string& command);

}  // namespace nvrtest

#endif
