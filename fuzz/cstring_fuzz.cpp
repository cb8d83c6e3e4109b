// CString driven by random operation sequences and checked after every step
// against a plain std::string model of its documented behaviour.
#include <fuzzer/FuzzedDataProvider.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "check.h"
#include "collections/cstring_find.h"
#include "core/cpu.h"
#include "nvrkit/cstring.h"

namespace {

// The text as the C-string operations see it: up to the first NUL.
std::string c_view(const std::string& s) { return s.substr(0, s.find('\0')); }

std::string model_left(const std::string& t, int n) {
  if (n <= 0) return "";
  if (static_cast<size_t>(n) >= t.size()) return t;
  return c_view(t).substr(0, static_cast<size_t>(n));
}

std::string model_right(const std::string& t, int n) {
  if (n <= 0) return "";
  if (static_cast<size_t>(n) >= t.size()) return t;
  return c_view(t.substr(t.size() - static_cast<size_t>(n)));
}

// The piece comes from the C-string view: an embedded NUL ends the text.
std::string model_mid(const std::string& t, int start, int count) {
  std::string view = c_view(t);
  size_t first = start < 0 ? 0 : static_cast<size_t>(start);
  size_t n = count < 0 ? 0 : static_cast<size_t>(count);
  if (first >= view.size() || n == 0) return "";
  return view.substr(first, std::min(n, view.size() - first));
}

int model_find(const std::string& t, const std::string& needle, int start) {
  if (start < 0 || static_cast<size_t>(start) > t.size()) return -1;
  if (needle.empty()) return start;
  std::string view = c_view(t);
  if (static_cast<size_t>(start) > view.size()) return -1;
  size_t at = view.find(needle, static_cast<size_t>(start));
  return at == std::string::npos ? -1 : static_cast<int>(at);
}

int model_replace(std::string& t, const std::string& from, const std::string& to) {
  if (from.empty()) return 0;
  std::string view = c_view(t);
  if (view.size() < from.size()) return 0;
  std::string out;
  int count = 0;
  size_t pos = 0;
  while (pos + from.size() <= view.size()) {
    if (view.compare(pos, from.size(), from) == 0) {
      out += to;
      pos += from.size();
      ++count;
    } else {
      out += view[pos++];
    }
  }
  out += view.substr(pos);
  t = out;
  return count;
}

std::string model_trim_left(const std::string& t, const std::string& set) {
  std::string v = c_view(t);
  size_t i = 0;
  while (i < v.size() && set.find(v[i]) != std::string::npos) ++i;
  return v.substr(i);
}

std::string model_trim_right(const std::string& t, const std::string& set) {
  std::string v = c_view(t);
  size_t e = v.size();
  while (e > 0 && set.find(v[e - 1]) != std::string::npos) --e;
  return v.substr(0, e);
}

int sign(int v) { return (v > 0) - (v < 0); }

void check_same(CString& s, const std::string& model) {
  if (s.strText != model || s.GetLength() != static_cast<int>(model.size()) ||
      s.IsEmpty() != (model.empty() ? 1 : 0) || static_cast<char*>(s)[model.size()] != '\0') {
    fprintf(stderr, "CString text %zu bytes differs from model %zu bytes\n", s.strText.size(), model.size());
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  CString s;
  std::string model;
  // The outstanding GetBuffer buffer of `s` as the model knows it.
  bool buffered = false;
  std::string buffer;

  for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
    // Small numbers reach the interesting boundaries, which lie near the length.
    int len = static_cast<int>(model.size());
    auto pos = [&] { return in.ConsumeIntegralInRange<int>(-2, len + 2); };
    switch (in.ConsumeIntegralInRange<int>(0, 17)) {
      case 0: {
        std::string t = c_view(in.ConsumeRandomLengthString(64));
        s = t.c_str();
        model = t;
        break;
      }
      case 1: {
        char c = static_cast<char>(in.ConsumeIntegral<uint8_t>());
        s += c;
        model += c;
        break;
      }
      case 2:
        CHECK(s.Empty() == 1);
        model.clear();
        break;
      case 3: {
        int n = pos();
        CString r = s.Left(n);
        CHECK(r.strText == model_left(model, n) && r.pBuffer == nullptr);
        if (in.ConsumeBool()) {
          s = std::move(r);
          model = model_left(model, n);
          buffered = false;
        }
        break;
      }
      case 4: {
        int n = pos();
        CString r = s.Right(n);
        CHECK(r.strText == model_right(model, n));
        if (in.ConsumeBool()) {
          s = r;
          model = model_right(model, n);
          buffered = false;
        }
        break;
      }
      case 5: {
        int a = pos(), b = pos();
        CString r = s.Mid(a, b);
        CHECK(r.strText == model_mid(model, a, b));
        break;
      }
      case 6: {
        // Each search variant the machine has, and needles past the 64
        // bytes one vector compares at once.
        const nvrkit::find::Variant& v =
            nvrkit::find::kVariants[in.ConsumeIntegralInRange<size_t>(0, nvrkit::find::kVariantCount - 1)];
        std::string needle = c_view(in.ConsumeRandomLengthString(in.ConsumeBool() ? 8 : 80));
        int start = pos();
        nvrkit::cpu_limit_features(v.needs);
        int got = s.Find(needle.c_str(), start);
        nvrkit::cpu_limit_features(~0u);
        CHECK(got == model_find(model, needle, start));
        break;
      }
      case 7: {
        std::string from = c_view(in.ConsumeRandomLengthString(6));
        std::string to = c_view(in.ConsumeRandomLengthString(12));
        if (model.size() > 4096) to.clear();  // keeps the text from growing without bound
        int got = s.Replace(from.c_str(), to.c_str());
        CHECK(got == model_replace(model, from, to));
        break;
      }
      case 8: {
        s.MakeUpper();
        std::string v = c_view(model);
        for (char& c : v)
          if (islower(static_cast<unsigned char>(c)))
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        model = v;
        break;
      }
      case 9:
      case 10: {
        std::string set = c_view(in.ConsumeRandomLengthString(4));
        bool left = in.ConsumeBool();
        if (left) {
          s.TrimLeft(set.c_str());
          model = model_trim_left(model, set);
        } else {
          s.TrimRight(set.c_str());
          model = model_trim_right(model, set);
        }
        break;
      }
      case 11: {
        // Arguments may come from the object's own text.
        int n = in.ConsumeIntegral<int>();
        int repeat = in.ConsumeIntegralInRange<int>(0, 120);
        std::string arg = c_view(model);
        std::string expect;
        char num[32];
        snprintf(num, sizeof num, "%d", n);
        for (int i = 0; i < repeat && expect.size() < 5000; ++i) expect += arg + num;
        s.Format("%s", expect.c_str());
        if (expect.size() > 4095) expect.resize(4095);
        model = expect;
        break;
      }
      case 12: {
        int n = in.ConsumeIntegralInRange<int>(-1, len + 8);
        char* p = s.GetBuffer(n);
        if (n < 0) {
          CHECK(p == nullptr);
          break;
        }
        CHECK(p != nullptr && p == s.pBuffer);
        size_t keep = std::min(model.size(), static_cast<size_t>(n));
        CHECK(memcmp(p, model.data(), keep) == 0);
        for (size_t i = keep; i <= static_cast<size_t>(n); ++i) CHECK(p[i] == '\0');
        // The caller may write up to n bytes and a NUL.
        std::string w = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, static_cast<size_t>(n)));
        memcpy(p, w.data(), w.size());
        if (w.size() < static_cast<size_t>(n) || in.ConsumeBool()) p[w.size()] = '\0';
        buffer.assign(p, static_cast<size_t>(n) + 1);
        buffered = true;
        break;
      }
      case 13:
        s.ReleaseBuffer(in.ConsumeIntegral<int>());
        if (buffered) model = c_view(buffer);
        buffered = false;
        CHECK(s.pBuffer == nullptr);
        break;
      case 14: {
        CString copy(s);
        CHECK(copy.pBuffer == nullptr && copy.strText == model);
        CHECK((copy == s) == 1 && (copy != s) == 0);
        copy.ReleaseBuffer(0);
        CHECK(copy.strText == model);
        break;
      }
      case 15: {
        std::string other = in.ConsumeRandomLengthString(16);
        CString o;
        o.strText = other;
        CHECK((s == o) == (model == other ? 1 : 0));
        std::string oc = c_view(other);
        CHECK((s != oc.c_str()) == (model == oc ? 0 : 1));
        CHECK(sign(s.CompareNoCase(oc.c_str())) == sign(strcasecmp(c_view(model).c_str(), oc.c_str())));
        break;
      }
      case 16: {
        int i = pos();
        char want = (i < 0 || i > len) ? '\0' : model.c_str()[i];
        CHECK(s.GetAt(i) == want);
        break;
      }
      case 17: {
        // A piece of the object's own text assigned back to it.
        int from = in.ConsumeIntegralInRange<int>(0, len);
        std::string expect = c_view(model.substr(static_cast<size_t>(from)));
        s = static_cast<char*>(s) + from;
        model = expect;
        break;
      }
    }
    check_same(s, model);
    if (buffered) {
      CHECK(s.pBuffer != nullptr && memcmp(s.pBuffer, buffer.data(), buffer.size()) == 0);
    } else {
      CHECK(s.pBuffer == nullptr);
    }
  }
  return 0;
}
