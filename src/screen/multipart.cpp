/*
 * Splits a request body into parts at its boundary lines, interprets the headers that steer this,
 * and builds new bodies of the same shape. ParseMediaType takes the boundary from the
 * Content-Type, NewMultipartReader builds a reader on it, and repeated NextPart calls walk the
 * body from pos_, handing out parts with their headers unfolded and their transfer encoding
 * undone. ReadDisposition then judges a part's form name and file name from its headers; it and
 * the media-type functions share consumeParam. The writer goes the other way: CreatePart and Write
 * for one part after another, then Close once at the end.
 */
#include "screen/multipart.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "util/base64.h"
#include "util/message_text.h"

namespace kova {

namespace {

// Bounds on what one part may declare, against header floods.
constexpr size_t kMaxPartHeaders = 1000;
// Counted over raw header lines, line breaks and folded lines included, and started afresh for the
// next part.
constexpr size_t kMaxPartHeaderBytes = 64 * 1024;

constexpr std::string_view kTSpecials = "()<>@,;:\\\"/[]?=";
// Token bytes as a table: media types are parsed for every request with a body.
constexpr auto kTokenChar = [] {
  std::array<bool, 256> t{};
  // The range leaves out space (0x20) and DEL (0x7f); control bytes and bytes from 0x80 up stay
  // false from the initializer.
  for (int c = 0x21; c < 0x7f; ++c) t[c] = kTSpecials.find(static_cast<char>(c)) == std::string_view::npos;
  return t;
}();
// The parameter is unsigned because it indexes the table: a plain char may be negative for bytes
// from 0x80 up, hence the casts at the call sites.
bool isTokenChar(unsigned char c) { return kTokenChar[c]; }
bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// ASCII letters only, as the C locale's tolower.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

// The result is a view into the caller's storage, so it must not outlive the string passed in.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Returns i itself when no token starts there, which callers test as "empty"; a result equal to
// v.size() means the rest is one whole token.
size_t tokenEnd(std::string_view v, size_t i) {
  while (i < v.size() && isTokenChar(static_cast<unsigned char>(v[i]))) ++i;
  return i;
}

// Parses one "; name=value" at v[i...]. On success name is lower case,
// value decoded (quoted strings unescaped) and i moves past it.
bool consumeParam(std::string_view v, size_t& i, std::string& name, std::string& value) {
  // Work on a copy, so that a failure leaves i where it was. Callers then look at v from i to tell
  // a harmless trailing ";" from a broken parameter. name and value may already have changed by
  // then.
  size_t p = i;
  while (p < v.size() && isSpace(static_cast<unsigned char>(v[p]))) ++p;
  if (p >= v.size() || v[p] != ';') return false;
  ++p;
  while (p < v.size() && isSpace(static_cast<unsigned char>(v[p]))) ++p;
  size_t e = tokenEnd(v, p);
  if (e == p) return false;
  name = lower(v.substr(p, e - p));
  p = e;
  while (p < v.size() && isSpace(static_cast<unsigned char>(v[p]))) ++p;
  if (p >= v.size() || v[p] != '=') return false;
  ++p;
  while (p < v.size() && isSpace(static_cast<unsigned char>(v[p]))) ++p;
  value.clear();
  if (p < v.size() && v[p] == '"') {
    ++p;
    bool closed = false;
    while (p < v.size()) {
      char c = v[p];
      if (c == '"') {
        closed = true;
        ++p;
        break;
      }
      // For "a\"b" the value becomes a"b and the escaped quote does not close the string. A
      // backslash as the very last byte is kept as text, after which the string counts as unclosed
      // and fails.
      if (c == '\\' && p + 1 < v.size()) {  // quoted-pair, RFC 9110 5.6.4
        value.push_back(v[p + 1]);
        p += 2;
        continue;
      }
      if (c == '\r' || c == '\n') return false;
      value.push_back(c);
      ++p;
    }
    if (!closed) return false;
  } else {
    // An unquoted value must be a non-empty token, so "a=" fails while a="" is accepted. For "a=b
    // c" the token ends at the space, and the next call fails because it finds "c" where a ";"
    // must be.
    e = tokenEnd(v, p);
    if (e == p) return false;
    value.assign(v.substr(p, e - p));
    p = e;
  }
  i = p;
  return true;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool percentDecode(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Two digits must follow the "%": in "%41" i is 0 and 2 < 3 passes, in "%4" 2 >= 2 fails. On
    // failure out may hold the part decoded so far.
    if (i + 2 >= s.size()) return false;
    int h = hexVal(s[i + 1]), l = hexVal(s[i + 2]);
    if (h < 0 || l < 0) return false;
    out.push_back(static_cast<char>(h * 16 + l));
    i += 2;
  }
  return true;
}

// RFC 2231 value: charset'language'percent-encoded. Only UTF-8 and ASCII
// are accepted; anything else leaves the parameter out.
bool decode2231(std::string_view s, std::string& out) {
  size_t q1 = s.find('\'');
  if (q1 == std::string_view::npos) return false;
  size_t q2 = s.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return false;
  std::string charset = lower(s.substr(0, q1));
  if (charset != "us-ascii" && charset != "utf-8") return false;
  // The language between the two quotes is ignored. Both accepted charsets are passed on byte for
  // byte, so no conversion step follows.
  return percentDecode(s.substr(q2 + 1), out);
}

// RFC 2231 charset'language'value with the value's escapes decoded, then
// converted to UTF-8. Unknown charsets, bad escapes and non-ASCII bytes in a
// US-ASCII value fail.
bool decodeExtendedValue(std::string_view s, std::string& out) {
  size_t q1 = s.find('\'');
  if (q1 == std::string_view::npos) return false;
  size_t q2 = s.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return false;
  const std::string charset = lower(s.substr(0, q1));
  std::string raw;
  // Escapes stand for bytes of the named charset, so they are undone before the conversion:
  // iso-8859-1''%E9 gives the byte E9, which toUTF8 turns into C3 A9.
  if (!percentDecode(s.substr(q2 + 1), raw)) return false;
  return toUTF8(charset, raw, out);
}

}  // namespace

bool toUTF8(std::string_view charset, std::string_view raw, std::string& out) {
  // Cleared before raw is read, so raw must not be a view into out.
  out.clear();
  if (charset == "utf-8") {
    out.assign(raw);
    return true;
  }
  if (charset == "us-ascii") {
    for (char c : raw) {
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    out.assign(raw);
    return true;
  }
  if (charset == "iso-8859-1" || charset == "latin1") {
    for (char c : raw) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x80) {
        out.push_back(c);
      } else {
        // Code points 0x80 to 0xFF take two bytes in UTF-8. For 0xE9 the top two bits are 3,
        // giving 0xC3, and the low six are 0x29, giving 0xA9.
        out.push_back(static_cast<char>(0xC0 | (b >> 6)));
        out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
      }
    }
    return true;
  }
  return false;
}

