/*
 * Parses media types with their parameters and splits a multipart/form-data body into parts as its
 * bytes arrive. The parser is a state machine: it scans for the boundary marker, classifies the
 * bytes after it, collects a header block, then scans again, passing part data to the sink. State,
 * held-back bytes and the unfinished header block live in members, so a chunk may end anywhere.
 * The sink is held by reference and must outlive the parser. Callers feed the whole body and then
 * call finish(), which can still deliver the last onPartEnd.
 */
#include "http/multipart.hpp"

#include <cstring>
#include <map>

#include "core/text.hpp"

namespace qv::http {

namespace {

constexpr std::string_view kNotMultipart = "request Content-Type isn't multipart/form-data";

bool isTSpecial(char c) {
  constexpr std::string_view specials = "()<>@,;:\\\"/[]?=";
  return specials.find(c) != std::string_view::npos;
}

bool isTokenChar(char c) {
  // As unsigned, bytes from 0x80 up fail the upper bound instead of turning negative where char is
  // signed.
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !isTSpecial(c);
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trimLeft(s);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Removes the token from the front of `s`. It may be empty, leaving `s` untouched, so callers test
// for that.
std::string_view consumeToken(std::string_view& s) {
  std::size_t i = 0;
  while (i < s.size() && isTokenChar(s[i])) ++i;
  const std::string_view token = s.substr(0, i);
  s.remove_prefix(i);
  return token;
}

// A token or a quoted-string. Inside quotes a backslash escapes only a tspecial: browsers in the
// wild send Windows paths with bare backslashes ("C:\dir\a.jpg"), which must survive.
bool consumeValue(std::string_view& s, std::string& out) {
  // The caller reuses one string for all parameters, so the previous value has to go first.
  out.clear();
  if (s.empty()) return false;
  if (s.front() != '"') {
    const std::string_view token = consumeToken(s);
    out.assign(token);
    return !token.empty();
  }
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\' && i + 1 < s.size() && isTSpecial(s[i + 1])) {
      out += s[++i];
      continue;
    }
    if (c == '\r' || c == '\n') return false;
    out += c;
  }
  return false;  // no closing quote
}

// One bad escape refuses the whole value. Unlike in a query, '+' stands for itself.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = text::hexValue(s[i + 1]);
    const int lo = text::hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// RFC 2231 extended value: charset'language'percent-encoded. Only UTF-8 and US-ASCII are taken.
std::optional<std::string> decodeExtended(std::string_view v) {
  // For utf-8'en'a%20b the quotes are at 5 and 8; the language between them is ignored and the
  // result is "a b".
  const std::size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  const std::size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  const std::string charset = text::asciiLower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  return percentDecode(v.substr(q2 + 1));
}

// The subtype is optional because Content-Disposition values such as "form-data" come through here
// too.
bool validTypeName(std::string_view t) {
  std::string_view rest = t;
  if (consumeToken(rest).empty()) return false;
  if (rest.empty()) return true;
  if (rest.front() != '/') return false;
  rest.remove_prefix(1);
  if (consumeToken(rest).empty()) return false;
  return rest.empty();
}

using ParamMap = std::map<std::string, std::string, std::less<>>;

bool putParam(ParamMap& map, std::string key, std::string value) {
  // `value` is passed as an lvalue, so it is still intact for the comparison when the key already
  // exists.
  auto [it, inserted] = map.try_emplace(std::move(key), value);
  return inserted || it->second == value;  // a repeated name is fine only with the same value
}

// Replaces the value in place or appends a new pair, which keeps names unique and lets a decoded
// extended value override a plain one.
void setParam(std::vector<std::pair<std::string, std::string>>& params, const std::string& key,
              std::string value) {
  for (auto& [k, v] : params) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  params.emplace_back(key, std::move(value));
}

}  // namespace

// The comparison is exact and parsed names are lower case, so ask with a lower-case name. The view
// lives only as long as this object's parameters stay unchanged.
std::optional<std::string_view> MediaType::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

