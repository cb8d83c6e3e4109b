#include "nvrkit/text_parse.h"

#include <arpa/inet.h>
#include <netinet/in.h>

int ReadLine(CString& text, CString& line) {
  int pos = text.Find("\r\n", 0);
  if (pos < 0) {
    text.Empty();
    line.Empty();
    return 0;
  }
  // Both pieces are taken before either is stored: text and line may be the
  // same object.
  CString head = text.Left(pos);
  CString rest = text.Right(text.GetLength() - pos - 2);
  line = head;
  text = rest;
  return 1;
}

int GetLineValue(CString line, CString name, CString& value) {
  name.MakeUpper();
  int colon = line.Find(":", 0);
  if (colon < 0) {
    value.Empty();
    return 0;
  }
  CString key = line.Left(colon);
  key.MakeUpper();
  if (!(key == name)) {
    value.Empty();
    return 0;
  }
  value = line.Right(line.GetLength() - colon - 1);
  value.TrimLeft(" ");
  value.TrimRight(" ");
  return 1;
}

int IsNatural(CString& text) {
  int len = text.GetLength();
  for (int i = 0; i < len; ++i) {
    // Signed on purpose: bytes from 128 up are below '0'.
    auto c = static_cast<signed char>(text.GetAt(i));
    if (c < '0' || c > '9') return 0;
  }
  return 1;
}

int IsNumeric(CString& text) {
  if (text.IsEmpty()) return 0;
  CString digits(text);
  digits.Replace(".", "");
  if (IsNatural(digits) == 0) return 0;
  int points = 0;
  int len = text.GetLength();
  for (int i = 0; i < len; ++i) {
    if (text.GetAt(i) == '.') ++points;
  }
  return points < 2 ? 1 : 0;
}

int IsValidIPAddr(char const* text) { return inet_addr(text) != INADDR_NONE ? 1 : 0; }
