#include "support/npm_package.h"

#include <map>
#include <mutex>
#include <utility>

#include "support/sandbox.h"

namespace nvrtest {

std::string npm_ci(const std::string& source_dir, const std::string& build_dir, std::string* why) {
  static std::mutex lock;
  static std::map<std::string, std::pair<bool, std::string>> done;  // build_dir -> installed, reason
  std::lock_guard<std::mutex> g(lock);
  auto it = done.find(build_dir);
  if (it == done.end()) {
    std::pair<bool, std::string> r{false, std::string()};
    std::string out;
    if (shell("command -v npm >/dev/null") != 0)
      r.second = "npm is not installed";
    else if (shell("mkdir -p '" + build_dir + "' && cp '" + source_dir + "/package.json' '" + source_dir +
                       "/package-lock.json' '" + build_dir + "' && cd '" + build_dir +
                       "' && timeout 120 npm ci --no-audit --no-fund --loglevel=error",
                   &out) == 0)
      r.first = true;
    else
      r.second = "npm ci failed in " + build_dir + " (registry unavailable?): " + out;
    it = done.emplace(build_dir, r).first;
  }
  *why = it->second.second;
  return it->second.first ? build_dir : std::string();
}

}  // namespace nvrtest
