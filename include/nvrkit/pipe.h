// Byte-stream pipes between processes and between threads: a buffered base
// over two virtual primitives, and three ways of moving the bytes.
#ifndef NVRKIT_PIPE_H
#define NVRKIT_PIPE_H

#include <pthread.h>

#include "nvrkit/export.h"
#include "nvrkit/object.h"

/// Size of the read buffer that a buffered pipe refills in one primitive read.
constexpr int kPipeReadBufferSize = 8192;

/// Abstract byte pipe. `read`, `read_next` and `write` work over the two
/// virtual primitives `pipe_read` and `pipe_write` that a subclass supplies.
/// Virtual slots: the two destructors, display_status (inherited), pipe_read,
/// pipe_write. The read buffer is unguarded: one thread reads an object at a
/// time.
class NVRKIT_API TPipe : public TObject {
 public:
  /// Bytes fetched by one pipe_read and not yet delivered.
  unsigned char read_buffer[kPipeReadBufferSize];
  /// Chooses how read() works; set by the constructor.
  bool buffered;
  /// Valid bytes in read_buffer; after a failed refill the failed result
  /// (0 at end of data, negative on failure).
  int buffer_count;
  /// Index of the next byte of read_buffer to deliver.
  int buffer_pos;

  /// read_buffer is left as it is; buffer_count and buffer_pos start at 0.
  explicit TPipe(bool buffered);
  /// Releases nothing but the object.
  ~TPipe() override;

  /// Unbuffered: one pipe_read(buf, len), its result unchanged.
  /// Buffered: `len` when `len` <= 0, without touching the pipe. Otherwise
  /// delivers through read_next until `len` bytes are in `buf` and returns
  /// the count still missing: 0 once complete, a positive count when the
  /// data ended first (buffer_count is then 0), or the negative failure
  /// result of the primitive (buffer_count holds it too). Blocks as the
  /// primitive does.
  int read(unsigned char* buf, int len);
  /// Delivers up to `len` bytes from read_buffer, refilling it with one
  /// pipe_read of up to 8192 bytes only when every buffered byte has been
  /// delivered. Returns the count copied, or the refill's result when it is
  /// below 1 (0 at end of data, negative on failure); a `len` below 1 is
  /// returned without copying.
  int read_next(unsigned char* buf, int len);
  /// Writes `len` bytes, calling pipe_write as often as needed. Nothing
  /// happens when `len` <= 0. Stops early when pipe_write stores nothing
  /// (0) or fails (negative): what was stored before stays stored.
  void write(unsigned char* buf, int len);

  /// The base pipe moves nothing: -1.
  virtual int pipe_read(unsigned char* buf, int len);
  /// The base pipe moves nothing: -1.
  virtual int pipe_write(unsigned char* buf, int len);
};

/// A pipe made by pipe(2); both ends live in the object and stay open when it
/// is destroyed. When pipe(2) fails, the constructor logs "pipe=%d, errno=%d"
/// to the debug log, both descriptors are -1 and every read and write fails
/// at once with -1.
class NVRKIT_API TSysPipe : public TPipe {
 public:
  /// Read end, then write end, as pipe(2) fills them.
  int fds[2];

  explicit TSysPipe(bool buffered);
  /// Does not close fds.
  ~TSysPipe() override;

  /// read(2) on the read end, repeated while it is interrupted (EINTR,
  /// EAGAIN); the count (0 at end of data), or -1 on any other failure.
  int pipe_read(unsigned char* buf, int len) override;
  /// write(2) on the write end, repeated while it is interrupted (EINTR,
  /// EAGAIN); the count stored, or -1 on any other failure.
  int pipe_write(unsigned char* buf, int len) override;
};

/// A pipe over one descriptor that the caller holds and keeps open.
class NVRKIT_API TExternalPipe : public TPipe {
 public:
  /// The caller's descriptor; never closed by the object.
  int fd;

  TExternalPipe(bool buffered, int fd);
  ~TExternalPipe() override;

  /// One read(2) on fd; its result unchanged, -1 on failure.
  int pipe_read(unsigned char* buf, int len) override;
  /// One write(2) on fd; its result unchanged, -1 on failure.
  int pipe_write(unsigned char* buf, int len) override;
};

/// Size of the TDvrPipe ring; it holds at most kDvrPipeRingSize - 2 bytes.
constexpr int kDvrPipeRingSize = 262144;
/// Bytes a TDvrPipe holds when full.
constexpr int kDvrPipeCapacity = kDvrPipeRingSize - 2;

/// In-memory ring through which threads of one process stream bytes, with
/// blocking on empty and full. The transfers hold `mutex` for the whole
/// check-and-copy; one condition variable serves both directions, signalled
/// after a transfer only when a thread may be asleep on it. There is no end
/// of stream: a reader waits for as long as the ring stays empty.
class NVRKIT_API TDvrPipe : public TPipe {
 public:
  unsigned char ring[kDvrPipeRingSize];
  /// Index of the last byte consumed; the next byte read is at read_index + 1
  /// (wrapping). Starts at 262,143.
  int read_index;
  /// Index at which the next byte is stored. Starts at 0. Never equals
  /// read_index.
  int write_index;
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;

  explicit TDvrPipe(bool buffered);
  /// Destroys neither the mutex nor the condition variable.
  ~TDvrPipe() override;

  /// Waits while the ring is empty, then moves min(len, readable) bytes into
  /// `buf` and returns that count. A `len` below 1 returns 0 at once.
  int pipe_read(unsigned char* buf, int len) override;
  /// Waits while the ring is full, then stores min(len, writable) bytes and
  /// returns that count. A `len` below 1 returns 0 at once.
  int pipe_write(unsigned char* buf, int len) override;

  /// Bytes readable. Takes no lock.
  int data_available_for_read();
  /// Bytes writable; readable + writable is always 262,142. Takes no lock.
  int data_available_for_write();
  /// Stores `len` bytes; the caller guarantees 0 <= len <= writable. Takes no
  /// lock; a `len` outside that range stores nothing.
  void put(unsigned char* buf, int len);
  /// Removes `len` bytes into `buf`; the caller guarantees 0 <= len <=
  /// readable. Takes no lock; a `len` outside that range removes nothing.
  void get(unsigned char* buf, int len);
};

#endif