// Works in two passes: first every parameter is sorted into plain or extended ones, then the
// extended ones are decoded and joined. This makes the result independent of the order in which
// the pieces were sent.
Result<MediaType> parseMediaType(std::string_view value) {
  const std::size_t semi = value.find(';');
  MediaType mt;
  mt.type = text::asciiLower(trim(value.substr(0, semi)));
  if (!validTypeName(mt.type)) return Error{"mime: invalid media type", {}};

  ParamMap plain;
  std::map<std::string, ParamMap, std::less<>> extended;  // base name -> "name*", "name*0", ...
  // The first ';' is kept because the loop expects one in front of each parameter.
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi);
  std::string v;
  for (;;) {
    rest = trimLeft(rest);
    if (rest.empty()) break;
    if (trim(rest) == ";") break;  // a trailing semicolon is allowed
    if (rest.front() != ';') return Error{"mime: invalid media parameter", {}};
    rest = trimLeft(rest.substr(1));
    std::string key = text::asciiLower(consumeToken(rest));
    if (key.empty()) return Error{"mime: invalid media parameter", {}};
    rest = trimLeft(rest);
    if (rest.empty() || rest.front() != '=') return Error{"mime: invalid media parameter", {}};
    rest = trimLeft(rest.substr(1));
    if (!consumeValue(rest, v)) return Error{"mime: invalid media parameter", {}};
    const std::size_t star = key.find('*');
    // "filename*0" is stored under base "filename" with its full key. The base must be taken
    // before the next line moves `key` away.
    ParamMap& target = star == std::string::npos ? plain : extended[key.substr(0, star)];
    if (!putParam(target, std::move(key), v)) return Error{"mime: duplicate parameter name", {}};
  }

  for (const auto& [k, val] : plain) mt.params.emplace_back(k, val);
  for (const auto& [base, pieces] : extended) {
    // A single "name*" beats numbered pieces. If it can't be decoded, a plain value of that name
    // stays in force.
    if (auto single = pieces.find(base + "*"); single != pieces.end()) {
      if (auto dec = decodeExtended(single->second)) setParam(mt.params, base, std::move(*dec));
      continue;
    }
    std::string joined;
    bool any = false;
    // Pieces are joined from 0 up to the first missing number: filename*0=ab with filename*1=cd
    // gives "abcd". A piece whose name ends in '*' is percent-encoded, and only piece 0 carries
    // the charset and language. A piece that fails to decode adds nothing, but joining goes on.
    for (int n = 0;; ++n) {
      const std::string simple = base + "*" + std::to_string(n);
      if (auto it = pieces.find(simple); it != pieces.end()) {
        any = true;
        joined += it->second;
        continue;
      }
      auto it = pieces.find(simple + "*");
      if (it == pieces.end()) break;
      any = true;
      if (n == 0) {
        if (auto dec = decodeExtended(it->second)) joined += *dec;
      } else if (auto dec = percentDecode(it->second)) {
        joined += *dec;
      }
    }
    // Without a piece 0 nothing was joined, and the plain value, if there is one, is left alone.
    if (any) setParam(mt.params, base, std::move(joined));
  }
  return mt;
}

Result<std::string> multipartBoundary(std::optional<std::string_view> contentType) {
  if (!contentType) return Error{std::string(kNotMultipart), {}};
  Result<MediaType> mt = parseMediaType(*contentType);
  if (!mt || mt->type != "multipart/form-data") return Error{std::string(kNotMultipart), {}};
  const auto boundary = mt->param("boundary");
  if (!boundary) return Error{"no multipart boundary param in Content-Type", {}};
  if (boundary->empty() || boundary->size() > 70) return Error{"multipart: invalid boundary", {}};
  // Refusing control characters also serves the parser: with no CR or LF in the boundary, the
  // first byte of the needle can't occur again later in it.
  for (const char c : *boundary) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Error{"multipart: invalid boundary", {}};
  }
  return std::string(*boundary);
}

