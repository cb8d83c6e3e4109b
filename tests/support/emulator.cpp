#include "support/emulator.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace nvrtest {

const std::string& emulator() {
  static const std::string name = [] {
    const char* e = std::getenv("NVRKIT_TEST_EMULATOR");
    return std::string(e != nullptr ? e : "");
  }();
  return name;
}

std::string target_program(const std::string& program) {
  return emulator().empty() ? program : emulator() + " " + program;
}

std::string target_executable(const std::string& program, const std::string& dir) {
  if (emulator().empty()) return program;
  const std::string script = dir + "/" + program.substr(program.rfind('/') + 1);
  std::ofstream(script) << "#!/bin/sh\nexec " << emulator() << " '" << program << "' \"$@\"\n";
  chmod(script.c_str(), 0755);
  return script;
}

}  // namespace nvrtest