namespace {

// Every "filename" parameter's text as sent, from after its "=" to the end
// of the field: the parse stopped somewhere in it, so no end is trusted.
void rawFileNames(std::string_view v, std::vector<std::string>& out) {
  // Looks behind every ";" even inside quotes, since quoting cannot be relied on here. The
  // increment in the body steps past the ";" just found, without which the search would find it
  // again for ever.
  for (size_t at = 0; (at = v.find(';', at)) != std::string_view::npos;) {
    size_t p = ++at;
    while (p < v.size() && isSpace(static_cast<unsigned char>(v[p]))) ++p;
    // Eight is the length of "filename". Comparing just this prefix also takes in "filename*" and
    // "filename*0*"; the loop below then skips ahead to the "=".
    if (v.size() - p < 8 || lower(v.substr(p, 8)) != "filename") continue;
    p += 8;
    while (p < v.size() && v[p] != '=' && v[p] != ';') ++p;
    if (p >= v.size() || v[p] != '=') continue;
    std::string_view rest = trim(v.substr(p + 1));
    if (!rest.empty()) out.emplace_back(rest);
  }
}

}  // namespace

Disposition ReadDisposition(const Headers& h) {
  Disposition d;
  const auto fields = h.Values("Content-Disposition");
  if (fields.empty()) return d;
  // Parameters as written, names lower case, values unquoted.
  std::vector<std::pair<std::string, std::string>> params;
  bool parsed = false;
  {
    const std::string_view v = fields.front();
    const size_t semi = v.find(';');
    const std::string_view type = trim(semi == std::string_view::npos ? v : v.substr(0, semi));
    // The disposition type must be one whole token. A missing or malformed type leaves parsed
    // false, so the field ends up ambiguous.
    parsed = !type.empty() && tokenEnd(type, 0) == type.size();
    size_t i = semi == std::string_view::npos ? v.size() : semi;
    while (parsed && i < v.size()) {
      if (trim(v.substr(i)).empty()) break;
      std::string name, value;
      if (!consumeParam(v, i, name, value)) {
        // consumeParam left i at the ";" it could not use, so "form-data; name=a;" still counts as
        // parsed, while leftover text does not.
        parsed = trim(v.substr(i)) == ";";
        break;
      }
      // Any repeated name makes the field ambiguous, even with equal values, because readers may
      // pick the first or the last. Names are already lower case, so "Name" and "name" collide.
      for (const auto& [n, _] : params) parsed = parsed && n != name;
      params.emplace_back(std::move(name), std::move(value));
    }
  }
  if (parsed) {
    for (const auto& [n, value] : params) {
      // Set before the ambiguity checks below, so a field that parses keeps its name even if a
      // "name*" parameter or a second field makes the result ambiguous.
      if (n == "name") d.Name = value;
    }
  }
  // "name*" is not used by form-data (RFC 7578 4.2); a reader that honours
  // it would see another name than the one judged.
  for (const auto& [n, _] : params) parsed = parsed && !n.starts_with("name*");
  // Ambiguity leaves FileName empty and FileNameReadable false. The raw texts are gathered from
  // all the fields, not just the first one parsed above, so a caller can judge each candidate.
  if (fields.size() > 1 || !parsed) {
    d.Ambiguous = true;
    d.IsFile = true;
    for (std::string_view f : fields) rawFileNames(f, d.FileNameRaw);
    return d;
  }

  // These pointers, and those in pieces, refer to strings inside params, which must not change
  // from here on.
  const std::string* plain = nullptr;
  const std::string* extended = nullptr;
  std::map<int, std::pair<const std::string*, bool>> pieces;  // index -> (value, extended)
  bool badPiece = false;
  for (const auto& [n, value] : params) {
    if (n == "filename") {
      plain = &value;
    } else if (n == "filename*") {
      extended = &value;
    } else if (n.starts_with("filename*")) {
      std::string_view num = std::string_view(n).substr(9);
      const bool ext = num.ends_with('*');
      if (ext) num.remove_suffix(1);
      // At most three digits keeps std::stoi within range. A leading zero is refused, so
      // "filename*01" is not taken for piece 1. A bad index still marks the part as a file, but
      // its name becomes unreadable.
      if (num.empty() || num.size() > 3 || !std::all_of(num.begin(), num.end(), ::isdigit) ||
          (num.size() > 1 && num[0] == '0')) {
        badPiece = true;
      } else {
        pieces[std::stoi(std::string(num))] = {&value, ext};
      }
    } else {
      continue;
    }
    d.IsFile = true;
  }
  if (!d.IsFile) return d;

  // Precedence is "filename*", then numbered pieces, then plain "filename". A form that fails to
  // decode does not fall back to the next one: the name is reported as unreadable instead.
  if (extended != nullptr) {
    d.FileNameReadable = decodeExtendedValue(*extended, d.FileName);
  } else if (!pieces.empty() || badPiece) {
    // Continuations: contiguous from 0; escapes and the charset of piece 0
    // apply to the pieces marked extended.
    std::string charset = "us-ascii", raw;
    // The map is ordered and its keys are distinct, so last index + 1 equals the count when there
    // is no gap: 0,1,2 gives 3 == 3, but 0,2 gives 3 != 2. badPiece is tested first because pieces
    // may be empty then, and rbegin() would be invalid.
    bool ok = !badPiece && pieces.rbegin()->first + 1 == static_cast<int>(pieces.size());
    for (auto& [n, piece] : pieces) {
      if (!ok) break;
      std::string_view text = *piece.first;
      if (piece.second) {
        if (n == 0) {
          // Piece 0 carries the charset and language prefix if it is extended. If it is plain, the
          // charset stays us-ascii, and later escapes that decode to bytes from 0x80 up make the
          // name unreadable.
          size_t q1 = text.find('\''), q2 = q1 == std::string_view::npos ? q1 : text.find('\'', q1 + 1);
          if (q2 == std::string_view::npos) {
            ok = false;
            break;
          }
          charset = lower(text.substr(0, q1));
          text = text.substr(q2 + 1);
        }
        std::string decoded;
        // Each piece is unescaped on its own, so an escape cut in two by a piece border fails. The
        // charset conversion runs on the joined bytes, so "%C3" ending one piece and "%A9"
        // starting the next still make one character.
        ok = percentDecode(text, decoded);
        raw += decoded;
      } else {
        raw += text;
      }
    }
    d.FileNameReadable = ok && toUTF8(charset, raw, d.FileName);
  } else if (plain != nullptr) {
    d.FileName = *plain;
    d.FileNameReadable = true;
  }
  // An unreadable name and a name sent as "" both come out empty; FileNameReadable tells them
  // apart.
  if (!d.FileNameReadable) d.FileName.clear();
  return d;
}