// "C:\dir\a.jpg" loses "C:" and then everything up to the last separator, giving "a.jpg". Trailing
// separators go first, so "C:\" shrinks to "C:", then to nothing, and gives a single backslash.
std::string clientFileName(std::string_view filename) {
  if (filename.empty()) return {};
  const auto isSep = [](char c) { return c == '/' || c == '\\'; };
  std::string_view s = filename;
  while (!s.empty() && isSep(s.back())) s.remove_suffix(1);
  if (s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'))) {
    s.remove_prefix(2);
  }
  if (const std::size_t sep = s.find_last_of("/\\"); sep != std::string_view::npos) s.remove_prefix(sep + 1);
  if (s.empty()) return "\\";
  return std::string(s);
}

// ---- the parser ----

MultipartParser::MultipartParser(std::string_view boundary, MultipartSink& sink, MultipartLimits limits)
    : boundary_(boundary), sink_(sink), limits_(limits) {
  // Until the first boundary line, a boundary may start any line; the body's start is a line start.
  needle_ = "\n--" + boundary_;
  // Acts as a line break already seen, so a body that begins with "--boundary" completes the
  // needle.
  carry_ = "\n";
}

Status MultipartParser::feed(std::string_view bytes) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  // Each step either consumes bytes or changes the state, so the loop moves on even when a step
  // hands back the same position.
  while (p < end && state_ != State::Failed) {
    switch (state_) {
      case State::Preamble:
      case State::Data:
        p = scan(p, end);
        break;
      case State::AfterMarker:
      case State::AfterDash:
      case State::Padding:
      case State::LineFeed:
        p = afterMarker(p, end);
        break;
      case State::Headers:
        p = readHeaders(p, end);
        break;
      case State::Epilogue:
        p = end;
        break;
      case State::Failed:
        break;
    }
  }
  if (state_ == State::Failed) return *error_;
  return {};
}

Status MultipartParser::finish() {
  switch (state_) {
    case State::Failed:
      return *error_;
    case State::Epilogue:
      return {};
    case State::Padding:
    case State::LineFeed:
      // The second dash of the final marker already leads to Padding, so a body that ends right
      // there is complete.
      if (closing_) {  // the final boundary may end the body without a line break
        boundaryLineEnd(false);
        if (state_ == State::Failed) return *error_;
        return {};
      }
      break;
    case State::Headers:
      fail("multipart: body ends inside part headers");
      return *error_;
    default:
      break;
  }
  // Also reached when the body stops just after a marker or after its first dash.
  fail(preamble_ ? "multipart: no boundary in body" : "multipart: missing final boundary");
  return *error_;
}

// Looks for the boundary marker; everything before it is data of the current part (or preamble).
const char* MultipartParser::scan(const char* p, const char* end) {
  const std::size_t n = needle_.size();
  if (!carry_.empty()) {
    const std::size_t have = carry_.size();
    // Compares only what is still lacking or what has arrived. With needle "\r\n--X" and "\r\n"
    // held, a chunk "--Xabc" gives want = min(3, 6) = 3 and completes the marker; a chunk "-" only
    // lengthens the held prefix to 3 bytes.
    const std::size_t want = std::min(n - have, static_cast<std::size_t>(end - p));
    if (std::memcmp(p, needle_.data() + have, want) == 0) {
      if (have + want < n) {
        carry_.append(p, want);
        return end;
      }
      carry_.clear();
      state_ = State::AfterMarker;
      return p + want;
    }
    // The needle's first byte occurs in it only once, so no marker starts inside the held bytes.
    const std::string held = std::move(carry_);
    carry_.clear();
    // The held bytes were data after all and must reach the sink before this chunk's bytes. `p`
    // hasn't moved, so the chunk is then searched from its start.
    emit(held);
    if (state_ == State::Failed) return end;
  }

  const auto len = static_cast<std::size_t>(end - p);
  if (const void* hit = ::memmem(p, len, needle_.data(), n)) {
    const char* at = static_cast<const char*>(hit);
    emit({p, static_cast<std::size_t>(at - p)});
    // Must come before the assignment below, which would overwrite Failed after a sink error.
    if (state_ == State::Failed) return end;
    state_ = State::AfterMarker;
    return at + n;
  }
  // Hold back a tail that may be the start of a marker split across chunks.
  const char* from = len > n - 1 ? end - (n - 1) : p;
  // With needle "\r\n--X" a chunk "abc\r\n-" sends "abc" and holds "\r\n-". Checking the last
  // occurrence of the first byte is enough: an earlier one would have that byte again inside the
  // marker, which the needle rules out.
  const char* tail = end;
  if (const void* q = ::memrchr(from, needle_[0], static_cast<std::size_t>(end - from))) {
    const char* at = static_cast<const char*>(q);
    if (std::memcmp(at, needle_.data(), static_cast<std::size_t>(end - at)) == 0) tail = at;
  }
  emit({p, static_cast<std::size_t>(tail - p)});
  if (state_ != State::Failed && tail != end) carry_.assign(tail, end);
  return end;
}

