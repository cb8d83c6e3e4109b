// Base64 both ways, Tokenize and the data-token check over random input.
// The decoder is compared with a direct model of its reading rule (stop at
// the end, the first "=" or the first character outside the alphabet), the
// encoder with a reference encoder and by round trip; Tokenize with a plain
// splitter; tokened texts made by GetDataWithToken must check, and random
// or altered ones must never pass by accident of a crash or overread.
// Every Base64 kernel the processor runs is compared with the scalar one on
// the same input, in buffers of exactly the size the contract gives.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "codec/base64_kernels.h"
#include "core/cpu.h"
#include "nvrkit/base64.h"
#include "nvrkit/token.h"

namespace {

const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string model_encode(const std::string& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    size_t n = std::min<size_t>(3, in.size() - i);
    unsigned v = 0;
    for (size_t k = 0; k < 3; ++k) v = (v << 8) | (k < n ? static_cast<unsigned char>(in[i + k]) : 0u);
    for (size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

std::string model_decode(const std::string& in) {
  std::vector<unsigned> vals;
  for (char c : in) {
    size_t at = kAlphabet.find(c);
    if (c == '\0' || at == std::string::npos) break;
    vals.push_back(static_cast<unsigned>(at));
  }
  std::string out;
  size_t full = vals.size() / 4 * 4;
  for (size_t i = 0; i < full; i += 4) {
    unsigned v = vals[i] << 18 | vals[i + 1] << 12 | vals[i + 2] << 6 | vals[i + 3];
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
  }
  size_t k = vals.size() - full;
  if (k >= 2) out += static_cast<char>((vals[full] << 2) | (vals[full + 1] >> 4));
  if (k == 3) out += static_cast<char>((vals[full + 1] << 4) | (vals[full + 2] >> 2));
  return out;
}

std::vector<std::string> model_split(const std::string& s, const std::string& delims) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (delims.find(c) != std::string::npos)
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string prefix = in.ConsumeRandomLengthString(8);

  {  // encode, decode its output, decode random text
    std::string bytes = in.ConsumeRandomLengthString(256);
    std::string enc = prefix;
    int n = b64_encode_v2(reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<unsigned>(bytes.size()), enc);
    CHECK(n == static_cast<int>(enc.size()));
    CHECK(enc == prefix + model_encode(bytes));
    std::string dec = prefix;
    CHECK(b64_decode_v2(enc.substr(prefix.size()), dec) == static_cast<int>(dec.size()));
    CHECK(dec == prefix + bytes);

    std::string text = in.ConsumeRandomLengthString(256);
    std::string out = prefix;
    CHECK(b64_decode_v2(text, out) == static_cast<int>(out.size()));
    CHECK(out == prefix + model_decode(text));

    // Each kernel against the scalar one, into exact buffers (the vector
    // loads and stores must stay inside them).
    const auto* src = reinterpret_cast<const uint8_t*>(bytes.data());
    std::vector<char> want_text(nvrkit::b64::encoded_size(bytes.size()));
    nvrkit::b64::encode_scalar(src, bytes.size(), want_text.data());
    std::vector<uint8_t> want_bytes(nvrkit::b64::decode_room(text.size()));
    const size_t want_n = nvrkit::b64::decode_scalar(text.data(), text.size(), want_bytes.data());
    for (const nvrkit::b64::Variant& k : nvrkit::b64::kVariants) {
      if (!nvrkit::cpu_has(k.needs)) continue;
      std::vector<char> got_text(want_text.size());
      k.encode(src, bytes.size(), got_text.data());
      CHECK(got_text == want_text);
      std::vector<uint8_t> got_bytes(nvrkit::b64::decode_room(text.size()));
      const size_t got_n = k.decode(text.data(), text.size(), got_bytes.data());
      CHECK(got_n == want_n && std::equal(want_bytes.begin(), want_bytes.begin() + static_cast<long>(want_n),
                                          got_bytes.begin()));
    }
  }

  {  // Tokenize
    std::string delims = in.ConsumeRandomLengthString(3);
    std::string s = in.ConsumeRandomLengthString(128);
    if (!delims.empty())
      CHECK(Tokenize(s, delims) == model_split(s, delims));
    else
      CHECK(Tokenize(s, delims) == std::vector<std::string>{s});
  }

  {  // tokened texts
    std::string fields = in.ConsumeRandomLengthString(200);
    fields = fields.substr(0, fields.find('\0'));
    std::string copy = fields;
    std::vector<char> out(in.ConsumeIntegralInRange<size_t>(1, 600), 'x');
    bool made = GetDataWithToken(copy.data(), out.data(), static_cast<unsigned>(out.size()));
    CHECK(copy == fields);
    if (made) {
      CHECK(memchr(out.data(), '\0', out.size()) != nullptr);
      std::string tokened(out.data());
      CHECK(IsDataWithTokenLegal(tokened.data()));
      // One altered byte of the token must break it (upper-case hex digits).
      size_t at = tokened.rfind("token=");
      CHECK(at != std::string::npos && at + 6 < tokened.size());
      char& c = tokened[at + 6 + in.ConsumeIntegralInRange<size_t>(0, tokened.size() - at - 7)];
      c = c == 'F' ? '0' : c == '9' ? 'A' : static_cast<char>(c + 1);
      CHECK(!IsDataWithTokenLegal(tokened.data()));
    }
    std::string random = in.ConsumeRemainingBytesAsString();
    random = random.substr(0, random.find('\0'));
    std::string before = random;
    (void)IsDataWithTokenLegal(random.data());  // any text: no crash, no overread
    CHECK(random == before);
  }
  return 0;
}
