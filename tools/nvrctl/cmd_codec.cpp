// nvrctl b64, md5, token: the codec families on files, arguments and pipes.
#include <nvrkit/base64.h>
#include <nvrkit/md5.h>
#include <nvrkit/token.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <vector>

#include "common.h"

namespace nvrctl {
namespace {

struct CodecOptions {
  std::string mode;
  std::string text;
  bool has_text = false;
  std::string file;
  std::string key_file;
};

bool read_all(const std::string& file, std::string* data) {
  if (file.empty() || file == "-") {
    std::ostringstream all;
    all << std::cin.rdbuf();
    *data = all.str();
    return true;
  }
  return read_file(file, data);
}

int run_b64(const Globals& g, const CodecOptions& o) {
  std::string input = o.text;
  if (!o.has_text && !read_all(o.file, &input)) return fail(kIoError, "cannot read " + o.file);
  std::string out;
  if (o.mode == "encode") {
    b64_encode_v2(reinterpret_cast<const unsigned char*>(input.data()), static_cast<unsigned>(input.size()), out);
  } else {
    while (!input.empty() && (input.back() == '\n' || input.back() == '\r')) input.pop_back();
    b64_decode_v2(input, out);
  }
  if (g.json) {
    std::cout << "{\"mode\":" << json_quote(o.mode) << ",\"output\":" << json_quote(out) << "}\n";
  } else {
    std::cout << out;
    if (o.mode == "encode") std::cout << "\n";
  }
  return kOk;
}

int run_md5(const Globals& g, const CodecOptions& o) {
  std::string input;
  if (!read_all(o.file, &input)) return fail(kIoError, "cannot read " + o.file);
  MD5Context ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, reinterpret_cast<const unsigned char*>(input.data()), static_cast<unsigned>(input.size()));
  unsigned char digest[16];
  MD5Final(digest, &ctx);
  char hex[33];
  for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  std::string name = o.file.empty() ? "-" : o.file;
  if (g.json) {
    std::cout << "{\"file\":" << json_quote(name) << ",\"md5\":\"" << hex << "\"}\n";
  } else {
    std::cout << hex << "  " << name << "\n";
  }
  return kOk;
}

int run_token(const Globals& g, const CodecOptions& o) {
  if (!o.key_file.empty()) {
    std::string key;
    if (!read_first_line(o.key_file, &key)) return fail(kIoError, "cannot read " + o.key_file);
    if (!SetDataTokenKey(key.c_str())) return fail(kUsage, "a token key is exactly four ASCII characters");
  }
  std::vector<char> data(o.text.begin(), o.text.end());
  data.push_back('\0');
  if (o.mode == "sign") {
    std::vector<char> out(data.size() + 128);
    if (!GetDataWithToken(data.data(), out.data(), static_cast<unsigned>(out.size())))
      return fail(kFailed, "nothing to sign: the text has no data field");
    if (g.json) {
      std::cout << "{\"tokened\":" << json_quote(out.data()) << "}\n";
    } else {
      std::cout << out.data() << "\n";
    }
    return kOk;
  }
  bool legal = IsDataWithTokenLegal(data.data());
  if (g.json) {
    std::cout << "{\"legal\":" << (legal ? "true" : "false") << "}\n";
  } else {
    std::cout << (legal ? "token valid" : "token INVALID") << "\n";
  }
  return legal ? kOk : kFailed;
}

void add_codec_commands(CLI::App& app, Globals& g, Action& action) {
  static CodecOptions o;

  auto* b64 = app.add_subcommand("b64", "Base64 encode or decode (the library's lenient decoder)");
  b64->add_option("mode", o.mode, "encode or decode")->required()->check(CLI::IsMember({"encode", "decode"}));
  b64->add_option("--text", o.text, "the input text (default: standard input)")->each([](const std::string&) {
    o.has_text = true;
  });
  b64->add_option("--file", o.file, "read the input from this file");
  b64->add_flag("--json", g.json, "print JSON");
  b64->callback([&] { action = [&] { return run_b64(g, o); }; });

  auto* md5 = app.add_subcommand("md5", "MD5 digest of a file (default: standard input)");
  md5->add_option("file", o.file, "the file");
  md5->add_flag("--json", g.json, "print JSON");
  md5->callback([&] { action = [&] { return run_md5(g, o); }; });

  auto* token = app.add_subcommand("token", "sign a data text with a token, or verify a tokened text");
  token->add_option("mode", o.mode, "sign or verify")->required()->check(CLI::IsMember({"sign", "verify"}));
  token->add_option("text", o.text, "the data text (sign) or the tokened text (verify)")->required();
  token->add_option("--key-file", o.key_file, "file whose first line is the four-character token key");
  token->add_flag("--json", g.json, "print JSON");
  token->callback([&] { action = [&] { return run_token(g, o); }; });
}

const Registrar registrar(30, add_codec_commands);

}  // namespace
}  // namespace nvrctl