// The bytes after "--boundary": a boundary line ("--boundary" LWSP* line break), the final
// boundary ("--boundary--" LWSP* line break or end of body), or not a boundary at all.
const char* MultipartParser::afterMarker(const char* p, const char* end) {
  // Running out of bytes leaves the state as it is, and the next chunk resumes at the same point
  // of the line.
  while (p < end) {
    const char c = *p;
    switch (state_) {
      case State::AfterMarker:
        if (c == '-') {
          state_ = State::AfterDash;
        } else if (c == ' ' || c == '\t') {
          state_ = State::Padding;
        } else if (c == '\r') {
          state_ = State::LineFeed;
        } else if (c == '\n') {
          boundaryLineEnd(true);
          return p + 1;
        } else {
          // The byte isn't consumed, because it is ordinary data that may itself begin the real
          // marker.
          notBoundary(false);
          return p;
        }
        break;
      case State::AfterDash:
        if (c != '-') {
          notBoundary(true);
          return p;
        }
        closing_ = true;
        state_ = State::Padding;
        break;
      case State::Padding:
        if (c == '\r') {
          state_ = State::LineFeed;
        } else if (c == '\n') {
          boundaryLineEnd(true);
          return p + 1;
        } else if (c != ' ' && c != '\t') {
          // Once a part has begun, other text after the padding is an error; before the first
          // boundary line it is just preamble.
          if (!preamble_) {
            fail("multipart: malformed boundary line");
            return end;
          }
          closing_ = false;  // just a preamble line that starts like a boundary
          state_ = State::Preamble;
          return p;
        }
        break;
      case State::LineFeed:
        if (c == '\n') {
          boundaryLineEnd(false);
          return p + 1;
        }
        if (!preamble_) {
          fail("multipart: malformed boundary line");
          return end;
        }
        // If this stayed set, the next real boundary line would be taken for the final one.
        closing_ = false;
        state_ = State::Preamble;
        return p;
      default:
        return p;
    }
    ++p;
  }
  return p;
}

// Gives back the bytes swallowed as a marker: "--boundaryX" inside a part is data, so the needle
// is sent again, with the dash if one was read. The state is set first so that a failure in emit()
// isn't overwritten.
void MultipartParser::notBoundary(bool withDash) {
  state_ = preamble_ ? State::Preamble : State::Data;
  emit(needle_);
  if (withDash) emit("-");
}

void MultipartParser::boundaryLineEnd(bool lfOnly) {
  if (preamble_) {
    // The first boundary line sets the line break of the whole body, as lenient parsers do.
    preamble_ = false;
    // From here on the CR of a CRLF body belongs to the marker and not to the part's data.
    // `lfOnly` matters only for this first line.
    needle_ = std::string(lfOnly ? "\n" : "\r\n") + "--" + boundary_;
  }
  // The open part is closed before the next can begin, so the sink sees begin, data and end
  // strictly in turn.
  if (inPart_) {
    inPart_ = false;
    if (Status s = sink_.onPartEnd(); !s) {
      fail(s.error());
      return;
    }
  }
  // Checked before counting, so the final boundary doesn't use up a part.
  if (closing_) {
    state_ = State::Epilogue;
    return;
  }
  // With the default limit of 1000, part 1000 is accepted and part 1001 fails.
  if (++parts_ > limits_.maxParts) {
    fail("multipart: too many parts");
    return;
  }
  header_.clear();
  headerLineStart_ = 0;
  state_ = State::Headers;
}