Result<MediaType> ParseMediaType(std::string_view v) {
  size_t semi = v.find(';');
  std::string_view base = semi == std::string_view::npos ? v : v.substr(0, semi);
  MediaType mt;
  mt.Type = lower(trim(base));
  {
    std::string_view t = mt.Type;
    size_t e = tokenEnd(t, 0);
    // Also reached when the value starts with a non-token byte, as in "/plain". A single token
    // without a slash, such as "form-data", is accepted, while "text/" and "a/b/c" fail below.
    if (e == 0) return Error("mime: no media type");
    if (e < t.size()) {
      if (t[e] != '/') return Error("mime: unexpected content after media subtype");
      size_t e2 = tokenEnd(t, e + 1);
      if (e2 == e + 1) return Error("mime: expected token after slash");
      if (e2 != t.size()) return Error("mime: unexpected content after media subtype");
    }
  }
  if (semi == std::string_view::npos) return mt;

  // Pieces of continued parameters: name -> index -> (value, extended).
  std::map<std::string, std::map<int, std::pair<std::string, bool>>> pieces;
  size_t i = semi;
  while (i < v.size()) {
    // j just detects that nothing but white space is left; consumeParam skips leading white space
    // itself, so i need not move.
    size_t j = i;
    while (j < v.size() && isSpace(static_cast<unsigned char>(v[j]))) ++j;
    if (j >= v.size()) break;
    std::string name, value;
    if (!consumeParam(v, i, name, value)) {
      if (trim(v.substr(i)) == ";") break;  // a trailing semicolon is harmless
      return Error("mime: invalid media parameter");
    }
    size_t star = name.find('*');
    if (star != std::string::npos) {
      std::string baseName = name.substr(0, star);
      std::string_view rest = std::string_view(name).substr(star + 1);
      if (rest.empty()) {  // name*=charset'lang'value
        std::string decoded;
        // Key -1 marks the unnumbered extended form. It cannot clash with a piece, whose index is
        // made of digits, and it is preferred over the pieces when they are joined.
        if (decode2231(value, decoded)) pieces[baseName][-1] = {decoded, false};
        continue;
      }
      // name*N or name*N*
      bool ext = rest.back() == '*';
      std::string_view num = name;
      // For "title*1*" star is 5 and rest is "1*", so the substring is the "1" at position 6.
      // Unlike in ReadDisposition, a malformed index just drops the parameter.
      num = num.substr(star + 1, rest.size() - (ext ? 1 : 0));
      if (num.empty() || num.size() > 3 || !std::all_of(num.begin(), num.end(), ::isdigit) ||
          (num.size() > 1 && num[0] == '0')) {
        continue;
      }
      auto& slot = pieces[baseName][std::stoi(std::string(num))];
      // A new slot is an empty value with the flag unset; anything else means this index was
      // already filled, for instance by both "name*1" and "name*1*".
      if (!slot.first.empty() || slot.second) return Error("mime: duplicate parameter name");
      slot = {value, ext};
      continue;
    }
    auto it = mt.Params.find(name);
    // A repeat with the same value passes, as in "a=1; a=1"; a different value is an error, since
    // the result would depend on which one a reader takes.
    if (it != mt.Params.end() && it->second != value) return Error("mime: duplicate parameter name");
    mt.Params[name] = value;
  }
  for (auto& [name, parts] : pieces) {
    std::string joined;
    bool ok = false;
    if (auto whole = parts.find(-1); whole != parts.end()) {
      joined = whole->second.first;
      ok = true;
    } else {
      // Joins from 0 up to the first gap or undecodable piece and keeps what came before: pieces
      // 0, 1 and 3 give 0 and 1. Without a usable piece 0, ok stays false and nothing is stored.
      for (int n = 0;; ++n) {
        auto it = parts.find(n);
        if (it == parts.end()) break;
        const auto& [value, ext] = it->second;
        std::string decoded;
        if (!ext) {
          joined += value;
        } else if (n == 0 ? decode2231(value, decoded) : percentDecode(value, decoded)) {
          joined += decoded;
        } else {
          break;
        }
        ok = true;
      }
    }
    // Replaces a plain parameter of the same name: "boundary=a; boundary*=utf-8''b" yields b.
    if (ok) mt.Params[name] = joined;
  }
  return mt;
}

