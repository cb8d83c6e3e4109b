// nvrctl b64, md5, token: the codec families on files, arguments and pipes.
#include <nvrkit/base64.h>
#include <nvrkit/md5.h>
#include <nvrkit/token.h>
#include <sys/stat.h>

#include <cstdio>
#include <iostream>
#include <vector>

#include "common.h"

namespace nvrctl {
namespace {

struct CodecOptions {
  std::string mode;
  std::string text;
  bool has_text = false;
  std::string file;
  std::vector<std::string> files;
  std::string key_file;
  bool ignore_garbage = false;
};

// Opens `file` for reading ("" or "-": standard input); null when it cannot be
// opened or is a directory.
FILE* open_input(const std::string& file) {
  if (file.empty() || file == "-") return stdin;
  FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) return nullptr;
  struct stat st {};
  if (fstat(fileno(f), &st) != 0 || S_ISDIR(st.st_mode)) {
    std::fclose(f);
    return nullptr;
  }
  return f;
}

void close_input(FILE* f) {
  if (f != stdin) std::fclose(f);
}

constexpr size_t kChunk = 1 << 20;

bool is_b64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Decodes Base64 text exactly as coreutils' base64 -d does: line feeds are
// skipped anywhere; the rest is read in groups of four, each of four
// characters of the alphabet, or two or three and "=" padding to four; a
// padded group may be followed by more groups (concatenated streams). At
// the first group that is none of these, the bytes its leading characters
// give are kept and decoding stops with an error, as there. With
// `ignore_garbage` (-i) every byte outside the alphabet and "=" is dropped
// first. The library's decoder decodes each checked group.
class B64Decoder {
 public:
  explicit B64Decoder(bool ignore_garbage) : ignore_garbage_(ignore_garbage) {}
  // Takes more text; false (with `error`) at a group that does not decode.
  bool feed(const char* data, size_t n, std::string* out, std::string* error) {
    for (size_t i = 0; i < n; ++i, ++offset_) {
      const char c = data[i];
      if (c == '\n' || (ignore_garbage_ && !is_b64_char(c) && c != '=')) continue;
      group_ += c;
      if (group_.size() == 4 && !decode_group(out, error)) return false;
    }
    return true;
  }
  // The end of the text: a group left open is an error (after the bytes its
  // leading characters give).
  bool finish(std::string* out, std::string* error) { return group_.empty() || decode_group(out, error); }

 private:
  // The group in group_ (four characters, or fewer at the end).
  bool decode_group(std::string* out, std::string* error) {
    const std::string g = group_;
    group_.clear();
    // How many leading characters are of the alphabet, and whether the rest
    // is the padding that completes the group.
    size_t valid = 0;
    while (valid < g.size() && is_b64_char(g[valid])) ++valid;
    const bool whole = g.size() == 4 && (valid == 4 || (valid == 3 && g[3] == '=') ||
                                         (valid == 2 && g[2] == '=' && g[3] == '='));
    // Two or three characters give one or two bytes, whole or not.
    if (valid >= 2) b64_decode_v2(g.substr(0, valid), *out);
    if (whole) return true;
    char buf[96];
    std::snprintf(buf, sizeof buf, "invalid Base64 input in the group ending at byte %zu", offset_);
    *error = buf;
    return false;
  }