const char* MultipartParser::readHeaders(const char* p, const char* end) {
  while (p < end) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    const char* stop = nl ? static_cast<const char*>(nl) + 1 : end;
    // Tested before appending, so the buffer never grows past the limit. The blank line that ends
    // the block counts as well.
    if (header_.size() + static_cast<std::size_t>(stop - p) > limits_.maxHeaderBytes) {
      fail("multipart: part header too large");
      return end;
    }
    header_.append(p, stop);
    p = stop;
    // The line is unfinished; headerLineStart_ stays put so that the next chunk completes the same
    // line.
    if (!nl) return p;
    const std::string_view line = std::string_view(header_).substr(headerLineStart_);
    if (line == "\n" || line == "\r\n") {
      // Cuts off the blank line, leaving only lines that end in '\n'. beginPart() relies on that:
      // it looks for the line end without testing for a miss.
      header_.resize(headerLineStart_);
      beginPart();
      return p;
    }
    headerLineStart_ = header_.size();
  }
  return p;
}

void MultipartParser::beginPart() {
  std::optional<std::string> disposition;
  std::string name;
  std::string value;
  bool pending = false;
  // Stores a header only once the next one starts or the block ends, since folded lines may still
  // extend its value. The first Content-Disposition wins.
  const auto commit = [&] {
    if (pending && !disposition && text::equalsIgnoreAsciiCase(name, "Content-Disposition")) {
      disposition = value;
    }
  };
  std::string_view block = header_;
  while (!block.empty()) {
    const std::size_t nl = block.find('\n');
    std::string_view line = block.substr(0, nl);
    block.remove_prefix(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.front() == ' ' || line.front() == '\t') {  // folded continuation of the previous line
      if (!pending) return fail("multipart: malformed part header");
      // A value "form-data;" followed by the folded line " name=x" becomes "form-data; name=x".
      value += ' ';
      value += trim(line);
      continue;
    }
    commit();
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return fail("multipart: malformed part header");
    for (const char c : line.substr(0, colon)) {
      if (!isTokenChar(c)) return fail("multipart: malformed part header");
    }
    name.assign(line.substr(0, colon));
    value.assign(trim(line.substr(colon + 1)));
    pending = true;
  }
  commit();

  PartInfo info;
  if (disposition) {
    // A missing or malformed disposition doesn't fail the body; the part is still reported, with
    // empty names.
    if (Result<MediaType> mt = parseMediaType(*disposition)) {
      if (mt->type == "form-data") {
        if (auto n = mt->param("name")) info.name = *n;
      }
      if (auto f = mt->param("filename")) info.filename = *f;
    }
  }
  info.hasFilename = !info.filename.empty();
  textPart_ = !info.name.empty() && !info.hasFilename;
  inPart_ = true;
  // Set before the sink is called, so that a failure from onPartBegin has the last word.
  state_ = State::Data;
  if (Status s = sink_.onPartBegin(info); !s) fail(s.error());
}

// All part data passes here. Outside a part the bytes are dropped, which is how preamble text
// disappears.
void MultipartParser::emit(std::string_view bytes) {
  if (!inPart_ || bytes.empty() || state_ == State::Failed) return;
  if (textPart_) {
    // The sum runs across all text parts and is checked before the sink gets the bytes.
    textBytes_ += bytes.size();
    if (textBytes_ > limits_.maxTextBytes) return fail("multipart: text fields too large");
  }
  if (Status s = sink_.onPartData(bytes); !s) fail(s.error());
}

void MultipartParser::fail(std::string message) {
  fail(Error{std::move(message), {}});
}

// Error and state are set together, as feed() and finish() dereference error_ whenever the state
// is Failed.
void MultipartParser::fail(Error error) {
  error_ = std::move(error);
  state_ = State::Failed;
}

}  // namespace qv::http