std::vector<RawMediaParam> ScanMediaParams(std::string_view v) {
  std::vector<RawMediaParam> out;
  size_t i = v.find(';');
  if (i == std::string_view::npos) return out;
  while (i < v.size()) {
    // The span starts at the name: past white space, the ";" and white space
    // again (a value may end with spaces before the next ";").
    size_t start = i;
    std::string name, value;
    if (!consumeParam(v, i, name, value)) break;
    while (isSpace(static_cast<unsigned char>(v[start]))) ++start;
    // The loop above needs no bounds test because consumeParam succeeded, so a ";" is sure to
    // follow the white space. In "text/plain; a=1; b=2" the first span runs from 12 to 15, exactly
    // "a=1".
    ++start;
    while (start < i && isSpace(static_cast<unsigned char>(v[start]))) ++start;
    out.push_back({name, start, i});
  }
  return out;
}

std::string CanonicalMIMEHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    // Upper case applies to the first letter and to a letter right after a hyphen: "x-FILE-id"
    // becomes "X-File-Id".
    upper = c == '-';
  }
  return out;
}

std::string Part::FormName() const { return ReadDisposition(Header).Name; }
// Empty also for an ambiguous or undecodable file name, so emptiness does not prove that the part
// is no file; Disposition::IsFile does that. Both accessors parse the header anew on each call.
std::string Part::FileName() const { return ReadDisposition(Header).FileName; }

