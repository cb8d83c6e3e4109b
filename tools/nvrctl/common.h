// Shared pieces of nvrctl's subcommands: exit codes, output, secrets.
#ifndef NVRCTL_COMMON_H
#define NVRCTL_COMMON_H

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

namespace nvrctl {

/// Exit codes: distinct for usage errors, unreachable peers and refused
/// credentials, so scripts can tell them apart.
enum ExitCode : int {
  kOk = 0,
  kFailed = 1,       // the operation ran and failed (bad reply, check failed, ...)
  kUsage = 2,        // bad arguments
  kUnreachable = 3,  // no connection to the peer, no echo reply, no neighbour entry
  kRefused = 4,      // the peer refused the credentials (HTTP 401)
  kNotFound = 5,     // the peer answered 404 / the thing asked for does not exist
  kIoError = 6,      // a local file could not be read or written
  kTlsFailed = 7,    // TLS failed: handshake, certificate not trusted, name, pin or first-use mismatch
};

/// Options every subcommand shares.
struct Globals {
  bool json = false;
};

/// A subcommand's body: returns an exit code.
using Action = std::function<int()>;

/// Each area of the tool (demo, net, codec, diag, camera) adds its
/// subcommands through a registrar defined in its own file; when a
/// subcommand is chosen its callback stores the action to run.
using AddCommands = void (*)(CLI::App& app, Globals& globals, Action& action);
struct Registrar {
  Registrar(int order, AddCommands add);
};
/// The registered areas in their order.
std::vector<std::pair<int, AddCommands>>& registered_areas();

/// Where a secret comes from: never the command line, where ps shows it.
struct SecretSource {
  std::string file;     // --password-file
  bool stdin_ = false;  // --password-stdin
};
/// Adds --password-file and --password-stdin to a subcommand.
void add_secret_options(CLI::App* cmd, SecretSource& source, const std::string& what);
/// Reads the secret from the file, standard input, or a prompt without echo
/// on the terminal. kOk when read; otherwise (with a message on standard
/// error) kIoError when the file cannot be read, kUsage when no source gives
/// one.
int read_secret(const SecretSource& source, const std::string& prompt, std::string* secret);

/// What a THTTPSession state means, and the exit code nvrctl gives it.
const char* http_state_name(int state);
int exit_code_for_http_state(int state);

/// Reads the whole of `path` into `data`. False when it cannot be opened or
/// read (a directory, a read error): never a partial or empty "success".
bool read_file(const std::string& path, std::string* data);
/// The first line of `path` without its line end; false as read_file, or
/// when the file is empty.
bool read_first_line(const std::string& path, std::string* line);

/// A writable, NUL-terminated copy of `s`, for the library's char* parameters.
std::vector<char> c_text(const std::string& s);

/// A JSON string of `text` for --json output; bytes that are not UTF-8 come
/// out as the code points of the same numbers, so the output stays JSON.
std::string json_quote(const std::string& text);

/// Prints an error on standard error and returns `code`.
int fail(int code, const std::string& message);

/// Milliseconds of a steady clock, for step timings.
double now_ms();

}  // namespace nvrctl

#endif
