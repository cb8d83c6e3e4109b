#include "nvrkit/cstring.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "collections/cstring_find.h"

namespace {

// Format's working buffer: results are cut to this size less its NUL.
constexpr size_t kFormatBufferSize = 4096;

// Length of the text as the C-string operations see it: up to the first NUL.
size_t c_length(const std::string& text) { return strlen(text.c_str()); }

}  // namespace

CString::CString() : pBuffer(nullptr) {}

CString::CString(char const* text) : strText(text), pBuffer(nullptr) {}

CString::CString(CString const& other) : TObject(), strText(other.strText), pBuffer(nullptr) {}

CString::CString(CString&& other) noexcept : TObject(), strText(std::move(other.strText)), pBuffer(nullptr) {
  other.strText.clear();
}

// An outstanding GetBuffer buffer would otherwise be lost with the object.
CString::~CString() { free(pBuffer); }

CString& CString::operator=(CString const& other) {
  if (this == &other) return *this;
  strText = other.strText;
  free(pBuffer);
  pBuffer = nullptr;
  return *this;
}

CString& CString::operator=(CString&& other) noexcept {
  if (this == &other) return *this;
  strText = std::move(other.strText);
  other.strText.clear();
  free(pBuffer);
  pBuffer = nullptr;
  return *this;
}

void CString::operator=(char const* text) { strText = text; }

void CString::operator+=(char c) { strText.push_back(c); }

int CString::Empty() {
  strText.clear();
  return 1;
}

int CString::IsEmpty() { return strText.empty() ? 1 : 0; }

int CString::GetLength() { return static_cast<int>(strText.size()); }

CString::operator char*() { return strText.data(); }

char CString::GetAt(int index) const {
  if (index < 0 || static_cast<size_t>(index) > strText.size()) return '\0';
  return strText.c_str()[index];
}

int CString::operator==(CString const& other) { return strText == other.strText ? 1 : 0; }

int CString::operator!=(CString const& other) { return strText == other.strText ? 0 : 1; }

int CString::operator!=(char const* text) {
  size_t n = strlen(text);
  return (strText.size() == n && memcmp(strText.data(), text, n) == 0) ? 0 : 1;
}

int CString::CompareNoCase(char const* text) { return strcasecmp(strText.c_str(), text); }

CString CString::Left(int count) const {
  CString out;
  if (count <= 0) return out;
  if (static_cast<size_t>(count) >= strText.size()) {
    out.strText = strText;
    return out;
  }
  out.strText.assign(strText.c_str(), std::min(static_cast<size_t>(count), c_length(strText)));
  return out;
}

CString CString::Right(int count) const {
  CString out;
  if (count <= 0) return out;
  if (static_cast<size_t>(count) >= strText.size()) {
    out.strText = strText;
    return out;
  }
  out.strText = strText.c_str() + (strText.size() - static_cast<size_t>(count));
  return out;
}

CString CString::Mid(int start, int count) const {
  CString out;
  // Windows-style clamping: a negative start or count counts as 0, and the
  // piece never runs past the end of the text.
  size_t first = start < 0 ? 0 : static_cast<size_t>(start);
  size_t n = count < 0 ? 0 : static_cast<size_t>(count);
  // The piece comes from the C-string view: nothing after an embedded NUL.
  size_t len = c_length(strText);
  if (first >= len || n == 0) return out;
  if (n > len - first) n = len - first;
  out.strText.assign(strText.c_str() + first, n);
  return out;
}

int CString::Find(char const* needle, int start) const {
  if (start < 0 || static_cast<size_t>(start) > strText.size()) return -1;
  if (needle[0] == '\0') return start;
  const char* text = strText.c_str();
  // Beyond an embedded NUL the C-string view has nothing left to search.
  if (start > 0 && memchr(text, '\0', static_cast<size_t>(start)) != nullptr) return -1;
  // The search stops at the first NUL from the start on (the text's own
  // terminator at the latest): there the C-string view ends.
  const char* hit =
      nvrkit::find::best_variant().search(text + start, text + strText.size(), needle, strlen(needle));
  return hit == nullptr ? -1 : static_cast<int>(hit - text);
}

int CString::Replace(char const* old_text, char const* new_text) {
  size_t o = strlen(old_text);
  // An empty old text matches everywhere without advancing: nothing to do.
  if (o == 0) return 0;
  size_t w = strlen(new_text);
  const char* text = strText.c_str();
  size_t len = c_length(strText);
  if (len < o) return 0;

  // Every match is at least o bytes long, so at most len / o of them grow the
  // text by w - o each; len * w / o bounds the result.
  size_t area = len;
  if (w > o) {
    size_t product;
    if (__builtin_mul_overflow(len, w, &product)) return 0;
    area = product / o;
  }
  if (area == SIZE_MAX) return 0;
  char* out = static_cast<char*>(malloc(area + 1));
  if (out == nullptr) return 0;

  size_t pos = 0;
  size_t put = 0;
  int replaced = 0;
  // Jump between candidates with memchr on the old text's first byte and
  // copy the bytes in between as one block.
  while (pos + o <= len) {
    const void* cand = memchr(text + pos, old_text[0], len - o + 1 - pos);
    size_t next = cand == nullptr ? len - o + 1 : static_cast<size_t>(static_cast<const char*>(cand) - text);
    memcpy(out + put, text + pos, next - pos);
    put += next - pos;
    pos = next;
    if (cand == nullptr) break;
    if (memcmp(text + pos, old_text, o) == 0) {
      memcpy(out + put, new_text, w);
      put += w;
      pos += o;
      ++replaced;
    } else {
      out[put++] = text[pos++];
    }
  }
  memcpy(out + put, text + pos, len - pos);
  put += len - pos;
  out[put] = '\0';
  strText.assign(out, put);
  free(out);
  return replaced;
}

void CString::MakeUpper() {
  std::string out(strText.c_str());
  for (char& c : out) {
    int b = static_cast<unsigned char>(c);
    if (islower(b)) c = static_cast<char>(toupper(b));
  }
  strText = std::move(out);
}

void CString::TrimLeft(char const* chars) {
  const char* text = strText.c_str();
  size_t len = c_length(strText);
  size_t first = 0;
  while (first < len && strchr(chars, text[first]) != nullptr) ++first;
  strText = std::string(text + first, len - first);
}

void CString::TrimRight(char const* chars) {
  const char* text = strText.c_str();
  size_t end = c_length(strText);
  while (end > 0 && strchr(chars, text[end - 1]) != nullptr) --end;
  strText = std::string(text, end);
}

void CString::Format(char const* format, ...) {
  // The working buffer is separate from the text, so arguments may point into
  // this object's own text.
  char buf[kFormatBufferSize];
  buf[0] = '\0';
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  if (n < 0) buf[0] = '\0';
  strText = buf;
}

char* CString::GetBuffer(int size) {
  if (size < 0) return nullptr;
  free(pBuffer);
  pBuffer = static_cast<char*>(calloc(static_cast<size_t>(size) + 1, 1));
  if (pBuffer == nullptr) return nullptr;
  size_t n = std::min(strText.size(), static_cast<size_t>(size));
  memcpy(pBuffer, strText.data(), n);
  pBuffer[n] = '\0';
  return pBuffer;
}

void CString::ReleaseBuffer(int) {
  if (pBuffer == nullptr) return;
  strText = pBuffer;
  free(pBuffer);
  pBuffer = nullptr;
}
