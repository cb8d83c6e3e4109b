// Captures every message the library sends to the host's two logs.
#ifndef NVRKIT_TESTS_SUPPORT_LOG_CAPTURE_H
#define NVRKIT_TESTS_SUPPORT_LOG_CAPTURE_H

#include <mutex>
#include <string>
#include <vector>

namespace nvrtest {

struct LogLine {
  int which;  // HOSTUTIL_LOG_CONSOLE or HOSTUTIL_LOG_DEBUG
  std::string text;
};

/// While alive, every log message is recorded here instead of being written.
/// One capture at a time.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const;
  /// True when some message contains `needle`.
  bool contains(const std::string& needle) const;
  /// Number of messages that contain `needle`.
  int count(const std::string& needle) const;
  /// Every message joined with line ends, for failure output.
  std::string dump() const;
  void clear();

 private:
  static void sink(int which, const char* message, void* context);
  mutable std::mutex lock_;
  std::vector<LogLine> lines_;
};

}  // namespace nvrtest

#endif
