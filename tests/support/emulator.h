// The suite under a user-mode emulator: a cross build runs its tests
// through qemu-user (CMAKE_CROSSCOMPILING_EMULATOR), and ctest names the
// emulator to each test in NVRKIT_TEST_EMULATOR. Programs of the build that
// a test starts go through it too (binfmt_misc may be absent), and what the
// emulator cannot do is skipped, saying what it lacks. On the target itself
// the variable is unset and every test runs.
#ifndef NVRKIT_TESTS_SUPPORT_EMULATOR_H
#define NVRKIT_TESTS_SUPPORT_EMULATOR_H

#include <gtest/gtest.h>

#include <string>

namespace nvrtest {

/// The emulator's command, "" when the tests run on the target itself.
const std::string& emulator();

/// A shell command word for `program`, a program of the build: the emulator
/// and the program under emulation, the program alone otherwise.
std::string target_program(const std::string& program);

/// A path that runs `program` when executed, for callers that take one
/// word (a shell completion's COMP_WORDS[0]): `program` itself, or under the
/// emulator a script in `dir` of the program's own name that runs it there.
std::string target_executable(const std::string& program, const std::string& dir);

/// What qemu-user lacks, in the words of the skips.
inline constexpr const char* kEmulatorMulticast =
    "qemu-user answers IP_MULTICAST_IF, IP_MULTICAST_ALL and IP_ADD_MEMBERSHIP with ENOPROTOOPT or ENODEV";
inline constexpr const char* kEmulatorPacketStamps =
    "the test camera's packet socket, which stamps each SYN it sees (SO_TIMESTAMPNS), does not start under "
    "qemu-user";
inline constexpr const char* kEmulatorBoundDevice =
    "qemu-user's getsockopt(SO_BINDTODEVICE) reads an int: a bound socket's name fails (EINVAL), an unbound "
    "one gives a stray byte";

}  // namespace nvrtest

/// Skips the current test under an emulator; `lacks` says what the emulator
/// does not do that the test needs.
#define NVRTEST_SKIP_UNDER_EMULATOR(lacks)                                               \
  do {                                                                                   \
    if (!::nvrtest::emulator().empty())                                                  \
      GTEST_SKIP() << "under the emulator (" << ::nvrtest::emulator() << "): " << lacks; \
  } while (0)

#endif