MultipartReader::MultipartReader(std::string_view body, std::string boundary)
    : body_(body), dashBoundary_("--" + boundary) {}

bool MultipartReader::boundaryLine(std::string_view line, bool& final) const {
  final = false;
  if (line.substr(0, dashBoundary_.size()) != dashBoundary_) return false;
  std::string_view rest = line.substr(dashBoundary_.size());
  // After the boundary, "--" makes the line final whatever follows it. Otherwise only white space
  // may remain: with boundary "abc", the line "--abcd" is no delimiter. delimiterEndsAt in
  // NextPart has to agree with these rules.
  if (rest.substr(0, 2) == "--") {
    final = true;
    return true;
  }
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r' || rest.back() == ' ' || rest.back() == '\t')) {
    rest.remove_suffix(1);
  }
  return rest.empty();
}

// Between calls pos_ stays on the delimiter line after the last part's content, which the next
// call reads first. Once the final boundary was seen, further calls just report done. On an error
// out is left untouched and done is false.
MaybeError MultipartReader::NextPart(Part& out, bool& done) {
  done = false;
  if (finished_) {
    done = true;
    return std::nullopt;
  }
  // Find the delimiter line that opens the next part. Before the first part
  // anything (the preamble) is skipped; after a part the delimiter follows
  // its content directly.
  for (;;) {
    // Running out of data before the final boundary is an error rather than a normal end, so a
    // truncated body is not mistaken for a complete one.
    if (pos_ >= body_.size()) return Error("multipart: NextPart: EOF");
    size_t eol = body_.find('\n', pos_);
    std::string_view line = eol == std::string_view::npos ? body_.substr(pos_) : body_.substr(pos_, eol + 1 - pos_);
    bool final = false;
    if (boundaryLine(line, final)) {
      // The first delimiter line settles the line-break style for the whole body; nl_ is then part
      // of the delimiter searched for after each part's content.
      if (partsRead_ == 0 && line.size() >= 1 && line.back() == '\n' &&
          (line.size() < 2 || line[line.size() - 2] != '\r')) {
        nl_ = "\n";  // the body uses bare line feeds
      }
      pos_ = eol == std::string_view::npos ? body_.size() : eol + 1;
      if (final) {
        finished_ = true;
        done = true;
        return std::nullopt;
      }
      if (eol == std::string_view::npos) return Error("multipart: NextPart: EOF");
      break;
    }
    if (eol == std::string_view::npos) return Error("multipart: NextPart: EOF");
    if (partsRead_ != 0) return Error("multipart: expecting a new Part; got line " + Quote(line));
    pos_ = eol + 1;
  }

  // Headers up to the empty line.
  Part part;
  size_t headerBytes = 0;
  for (;;) {
    size_t eol = body_.find('\n', pos_);
    if (eol == std::string_view::npos) return Error("multipart: NextPart: unexpected EOF");
    std::string_view line = body_.substr(pos_, eol - pos_);
    headerBytes += eol + 1 - pos_;
    pos_ = eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    // Tested before the line is stored, so a part never holds more than kMaxPartHeaders fields.
    if (headerBytes > kMaxPartHeaderBytes || part.Header.size() >= kMaxPartHeaders) {
      return Error("multipart: NextPart: message too large");
    }
    if (line.front() == ' ' || line.front() == '\t') {
      if (part.Header.size() == 0) return Error(fmt::format("malformed MIME header initial line: {}", line));
      // Unfolding joins with one space, none after an empty value and none
      // for a line of white space alone: a "quoted-printable" folded onto a
      // line of its own, or followed by a blank one, must still be seen.
      std::string& v = part.Header.fields().back().value;
      const std::string_view more = trim(line);
      if (more.empty()) continue;
      if (!v.empty()) v += ' ';
      v += more;
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return Error(fmt::format("malformed MIME header line: {}", line));
    }
    std::string_view name = line.substr(0, colon);
    // A space before the colon fails here too, since a space is no token byte.
    if (tokenEnd(name, 0) != name.size()) return Error(fmt::format("malformed MIME header line: {}", line));
    part.Header.Add(CanonicalMIMEHeaderKey(name), trim(line.substr(colon + 1)));
  }

  // Content runs to the next delimiter: line break, "--boundary", then
  // "--" or optional white space and a line break.
  const std::string delim = nl_ + dashBoundary_;
  size_t search = pos_;
  // The delimiter may follow the header block at once (empty content).
  const std::string firstDelim = dashBoundary_;
  size_t end = std::string_view::npos;
  size_t next = 0;
  auto delimiterEndsAt = [&](size_t after) -> bool {
    std::string_view rest = body_.substr(after);
    // Without this check a longer line that merely begins with the boundary would cut the content
    // short. A boundary at the very end of the body, with neither "--" nor a line break after it,
    // does not count.
    if (rest.substr(0, 2) == "--") return true;
    size_t k = 0;
    while (k < rest.size() && (rest[k] == ' ' || rest[k] == '\t')) ++k;
    return rest.substr(k, 2) == "\r\n" || rest.substr(k, 1) == "\n";
  };
  if (body_.substr(pos_, firstDelim.size()) == firstDelim && delimiterEndsAt(pos_ + firstDelim.size())) {
    end = pos_;
    next = pos_;
  }
  while (end == std::string_view::npos) {
    size_t at = body_.find(delim, search);
    if (at == std::string_view::npos) return Error("multipart: NextPart: unexpected EOF");
    if (delimiterEndsAt(at + delim.size())) {
      end = at;
      // Skips the line break but not the boundary: with a match at 20 and "\r\n", pos_ becomes 22,
      // the start of the "--" that boundaryLine expects.
      next = at + nl_.size();
      break;
    }
    search = at + 1;
  }
  part.Content.assign(body_.substr(pos_, end - pos_));
  pos_ = next;
  ++partsRead_;

  // The encodings a backend may undo are undone here, so that every check
  // sees what the backend will read.
  const std::string_view encoding = part.Header.Get("Content-Transfer-Encoding");
  if (EqualFold(encoding, "quoted-printable")) {
    part.Content = DecodeQuotedPrintable(part.Content);
    // The header goes once its encoding is undone, so that it matches the content and nobody
    // decodes it twice. Other encodings leave both content and header as sent.
    part.Header.Del("Content-Transfer-Encoding");
  } else if (EqualFold(encoding, "base64")) {
    // Lines of base64 (RFC 2045 6.8); anything else but line breaks and
    // white space makes the part malformed, rather than bytes some decoders
    // skip and others do not.
    std::string packed;
    packed.reserve(part.Content.size());
    for (char c : part.Content) {
      if (c != '\r' && c != '\n' && c != ' ' && c != '\t') packed += c;
    }
    std::optional<std::string> decoded = Base64Decode(packed);
    if (!decoded) return Error("multipart: NextPart: malformed base64 content");
    part.Content = std::move(*decoded);
    part.Header.Del("Content-Transfer-Encoding");
  }
  out = std::move(part);
  return std::nullopt;
}

