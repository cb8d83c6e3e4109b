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
  kFailed = 1,           // the operation ran and failed (bad reply, check failed, ...)
  kUsage = 2,            // bad arguments
  kUnreachable = 3,      // no connection to the peer, no echo reply, no neighbour entry
  kRefused = 4,          // the peer refused the credentials (HTTP 401)
  kNotFound = 5,         // the peer answered 404 / the thing asked for does not exist
  kIoError = 6,          // a local file could not be read or written
  kTlsFailed = 7,        // TLS failed: handshake, certificate not trusted, name, pin or first-use mismatch
  kFallback = 8,         // connected, but not through the interface named with -i
  kNotPermitted = 9,     // the system did not permit the operation (ping without CAP_NET_RAW or ping group)
  kNoUsableScheme = 10,  // the peer offers only authorisation schemes nvrctl cannot answer
};

/// One row of the exit-code table: the code, its short name (a failure's
/// "error" in --json) and what it means.
struct ExitRow {
  int code;
  const char* name;
  const char* meaning;
};
/// Every exit code, in order: the one table --help, the man page and the
/// README show.
const std::vector<ExitRow>& exit_table();
/// The table as --help prints it after the subcommands ("Exit status:" and
/// one indented row a code).
std::string exit_table_text();

/// Options every subcommand shares.
struct Globals {
  bool json = false;
  bool verbose = false;  // -v: the library's log lines on standard error
  bool quiet = false;    // -q: nothing on standard error, only the result
};

/// The process's options, for the helpers below.
Globals& globals();

/// Routes the library's log lines: dropped unless -v, then written to
/// standard error with their control bytes escaped.
void install_log_sink();
/// The library's last log line about TLS ("tls: ..."), escaped, and forgets
/// it; empty when there was none since the last call.
std::string take_tls_log_line();

/// `text` with the bytes 0x00-0x1F and 0x7F written as \xHH, so a peer's
/// text cannot move the cursor or forge lines on the terminal. With
/// `keep_tab_lf`, TAB and LF pass as they are.
std::string printable(const std::string& text, bool keep_tab_lf = false);

/// A peer's reply for the terminal, reversibly: "\\" for a backslash, \xHH
/// for C0 controls (TAB and LF kept), DEL, the C1 controls (raw or as UTF-8)
/// and every byte that is not part of well-formed UTF-8; other UTF-8 as it
/// is. Call it on a stream piece by piece: an incomplete UTF-8 sequence at
/// the end of a piece waits in `*carry` for the next piece (`at_end` true
/// escapes what is left).
std::string reply_text(const std::string& piece, std::string* carry, bool at_end);
/// True when `text` is well-formed UTF-8 throughout.
bool valid_utf8(const std::string& text);

/// Milliseconds as text with fixed decimals ("12.345").
std::string ms_text(double ms);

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
  std::string env;      // --password-env
};
/// Adds --password-file, --password-env and --password-stdin to a subcommand.
void add_secret_options(CLI::App* cmd, SecretSource& source, const std::string& what);
/// Reads the secret from the file, standard input, or a prompt without echo
/// on the terminal. kOk when read; otherwise (with a message on standard
/// error) kIoError when the file cannot be read, kUsage when no source gives
/// one or the variable named by --password-env is not set.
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

/// Prints an error on standard error (unless -q) and returns `code`. With
/// --json, also one JSON object on standard output, {"error":NAME,
/// "reason":MESSAGE,"exit":CODE}, unless the subcommand printed its result
/// object already (see json_failure_fields).
int fail(int code, const std::string& message);
/// The fields a failing result object carries in --json ("error", "reason"
/// and "exit", each after a comma), for a subcommand whose result object
/// states a failure itself; marks the failure as printed, so a later fail()
/// prints no second object.
std::string json_failure_fields(int code, const std::string& message);
/// Tells fail() that standard output holds a JSON result already.
void json_result_printed();
/// Prints a note on standard error unless -q.
void note(const std::string& message);

/// A peer named on the command line: "host", "host:port", "[v6]:port", a
/// bare IPv6 address without a port ("::1", "fe80::1%eth0"),
/// "http://host[:port][/path]" or "https://host[:port][/path]". An IPv6
/// host may carry a zone: "fe80::1%eth0", "[fe80::1%eth0]:80", and in a URL
/// "http://[fe80::1%25eth0]:80/" (RFC 6874); `host` then holds
/// "fe80::1%eth0", without brackets.
struct HostArgument {
  std::string host;
  int port = 0;      // 0: none given in the text
  std::string path;  // from a URL, empty otherwise
  bool tls = false;  // an https:// URL
};
/// Parses `text` into `host_arg`. False, with the reason in `*error`, for an
/// empty or malformed host, a port outside 1-65535, or a scheme other than
/// http and https.
bool parse_host(const std::string& text, HostArgument* host_arg, std::string* error);

/// "host:port" for messages and the first-use store's records; an IPv6 host
/// ("::1", "fe80::1%eth0") as "[canonical%zone]:port", the library's form.
std::string host_port_text(const std::string& host, int port);
/// The host of a Host field: an IPv6 host in brackets and without its zone,
/// which means something only on this machine (RFC 6874 section 4).
std::string host_field_text(const std::string& host);

/// For -i IFACE: kOk when `name` is empty, "auto", or an interface that
/// exists and is up; otherwise kNotFound, with the error said.
int check_interface(const std::string& name);

/// Milliseconds of a steady clock, for step timings.
double now_ms();

}  // namespace nvrctl

#endif
