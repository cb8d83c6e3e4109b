// The HTTP/1.x message layer: status lines, fields, Content-Length,
// chunked bodies and the reply parser. Works on bytes in memory only.
#include "net/http_message.h"

#include <cstring>

namespace nvrkit::http {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// A line without its LF and the CR before it.
std::string_view strip_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// True when the comma-separated list `value` holds `token` (any case).
bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = trim(value.substr(0, comma));
    if (same_name(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The last coding of a Transfer-Encoding list.
std::string_view last_coding(std::string_view value) {
  size_t comma = value.rfind(',');
  std::string_view item = comma == std::string_view::npos ? value : value.substr(comma + 1);
  // A coding may carry parameters after ';'.
  size_t semi = item.find(';');
  return trim(item.substr(0, semi));
}

bool is_framing_field(std::string_view name) {
  return same_name(name, "Content-Length") || same_name(name, "Transfer-Encoding");
}

// A folded line's text after `value`, one space between.
void append_folded(std::string& value, std::string_view line) {
  std::string_view more = trim(line);
  if (more.empty()) return;
  if (!value.empty()) value += ' ';
  value.append(more);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

StatusLine parse_status_line(std::string_view line) {
  StatusLine s;
  line = strip_line_end(line);
  // "HTTP/" digit "." digit SP digit digit digit [SP reason]
  if (line.size() < 12 || line.compare(0, 5, "HTTP/") != 0) return s;
  if (!is_digit(line[5]) || line[6] != '.' || !is_digit(line[7]) || line[8] != ' ') return s;
  if (!is_digit(line[9]) || !is_digit(line[10]) || !is_digit(line[11])) return s;
  if (line.size() > 12 && line[12] != ' ') return s;
  s.major = line[5] - '0';
  s.minor = line[7] - '0';
  s.code = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  if (line.size() > 13) s.reason.assign(line.substr(13));
  s.valid = true;
  return s;
}

StatusClass status_class(int code) {
  if (code < 100 || code > 599) return StatusClass::kNone;
  return static_cast<StatusClass>(code / 100);
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool split_field(std::string_view line, std::string_view* name, std::string_view* value) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view n = line.substr(0, colon);
  while (!n.empty() && is_blank(n.back())) n.remove_suffix(1);
  if (n.empty()) return false;
  *name = n;
  *value = trim(line.substr(colon + 1));
  return true;
}

bool parse_content_length(std::string_view value, std::uint64_t* out) {
  if (value.empty() || value.size() > 19) return false;
  std::uint64_t v = 0;
  for (char c : value) {
    if (!is_digit(c)) return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // 19 digits fit 64 bits unsigned; keep the value a valid signed length.
  if (v > static_cast<std::uint64_t>(INT64_MAX)) return false;
  *out = v;
  return true;
}

const std::string* Head::first(std::string_view name) const {
  for (const Field& f : fields)
    if (same_name(f.name, name)) return &f.value;
  return nullptr;
}

std::vector<std::string> Head::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Field& f : fields)
    if (same_name(f.name, name)) out.push_back(f.value);
  return out;
}

std::vector<std::string> field_values(std::string_view raw, std::string_view name) {
  std::vector<std::string> out;
  bool first_line = true;
  bool continues = false;  // the line before was a field `name`
  while (!raw.empty()) {
    size_t lf = raw.find('\n');
    std::string_view line = strip_line_end(raw.substr(0, lf == std::string_view::npos ? raw.size() : lf + 1));
    raw.remove_prefix(lf == std::string_view::npos ? raw.size() : lf + 1);
    if (first_line) {
      first_line = false;
      continue;
    }
    if (line.empty()) break;
    if (is_blank(line.front())) {
      // A folded line, as the reply parser reads it.
      if (continues) append_folded(out.back(), line);
      continue;
    }
    std::string_view n, v;
    continues = split_field(line, &n, &v) && same_name(n, name);
    if (continues) out.emplace_back(v);
  }
  return out;
}

Error framing_of(const Head& head, bool head_request, Framing* out) {
  Framing f;
  const StatusLine& st = head.status;
  // An unknown version (no valid status line) is read as HTTP/1.1.
  bool http10 = st.valid && st.major == 1 && st.minor == 0;
  bool close = false, keep_alive_asked = false;
  for (const std::string& v : head.values("Connection")) {
    if (has_token(v, "close")) close = true;
    if (has_token(v, "keep-alive")) keep_alive_asked = true;
  }
  bool persistent = http10 ? keep_alive_asked && !close : !close;

  bool have_length = false;
  std::uint64_t length = 0;
  for (const Field& fd : head.fields) {
    if (!same_name(fd.name, "Content-Length")) continue;
    std::uint64_t v;
    if (!parse_content_length(fd.value, &v)) return Error::kMalformed;
    if (have_length && v != length) return Error::kMalformed;
    have_length = true;
    length = v;
  }
  std::vector<std::string> codings = head.values("Transfer-Encoding");

  int code = st.valid ? st.code : 200;
  if (head_request || (code >= 100 && code < 200) || code == 204 || code == 304) {
    f.kind = BodyKind::kNone;
    f.keep_alive = persistent;
  } else if (!codings.empty()) {
    if (same_name(last_coding(codings.back()), "chunked")) {
      f.kind = BodyKind::kChunked;
      // Transfer-Encoding beside Content-Length, or in an HTTP/1.0 reply,
      // may be a smuggling attempt: the body is read, the connection closed
      // after it (RFC 9112 sections 6.1 and 6.3).
      f.keep_alive = persistent && !have_length && !http10;
    } else {
      f.kind = BodyKind::kToClose;
    }
  } else if (have_length) {
    f.kind = BodyKind::kLength;
    f.length = length;
    f.keep_alive = persistent;
  } else if (http10 || close) {
    f.kind = BodyKind::kToClose;
  } else {
    // HTTP/1.1 kept alive without a length: read as no body, the written
    // rule of the recorder's services, unless the reader reads such a body
    // to the close; the connection's framing is in doubt, so it is not kept.
    f.kind = BodyKind::kNone;
    f.unframed = true;
  }
  *out = f;
  return Error::kNone;
}

ChunkDecoder::Step ChunkDecoder::fail(Error e) {
  state_ = State::kError;
  error_ = e;
  return Step::kError;
}

ChunkDecoder::Step ChunkDecoder::feed(const char* data, std::size_t len, std::size_t* used,
                                      std::string* body) {
  std::size_t at = 0;
  *used = 0;
  while (at < len) {
    switch (state_) {
      case State::kDone:
        *used = at;
        return Step::kDone;
      case State::kError:
        *used = at;
        return Step::kError;
      case State::kData: {
        std::size_t n = len - at;
        if (n > left_) n = static_cast<std::size_t>(left_);
        if (body) body->append(data + at, n);
        at += n;
        left_ -= n;
        if (left_ == 0) state_ = State::kDataEnd;
        break;
      }
      case State::kSize:
      case State::kDataEnd:
      case State::kTrailer: {
        const void* lf = std::memchr(data + at, '\n', len - at);
        std::size_t take =
            lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - (data + at)) + 1 : len - at;
        std::size_t limit = state_ == State::kTrailer ? kMaxHeadLine : kMaxChunkLine;
        if (line_.size() + take > limit) {
          *used = at;
          return fail(Error::kTooLarge);
        }
        line_.append(data + at, take);
        at += take;
        if (!lf) break;
        std::string_view line = strip_line_end(line_);
        if (state_ == State::kDataEnd) {
          // Nothing may sit between a chunk's data and its line end.
          if (!line.empty()) {
            *used = at;
            return fail(Error::kMalformed);
          }
          state_ = State::kSize;
        } else if (state_ == State::kSize) {
          std::size_t i = 0;
          std::uint64_t size = 0;
          for (; i < line.size() && hex_value(line[i]) >= 0; ++i) {
            if (i >= kMaxChunkDigits) {
              *used = at;
              return fail(Error::kTooLarge);
            }
            size = size * 16 + static_cast<std::uint64_t>(hex_value(line[i]));
          }
          // At least one digit, then only blanks before an extension.
          std::size_t j = i;
          while (j < line.size() && is_blank(line[j])) ++j;
          if (i == 0 || (j < line.size() && line[j] != ';')) {
            *used = at;
            return fail(Error::kMalformed);
          }
          left_ = size;
          state_ = size == 0 ? State::kTrailer : State::kData;
        } else {  // trailer
          if (line.empty()) {
            state_ = State::kDone;
          } else {
            std::string_view n, v;
            if (!split_field(line, &n, &v)) {
              *used = at;
              return fail(Error::kMalformed);
            }
            if (++trailer_fields_ > kMaxHeadFields) {
              *used = at;
              return fail(Error::kTooLarge);
            }
          }
        }
        line_.clear();
        break;
      }
    }
  }
  *used = at;
  if (state_ == State::kDone) return Step::kDone;
  if (state_ == State::kError) return Step::kError;
  return Step::kNeedMore;
}

ReplyParser::Step ReplyParser::fail(Error e) {
  state_ = State::kError;
  error_ = e;
  return Step::kError;
}

ReplyParser::Step ReplyParser::step() const {
  switch (state_) {
    case State::kDone:
      return Step::kDone;
    case State::kError:
      return Step::kError;
    default:
      return Step::kNeedMore;
  }
}

// One complete head line (line end taken off). False on a malformed or
// oversized head; state_ tells the outcome.
bool ReplyParser::head_line(std::string_view line, std::string_view raw) {
  if (interim_) {
    // The rest of an interim reply's head, read past up to its empty line.
    if (line.empty()) {
      interim_ = false;
      field_lines_ = 0;
    } else if (++field_lines_ > kMaxHeadFields) {
      fail(Error::kTooLarge);
      return false;
    }
    return true;
  }
  if (!status_seen_ && !options_.status_read) {
    StatusLine st = parse_status_line(line);
    if (st.valid && st.code >= 100 && st.code < 200 && st.code != 101) {
      // An interim reply (RFC 9110 15.2): the final reply follows it.
      if (++interims_ > kMaxInterimReplies) {
        fail(Error::kTooLarge);
        return false;
      }
      interim_ = true;
      return true;
    }
    status_seen_ = true;
    head_.status_text.assign(line);
    head_.status_raw.assign(raw);
    head_.status = st;
    return true;
  }
  status_seen_ = true;
  if (line.empty()) {
    finish_head();
    return state_ != State::kError;
  }
  if (++field_lines_ > kMaxHeadFields) {
    fail(Error::kTooLarge);
    return false;
  }
  if (is_blank(line.front())) {
    // obs-fold (RFC 9112 5.2): the line goes on with the field before it,
    // the fold read as one space. In a framing field, where a fold could
    // make two readers disagree on the body's end, it stays malformed.
    if (!last_was_field_ || is_framing_field(head_.fields.back().name)) {
      fail(Error::kMalformed);
      return false;
    }
    append_folded(head_.fields.back().value, line);
    return true;
  }
  std::string_view n, v;
  // A line without a colon carries no field; it is skipped.
  last_was_field_ = split_field(line, &n, &v);
  if (last_was_field_) head_.fields.push_back(Field{std::string(n), std::string(v)});
  return true;
}

void ReplyParser::finish_head() {
  Head& h = head_;
  // A status line read by someone else, when it is known, tells a reply
  // without a body (1xx, 204, 304). Otherwise no length means the body ends
  // at the close, whatever the version.
  const StatusLine known = options_.status_read ? parse_status_line(options_.known_status) : StatusLine();
  if (options_.status_read) h.status = known;
  const bool bodiless =
      known.valid && ((known.code >= 100 && known.code < 200) || known.code == 204 || known.code == 304);
  Framing f;
  Error e = framing_of(h, options_.head_request, &f);
  if (e != Error::kNone) {
    fail(e);
    return;
  }
  if (options_.status_read && !bodiless && f.kind == BodyKind::kNone && !options_.head_request) {
    bool has_length = h.first("Content-Length") != nullptr;
    if (!has_length) f.kind = BodyKind::kToClose;
    f.keep_alive = false;
  }
  if (f.unframed && options_.unframed_to_close) f.kind = BodyKind::kToClose;
  if (f.kind == BodyKind::kLength && f.length > options_.body_cap) {
    framing_ = f;
    fail(Error::kTooLarge);
    return;
  }
  framing_ = f;
  length_left_ = f.kind == BodyKind::kLength ? f.length : 0;
  if (f.kind == BodyKind::kNone || (f.kind == BodyKind::kLength && f.length == 0))
    state_ = State::kDone;
  else
    state_ = State::kBody;
}

ReplyParser::Step ReplyParser::take_body(std::size_t n, const char* data, std::string* body) {
  if (body_bytes_ + n > options_.body_cap) return fail(Error::kTooLarge);
  if (body) body->append(data, n);
  body_bytes_ += n;
  return Step::kNeedMore;
}

ReplyParser::Step ReplyParser::feed(const char* data, std::size_t len, std::size_t* used, std::string* body) {
  std::size_t at = 0;
  while (at < len && state_ == State::kHead) {
    const void* lf = std::memchr(data + at, '\n', len - at);
    std::size_t take =
        lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - (data + at)) + 1 : len - at;
    if (line_.size() + take > kMaxHeadLine) {
      *used = at;
      return fail(Error::kTooLarge);
    }
    line_.append(data + at, take);
    at += take;
    if (!lf) break;
    std::string line;
    line.swap(line_);
    if (!head_line(strip_line_end(line), line)) {
      *used = at;
      return Step::kError;
    }
  }
  while (at < len && state_ == State::kBody) {
    switch (framing_.kind) {
      case BodyKind::kLength: {
        std::size_t n = len - at;
        if (n > length_left_) n = static_cast<std::size_t>(length_left_);
        if (take_body(n, data + at, body) == Step::kError) break;
        at += n;
        length_left_ -= n;
        if (length_left_ == 0) state_ = State::kDone;
        break;
      }
      case BodyKind::kToClose: {
        std::size_t n = len - at;
        if (take_body(n, data + at, body) == Step::kError) break;
        at += n;
        break;
      }
      case BodyKind::kChunked: {
        std::size_t n = 0;
        // Chunk data is decoded into a scratch text first, so that it is
        // counted against the cap before the caller sees it.
        std::string scratch;
        ChunkDecoder::Step s = chunks_.feed(data + at, len - at, &n, &scratch);
        at += n;
        if (take_body(scratch.size(), scratch.data(), body) == Step::kError) break;
        if (s == ChunkDecoder::Step::kError) {
          fail(chunks_.error());
          break;
        }
        if (s == ChunkDecoder::Step::kDone) state_ = State::kDone;
        break;
      }
      case BodyKind::kNone:
        state_ = State::kDone;
        break;
    }
  }
  *used = at;
  return step();
}

ReplyParser::Step ReplyParser::feed_close() {
  if (state_ == State::kError || state_ == State::kDone) return step();
  if (state_ == State::kBody && framing_.kind == BodyKind::kToClose) {
    state_ = State::kDone;
    return Step::kDone;
  }
  return fail(Error::kClosed);
}

}  // namespace nvrkit::http