Result<MultipartReader> NewMultipartReader(const Request& r) {
  std::string_view ct = r.Header.Get("Content-Type");
  if (ct.empty()) return Error("request Content-Type isn't multipart/form-data");
  Result<MediaType> mt = ParseMediaType(ct);
  if (!mt) return mt.error();
  if (mt->Type != "multipart/form-data" && mt->Type != "multipart/mixed") {
    return Error("request Content-Type isn't multipart/form-data");
  }
  auto it = mt->Params.find("boundary");
  // An empty boundary would reduce the delimiter to a bare "--". The reader returned below keeps a
  // view of r.Body, so that storage must outlive it.
  if (it == mt->Params.end() || it->second.empty()) return Error("no multipart boundary param in Content-Type");
  return MultipartReader(r.Body, it->second);
}

MultipartWriter::MultipartWriter() {
  // 30 bytes make 60 hex digits, within the 70 characters RFC 2046 allows. Hex digits are token
  // bytes, so the boundary needs no quotes in the Content-Type.
  unsigned char raw[30];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // The boundary only has to be unlikely to occur in the content.
    for (unsigned char& b : raw) b = static_cast<unsigned char>(std::rand());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : raw) {
    boundary_.push_back(kHex[b >> 4]);
    boundary_.push_back(kHex[b & 15]);
  }
}

