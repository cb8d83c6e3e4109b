#include "support/npm_peer.h"

#include <map>

#include "support/sandbox.h"

namespace nvrtest {

std::string npm_peer_dir(const std::string& source_dir, const std::string& build_dir,
                         const std::vector<std::string>& scripts, std::string* why) {
  struct Outcome {
    std::string dir, reason;
  };
  static std::map<std::string, Outcome> tried;
  auto found = tried.find(build_dir);
  if (found == tried.end()) {
    Outcome outcome;
    if (shell("command -v node >/dev/null && command -v npm >/dev/null") != 0) {
      outcome.reason = "node or npm is not installed";
    } else {
      std::string copy = "mkdir -p " + build_dir + " && cp " + source_dir + "/package.json " + source_dir +
                         "/package-lock.json";
      for (const std::string& s : scripts) copy += " " + source_dir + "/" + s;
      std::string out;
      if (shell(copy + " " + build_dir + " && cd " + build_dir +
                    " && timeout 120 npm ci --no-audit --no-fund --loglevel=error",
                &out) == 0)
        outcome.dir = build_dir;
      else
        outcome.reason = "npm ci could not install the onvif package (registry unavailable?): " + out;
    }
    found = tried.emplace(build_dir, outcome).first;
  }
  *why = found->second.reason;
  return found->second.dir;
}

}  // namespace nvrtest
