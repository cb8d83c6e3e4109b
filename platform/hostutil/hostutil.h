/* Host utility services of the recorder platform: logging, a time stamp, a
 * byte swap, command execution and a cross-process file lock.
 *
 * This is a stand-in with C linkage. A recorder may install its own library
 * with the same functions in its place; nvrkit only calls what is declared
 * here and relies on nothing else. */
#ifndef NVRKIT_PLATFORM_HOSTUTIL_H
#define NVRKIT_PLATFORM_HOSTUTIL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One message to the main log (standard error). The stand-in adds the time,
 * the process id and the thread id; a message is written as one whole line
 * even when many threads log at once. Returns the length of the message;
 * -1 when it could not be formatted, or when memory to put the line
 * together ran out and the line was dropped. */
int log_Console(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* One message to the debug log. Where it goes is set by the environment
 * variable HOSTUTIL_DEBUG_LOG: a file path (appended to), "-" for standard
 * error, or "off"; unset means standard error too, tagged "debug". */
int log_Debug(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* Which log a captured message came from. */
enum { HOSTUTIL_LOG_CONSOLE = 0, HOSTUTIL_LOG_DEBUG = 1 };

/* Capture for tests and embedding programs: while a sink is installed every
 * message is handed to it (formatted, without the prefix and without a line
 * end added) instead of being written. The sink may be called from many
 * threads at once. Pass a null sink to restore normal output. */
typedef void (*hostutil_log_sink)(int which, const char* message, void* context);
void hostutil_set_log_sink(hostutil_log_sink sink, void* context);

/* Milliseconds from a monotonic clock: never goes backwards. */
int64_t current_time_stamp(void);

/* The low 16 bits of value with their two bytes exchanged. */
int b2l2(int value);

/* Runs the executable at path with the given arguments (a null pointer ends
 * the list), without a shell, and waits for it. The three leading arguments
 * are reserved and must be zero. Returns 0 only when the program ran and
 * exited with status 0; -1 when it could not be started, otherwise its exit
 * status (or 128 + signal). */
int vort_exec(int reserved1, int reserved2, int reserved3, const char* path, ...);

/* Takes an exclusive lock, shared by all processes, named by the file at
 * path (created when missing), blocking until it is held. *handle (set to 0
 * by the caller) is filled with what vos_file_unlock needs. Returns 0 when
 * held, -1 when the file cannot be opened or locked. */
int vos_file_lock(const char* path, int* handle);

/* Releases a lock taken by vos_file_lock and sets *handle back to 0. */
int vos_file_unlock(int* handle);

#ifdef __cplusplus
}
#endif

#endif