std::string MultipartWriter::FormDataContentType() const { return "multipart/form-data; boundary=" + boundary_; }

MaybeError MultipartWriter::CreatePart(const Headers& h) {
  std::vector<const Headers::Field*> fields;
  for (const auto& f : h.fields()) {
    if (f.name.empty() || tokenEnd(f.name, 0) != f.name.size()) {
      return Error("invalid header name " + Quote(f.name));
    }
    // A line break in a value would start another header line or end the header block early. All
    // fields are checked before buf_ is touched, so a refused part leaves the body as it was.
    if (f.value.find_first_of("\r\n") != std::string::npos) {
      return Error(fmt::format("invalid value for header {}", f.name));
    }
    fields.push_back(&f);
  }
  // Stable, so that fields sharing a name keep their order.
  std::stable_sort(fields.begin(), fields.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
  // From the second part on, the delimiter supplies the line break that ends the previous content;
  // Write adds none, so content is kept byte for byte.
  buf_ += anyPart_ ? "\r\n--" : "--";
  buf_ += boundary_;
  buf_ += "\r\n";
  for (const auto* f : fields) {
    buf_ += f->name;
    buf_ += ": ";
    buf_ += f->value;
    buf_ += "\r\n";
  }
  buf_ += "\r\n";
  anyPart_ = true;
  return std::nullopt;
}

std::string MultipartWriter::Close() {
  buf_ += anyPart_ ? "\r\n--" : "--";
  buf_ += boundary_;
  buf_ += "--\r\n";
  // The buffer is moved out, so this must be the last call on the writer.
  return std::move(buf_);
}

std::string DecodeQuotedPrintable(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    size_t eol = in.find('\n', i);
    std::string_view line = eol == std::string_view::npos ? in.substr(i) : in.substr(i, eol - i);
    bool hadNewline = eol != std::string_view::npos;
    i = hadNewline ? eol + 1 : in.size();
    // The order matters: the "\r" hides trailing blanks, and these in turn hide a soft-break "=",
    // so "abc= \r\n" is still seen as a soft break.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    bool soft = !line.empty() && line.back() == '=';
    if (soft) line.remove_suffix(1);
    for (size_t k = 0; k < line.size(); ++k) {
      // Two more bytes must exist within the line: "=3D" passes with 2 < 3 and gives 3 * 16 + 13 =
      // 61, a literal "=".
      if (line[k] == '=' && k + 2 < line.size()) {
        int h = hexVal(line[k + 1]), l = hexVal(line[k + 2]);
        if (h >= 0 && l >= 0) {
          out.push_back(static_cast<char>(h * 16 + l));
          k += 2;
          continue;
        }
      }
      out.push_back(line[k]);
    }
    // Hard breaks come out as "\r\n" even where the input had a bare "\n". A soft break joins the
    // lines, so "foo=\nbar" gives "foobar", and a last line without a break gains none.
    if (hadNewline && !soft) out += "\r\n";
  }
  return out;
}

}  // namespace kova
