#include "support/log_capture.h"

#include "hostutil.h"

namespace nvrtest {

LogCapture::LogCapture() { hostutil_set_log_sink(&LogCapture::sink, this); }

LogCapture::~LogCapture() { hostutil_set_log_sink(nullptr, nullptr); }

void LogCapture::sink(int which, const char* message, void* context) {
  auto* self = static_cast<LogCapture*>(context);
  std::lock_guard<std::mutex> guard(self->lock_);
  self->lines_.push_back({which, message});
}

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard<std::mutex> guard(lock_);
  return lines_;
}

bool LogCapture::contains(const std::string& needle) const { return count(needle) > 0; }

int LogCapture::count(const std::string& needle) const {
  std::lock_guard<std::mutex> guard(lock_);
  int n = 0;
  for (const LogLine& l : lines_)
    if (l.text.find(needle) != std::string::npos) ++n;
  return n;
}

std::string LogCapture::dump() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::string all;
  for (const LogLine& l : lines_) all += (l.which ? "[debug] " : "[console] ") + l.text + "\n";
  return all;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> guard(lock_);
  lines_.clear();
}

}  // namespace nvrtest
