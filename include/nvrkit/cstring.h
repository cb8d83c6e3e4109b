// CString: the Windows-style text class over a growable byte string.
#ifndef NVRKIT_CSTRING_H
#define NVRKIT_CSTRING_H

#include <string>

#include "nvrkit/export.h"
#include "nvrkit/object.h"

/// A byte text with the familiar Windows-style interface. No character-set
/// handling and no lock: one object is used by one thread at a time.
///
/// The text normally holds no NUL byte; only operator+=(char) can put one in.
/// Operations that work on the text "as a C string" then see it only up to the
/// first NUL, and those that store a result back (MakeUpper, Trim*, Replace)
/// drop everything from that byte on.
///
/// Out-of-range counts and positions never reach memory outside the text:
/// Left/Right/Mid clamp them, Find and GetAt refuse them, GetBuffer refuses a
/// negative size. Copies and moves carry the text only, never a GetBuffer
/// buffer; the destructor releases a buffer still outstanding.
class NVRKIT_API CString : public TObject {
 public:
  /// The text; always followed by a terminating NUL in storage.
  std::string strText;
  /// The buffer handed out by GetBuffer (C allocator), or null when none is
  /// outstanding.
  char* pBuffer;

  /// Empty text.
  CString();
  /// Copy of the NUL-terminated `text`, which must not be null.
  CString(char const* text);
  /// Copies the text only: the new object has no outstanding buffer.
  CString(CString const& other);
  /// Takes the text only; `other` keeps its own buffer and is left empty.
  CString(CString&& other) noexcept;
  /// Releases an outstanding GetBuffer buffer along with the text.
  ~CString() override;

  /// Text = the other's text. An outstanding buffer of this object is
  /// released; the other keeps its own.
  CString& operator=(CString const& other);
  /// As the copy, taking the text; `other` is left with an empty text.
  CString& operator=(CString&& other) noexcept;
  /// Text = copy of the NUL-terminated `text` (not null). pBuffer untouched.
  void operator=(char const* text);
  /// Appends one byte, whatever its value (a NUL included).
  void operator+=(char c);

  /// Text becomes empty; returns 1. pBuffer untouched.
  int Empty();
  /// 1 when the text's length is 0, else 0.
  int IsEmpty();
  /// The text's length in bytes (its low 32 bits).
  int GetLength();
  /// Address of the text's first byte, NUL-terminated. Writing through it
  /// changes the text in place without changing its length; valid until the
  /// next operation that changes the text.
  operator char*();
  /// Byte at `index`; the length itself yields the terminating NUL. An index
  /// below 0 or above the length yields NUL as well.
  char GetAt(int index) const;

  /// 1 when both texts have the same length and bytes (case-sensitive,
  /// embedded NULs included), else 0.
  int operator==(CString const& other);
  /// Negation of operator==.
  int operator!=(CString const& other);
  /// 0 when the text's length equals strlen(`text`) and the bytes are equal,
  /// else 1.
  int operator!=(char const* text);
  /// strcasecmp of the text (as a C string) and `text` under the current
  /// locale: negative, zero or positive.
  int CompareNoCase(char const* text);

  /// The first `count` bytes (as a C string); the whole text when `count` is
  /// at least the length; empty for a count of 0 or below.
  CString Left(int count) const;
  /// The last `count` bytes (read as a C string); the whole text when `count`
  /// is at least the length; empty for a count of 0 or below.
  CString Right(int count) const;
  /// Up to `count` bytes from `start` on (as a C string: an embedded NUL ends
  /// the text). A negative start counts as 0, a negative count as 0, a start
  /// at or past the end gives the empty text and a count running past the end
  /// stops at the end.
  CString Mid(int start, int count) const;

  /// Lowest position at or after `start` where `needle` occurs in the text
  /// (as a C string), or -1. An empty needle yields `start`. A start below 0
  /// or beyond the length yields -1.
  int Find(char const* needle, int start = 0) const;
  /// Replaces non-overlapping occurrences of `old_text` by `new_text`, left
  /// to right, without rescanning; returns how many were replaced. An empty
  /// `old_text` replaces nothing and returns 0. Returns 0 with the text
  /// unchanged when the output cannot be allocated.
  int Replace(char const* old_text, char const* new_text);
  /// Upper-cases every byte for which islower() holds (current locale).
  void MakeUpper();
  /// Removes from the start every byte found in the set `chars` (not null).
  void TrimLeft(char const* chars);
  /// Removes from the end every byte found in the set `chars` (not null).
  void TrimRight(char const* chars);
  /// Text = printf-style formatting of the arguments. A result longer than
  /// 4,095 bytes is cut at 4,095.
  void Format(char const* format, ...) __attribute__((format(printf, 2, 3)));

  /// Hands out a zero-filled writable buffer of `size` + 1 bytes holding the
  /// first min(length, size) bytes of the text; the caller may write up to
  /// `size` bytes and a NUL. A buffer already outstanding is released first
  /// (pointers to it become invalid). The text itself is unchanged until
  /// ReleaseBuffer. Null for a negative size (nothing changes) or when the
  /// allocation fails.
  char* GetBuffer(int size);
  /// Stores the outstanding buffer's content up to its first NUL as the text
  /// and releases the buffer. The argument is ignored; nothing happens when
  /// no buffer is outstanding.
  void ReleaseBuffer(int length = -1);
};

#endif
