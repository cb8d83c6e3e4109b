// Pieces shared by the fixtures that start a real server (lighttpd, Apache
// httpd) for one test: temporary files and the server's own process, started
// and stopped by its pid. Their free port is listener.h's unused_port.
#ifndef NVRKIT_TESTS_SUPPORT_SERVER_PROCESS_H
#define NVRKIT_TESTS_SUPPORT_SERVER_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace nvrtest {

/// Writes `text` to `path` with mode 0644.
void write_text_file(const std::string& path, const std::string& text);
/// The whole of `path` ("" when it cannot be read).
std::string read_text_file(const std::string& path);
/// Lower-case hex MD5 / SHA-256 of `text`, for the servers' password files.
std::string md5_hex(const std::string& text);
std::string sha256_hex(const std::string& text);

/// Starts `argv` (argv[0] the binary) and waits up to ten seconds for it to
/// accept connections on 127.0.0.1:`port`. The child dies with the test
/// process. Returns its pid, or -1 with `error` set (and the child reaped)
/// when it exits or never listens; `log_path` is quoted in the error.
pid_t start_server(const std::vector<std::string>& argv, int port, const std::string& log_path,
                   std::string& error);
/// Stops `pid` (SIGTERM, then SIGKILL after five seconds) and reaps it.
void stop_server(pid_t pid);

}  // namespace nvrtest

#endif