  bool ignore_garbage_;
  std::string group_;
  size_t offset_ = 0;
};

// Sends `out` on (text mode) or keeps it (JSON), so text mode runs in
// constant memory whatever the input's size.
void emit(const Globals& g, std::string* out, std::string* kept) {
  if (g.json) {
    kept->append(*out);
  } else {
    std::fwrite(out->data(), 1, out->size(), stdout);
  }
  out->clear();
}

int run_b64(const Globals& g, const CodecOptions& o) {
  const bool encode = o.mode == "encode";
  FILE* in = nullptr;
  if (!o.has_text) {
    in = open_input(o.file);
    if (in == nullptr) return fail(kIoError, "cannot read " + o.file);
  }
  std::string out, kept, error;
  std::string chunk;
  std::string carry;  // encode: bytes that do not fill a group of three yet
  B64Decoder decoder(o.ignore_garbage);
  bool ok = true;
  auto take = [&](const char* data, size_t n) {
    if (encode) {
      carry.append(data, n);
      const size_t whole = carry.size() / 3 * 3;
      if (whole > 0) {
        b64_encode_v2(reinterpret_cast<const unsigned char*>(carry.data()), static_cast<unsigned>(whole),
                      out);
        carry.erase(0, whole);
      }
    } else if (ok) {
      ok = decoder.feed(data, n, &out, &error);
    }
    emit(g, &out, &kept);
  };
  if (o.has_text) {
    take(o.text.data(), o.text.size());
  } else {
    chunk.resize(kChunk);
    size_t n;
    while (ok && (n = std::fread(&chunk[0], 1, chunk.size(), in)) > 0) take(chunk.data(), n);
    const bool read_error = std::ferror(in) != 0;
    close_input(in);
    if (read_error) return fail(kIoError, "cannot read " + (o.file.empty() ? std::string("-") : o.file));
  }
  if (encode) {
    if (!carry.empty())
      b64_encode_v2(reinterpret_cast<const unsigned char*>(carry.data()), static_cast<unsigned>(carry.size()),
                    out);
  } else if (ok) {
    ok = decoder.finish(&out, &error);
  }
  emit(g, &out, &kept);
  if (!ok) {
    std::fflush(stdout);
    return fail(kFailed, error);
  }
  if (g.json) {
    std::cout << "{\"mode\":" << json_quote(o.mode) << ",\"output\":" << json_quote(kept) << "}\n";
  } else if (encode) {
    std::fputc('\n', stdout);
  }
  return kOk;
}

// The name as md5sum writes it: a name with a backslash or a line feed gets
// a leading backslash and those two escaped.
std::string md5sum_name(const std::string& name, bool* escaped) {
  std::string out;
  *escaped = false;
  for (char c : name) {
    if (c == '\\') {
      out += "\\\\";
      *escaped = true;
    } else if (c == '\n') {
      out += "\\n";
      *escaped = true;
    } else {
      out += c;
    }
  }
  return out;
}

int run_md5(const Globals& g, const CodecOptions& o) {
  std::vector<std::string> files = o.files;
  if (files.empty()) files.push_back("-");
  int code = kOk;
  std::vector<unsigned char> buf(kChunk);
  // --json: one array, an object a file; a file that cannot be read is an
  // object with its failure.
  bool first = true;
  auto element = [&](const std::string& text) {
    std::cout << (first ? "[" : ",") << text;
    first = false;
  };
  auto unreadable = [&](const std::string& name) {
    if (g.json)
      element("{\"file\":" + json_quote(name) + json_failure_fields(kIoError, "cannot read " + name) + "}");
    return fail(kIoError, "cannot read " + name);
  };
  for (const std::string& name : files) {
    FILE* in = open_input(name);
    if (in == nullptr) {
      code = unreadable(name);
      continue;
    }
    // The file streams through in chunks: constant memory, and the update
    // length stays far below the library's 32-bit limit.
    MD5Context ctx;
    MD5Init(&ctx);
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), in)) > 0)
      MD5Update(&ctx, buf.data(), static_cast<unsigned>(n));
    const bool read_error = std::ferror(in) != 0;
    close_input(in);
    unsigned char digest[16];
    MD5Final(digest, &ctx);
    if (read_error) {
      code = unreadable(name);
      continue;
    }
    char hex[33];
    for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    if (g.json) {
      element("{\"file\":" + json_quote(name) + ",\"md5\":\"" + hex + "\"}");
    } else {
      bool escaped = false;
      const std::string shown = md5sum_name(name, &escaped);
      std::cout << (escaped ? "\\" : "") << hex << "  " << shown << "\n";
    }
    std::cout.flush();
  }
  if (g.json) std::cout << "]\n" << std::flush;
  return code;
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
    std::cout << "{\"legal\":" << (legal ? "true" : "false")
              << (legal ? "" : json_failure_fields(kFailed, "the token is not valid")) << "}\n";
  } else {
    std::cout << (legal ? "token valid" : "token INVALID") << "\n";
  }
  return legal ? kOk : kFailed;
}

void add_codec_commands(CLI::App& app, Globals& g, Action& action) {
  static CodecOptions o;

  auto* b64 = app.add_subcommand(
      "b64",
      "Base64 encode or decode; decoding follows coreutils' base64 -d exactly: line feeds are skipped, any "
      "other character outside the alphabet is an error, padded streams may follow each other");
  b64->add_option("mode", o.mode, "encode or decode")->required()->check(CLI::IsMember({"encode", "decode"}));
  b64->add_option("--text", o.text, "the input text (default: standard input)")->each([](const std::string&) {
    o.has_text = true;
  });
  b64->add_option("--file", o.file, "read the input from this file (default: standard input)")
      ->type_name("FILE");
  b64->add_flag("-i,--ignore-garbage", o.ignore_garbage,
                "decode: drop every character outside the alphabet and \"=\" first (blanks, CR), as "
                "base64 -d -i does");
  b64->add_flag("--json", g.json, "print JSON");
  b64->callback([&] { action = [&] { return run_b64(g, o); }; });

  auto* md5 =
      app.add_subcommand("md5", "MD5 digests of files, printed as md5sum does (default: standard input)");
  md5->add_option("file", o.files, "the files (\"-\": standard input)")->type_name("FILE...");
  md5->add_flag("--json", g.json, "print JSON");
  md5->callback([&] { action = [&] { return run_md5(g, o); }; });

  auto* token = app.add_subcommand("token", "sign a data text with a token, or verify a tokened text");
  token->add_option("mode", o.mode, "sign or verify")->required()->check(CLI::IsMember({"sign", "verify"}));
  token->add_option("text", o.text, "the data text (sign) or the tokened text (verify)")->required();
  token->add_option("--key-file", o.key_file, "file whose first line is the four-character token key")
      ->type_name("FILE");
  token->add_flag("--json", g.json, "print JSON");
  token->callback([&] { action = [&] { return run_token(g, o); }; });
}

const Registrar registrar(30, add_codec_commands);

}  // namespace
}  // namespace nvrctl
