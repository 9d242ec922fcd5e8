#include "proxy/response_filter.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <memory>

#include "proxy/gzip_codec.h"
#include "proxy/header_rewriter.h"
#include "report/log_manager.h"
#include "util/literal_find.h"
#include "util/message_text.h"
#include "util/request.h"

namespace kova {

namespace http = boost::beast::http;

namespace {

// A pattern and a literal that every match of it contains: a body without
// the literal is skipped without a regex scan. The literals that decide
// first (each strip pattern's, each fatal group's first) are looked for
// together, in one sweep over a usual page; the rest only once their
// group's first has matched.
struct Pattern {
  std::string text;
  Literal needle;
  std::unique_ptr<RE2> re;
  int inSet = -1;  // the needle's bit in leadNeedles(), or -1

  bool mayMatch(std::string_view body, uint64_t present) const {
    return inSet >= 0 ? ((present >> inSet) & 1) != 0 : needle.In(body);
  }
};

// Bodies arrive in any charset: matching over bytes (Latin-1) lets "." and
// the classes match every byte alike, where UTF-8 mode would stop at the
// first byte that is not valid UTF-8 (a Latin-1 error page keeping its path).
Pattern compile(std::string_view text, std::string_view needle) {
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_encoding(RE2::Options::EncodingLatin1);
  return Pattern{std::string(text), Literal(std::string(needle)), std::make_unique<RE2>(text, opts)};
}

struct PatternText {
  std::string_view re, needle;
};

std::vector<std::vector<Pattern>>& fatalGroupsToSet() {
  static auto groups = [] {
    std::vector<std::vector<PatternText>> texts = {
        {{"Access denied for user", "Access denied for user"}, {"using password:", "using password:"}},
        {{"<title>Index of /", "<title>Index of /"}},
        {{R"(mysql_connect\()", "mysql_connect("}},
        {{R"(mysqli_connect\()", "mysqli_connect("}},
        {{"MySQL", "MySQL"}, {"Error", "Error"}},
        {{"MySQL", "MySQL"}, {"Warning", "Warning"}},
        {{"SQLSTATE", "SQLSTATE"}, {"Error", "Error"}},
        {{"SQLSTATE", "SQLSTATE"}, {"Warning", "Warning"}},
    };
    std::vector<std::vector<Pattern>> out;
    for (const auto& g : texts) {
      std::vector<Pattern> group;
      for (auto p : g) group.push_back(compile(p.re, p.needle));
      out.push_back(std::move(group));
    }
    return out;
  }();
  return groups;
}

std::vector<Pattern>& stripPatternsToSet() {
  static auto patterns = [] {
    std::vector<Pattern> out;
    for (PatternText p : {
             PatternText{R"(Apache/\d+\.\d+(\.\d+|) \(\w+\))", "Apache/"},
             PatternText{R"(Server at ([a-zA-Z0-9-\.\:]+) Port \d+)", "Server at "},
             PatternText{R"(nginx/\d+\.\d+(\.\d+|) \(\w+\))", "nginx/"},
             PatternText{R"(mysql_connect\(.+\))", "mysql_connect("},
             PatternText{R"(mysql_select_db\(.+\))", "mysql_select_db("},
             PatternText{R"(Warning: mysql_connect\(\))", "Warning: mysql_connect()"},
             PatternText{R"(Can't connect to MySQL server on '(.+)')", "Can't connect to MySQL server on '"},
             PatternText{R"(in .+\.php on line \d+)", ".php on line "},
         })
      out.push_back(compile(p.re, p.needle));
    return out;
  }();
  return patterns;
}

// The lead needles as one set, built once before any pattern is used: it
// marks each lead pattern with its needle's bit.
const LiteralSet& leadNeedles() {
  static const LiteralSet set = [] {
    std::vector<std::string> needles;
    const auto lead = [&](Pattern& p) {
      auto it = std::find(needles.begin(), needles.end(), p.needle.text());
      p.inSet = static_cast<int>(it - needles.begin());
      if (it == needles.end()) needles.push_back(p.needle.text());
    };
    for (auto& group : fatalGroupsToSet()) lead(group.front());
    for (auto& p : stripPatternsToSet()) lead(p);
    return LiteralSet(needles);
  }();
  return set;
}

const std::vector<std::vector<Pattern>>& fatalGroups() {
  (void)leadNeedles();
  return fatalGroupsToSet();
}

const std::vector<Pattern>& stripPatterns() {
  (void)leadNeedles();
  return stripPatternsToSet();
}

// Which lead needles occur in body, one bit each.
uint64_t leadNeedlesIn(std::string_view body) { return leadNeedles().Present(body); }

const std::array<std::string_view, 2> kPassThroughTypes = {"application/octet-stream", "application/x-msdos-program"};
const std::array<std::string_view, 13> kStaticExtensions = {
    ".css", ".less", ".scss", ".ico", ".js", ".woff", ".png", ".jpg", ".jpeg", ".gif", ".woff", ".woff2", ".ttf"};

// The first value of a field, empty when absent. A walk of the list in
// arrival order: an answer has a handful of fields, and a lookup by name
// walks Beast's tree comparing names instead of numbers.
std::string_view firstValue(const http::fields& h, http::field name) {
  for (const auto& f : h)
    if (f.name() == name) return f.value();
  return {};
}

// Whether the fields hold one Content-Length, of exactly this text.
bool statesLengthOnce(const http::fields& h, std::string_view length) {
  int stated = 0;
  bool same = false;
  for (const auto& f : h) {
    if (f.name() != http::field::content_length) continue;
    ++stated;
    same = f.value() == length;
  }
  return stated == 1 && same;
}

std::string_view extension(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

std::string_view trimBlank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

bool endsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && EqualFold(s.substr(s.size() - suffix.size()), suffix);
}

// Replaces every case-insensitive occurrence of needle (literal text); true
// when that changed the text.
bool replaceFold(std::string& text, std::string_view needle, std::string_view with) {
  if (needle.empty()) return false;
  // The needle is the backend's address: the same one request after request.
  thread_local Literal literal;
  if (literal.text() != needle) literal = Literal{std::string(needle), true};
  size_t at = literal.FindIn(text);
  if (at == std::string::npos) return false;
  std::string out;
  size_t pos = 0;
  bool changed = false;
  for (; at != std::string::npos; at = literal.FindIn(text, pos)) {
    changed = changed || std::string_view(text).substr(at, needle.size()) != with;
    out.append(text, pos, at - pos);
    out.append(with);
    pos = at + needle.size();
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
  return changed;
}

void replaceAll(std::string& s, const Literal& from, std::string_view to) {
  if (from.size() == 0) return;
  std::string out;
  size_t pos = 0;
  for (size_t at; (at = from.FindIn(s, pos)) != std::string::npos; pos = at + from.size()) {
    out.append(s, pos, at - pos);
    out.append(to);
  }
  if (pos == 0) return;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

}  // namespace

bool bodyPassesUnread(const http::fields& h, std::string_view urlPath) {
  const std::string_view ct = firstValue(h, http::field::content_type);
  if (std::find(kPassThroughTypes.begin(), kPassThroughTypes.end(), ct) != kPassThroughTypes.end()) {
    const std::string_view ranges = firstValue(h, http::field::accept_ranges);
    if (!ranges.empty() && ranges != "0") return true;
  }
  const std::string_view ext = extension(urlPath);
  return !ext.empty() && std::any_of(kStaticExtensions.begin(), kStaticExtensions.end(),
                                     [&](std::string_view known) { return EqualFold(ext, known); });
}

bool isPartialAnswer(unsigned status, const http::fields& h) {
  return status == 206 || h.find(http::field::content_range) != h.end();
}

bool isFilteredType(std::string_view contentType) {
  const std::string_view mt = trimBlank(contentType.substr(0, contentType.find(';')));
  if (mt.empty()) return true;
  // Streams of events or records are relayed as they come, never held whole.
  if (EqualFold(mt, "text/event-stream") || EqualFold(mt, "text/x-ndjson")) return false;
  if (startsWithFold(mt, "text/")) return true;
  for (std::string_view t : {"application/json", "application/xml", "application/xhtml+xml", "application/javascript",
                             "application/x-javascript", "application/ecmascript"})
    if (EqualFold(mt, t)) return true;
  return endsWithFold(mt, "+xml") || endsWithFold(mt, "+json");
}

bool bodyNeedsFilter(const http::fields& h, std::string_view urlPath) {
  if (bodyPassesUnread(h, urlPath)) return false;
  if (!isFilteredType(firstValue(h, http::field::content_type))) return false;
  const std::string_view encoding = firstValue(h, http::field::content_encoding);
  return encoding.empty() || encoding == "gzip" || EqualFold(encoding, "identity");
}

namespace {

std::optional<std::vector<std::string>> fatalGroupIn(std::string_view body, uint64_t present) {
  for (const auto& group : fatalGroups()) {
    bool all = std::all_of(group.begin(), group.end(), [&](const Pattern& p) {
      return p.mayMatch(body, present) && RE2::PartialMatch(body, *p.re);
    });
    if (all) {
      std::vector<std::string> texts;
      for (const auto& p : group) texts.push_back(p.text);
      return texts;
    }
  }
  return std::nullopt;
}

StripResult stripFrom(std::string body, uint64_t present) {
  StripResult out;
  for (const auto& p : stripPatterns()) {
    if (p.mayMatch(body, present) && RE2::GlobalReplace(&body, *p.re, "") > 0) {
      out.patterns.push_back(p.text);
      present = leadNeedlesIn(body);  // a cut may join the text into a needle
    }
  }
  out.body = std::move(body);
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> IsFatalLeaking(std::string_view body) {
  return fatalGroupIn(body, leadNeedlesIn(body));
}

StripResult StripLeaking(std::string body) {
  const uint64_t present = leadNeedlesIn(body);
  return stripFrom(std::move(body), present);
}

std::string csrfHiddenField(std::string_view field, std::string_view maskedToken) {
  if (maskedToken.empty()) return {};
  return fmt::format("<input type=\"hidden\" name=\"{}\" value=\"{}\">", field, maskedToken);
}

std::optional<FilterFailure> ModifyResponseBody(http::fields& h, std::string& body, const FilterContext& ctx) {
  const bool compressed = firstValue(h, http::field::content_encoding) == "gzip";
  std::string text;
  if (compressed) {
    bool tooLarge = false;
    auto plain = GunzipBody(body, kMaxFilteredBody, &tooLarge);
    if (!plain) return FilterFailure{tooLarge ? FilterFailure::TooLarge : FilterFailure::Unreadable, plain.error()};
    text = std::move(*plain);
  } else {
    text = std::move(body);
    body.clear();
  }

  const uint64_t present = leadNeedlesIn(text);
  if (auto group = fatalGroupIn(text, present))
    return FilterFailure{FilterFailure::FatalLeak,
                         Error(fmt::format("Fatal leaking of: {} samples", FormatList(*group)))};

  auto stripped = stripFrom(std::move(text), present);
  text = std::move(stripped.body);
  if (!stripped.patterns.empty())
    DefaultLog().Printf("Striped response body from {} samples\n", FormatList(stripped.patterns));

  // The backend's own address must not show through the proxy; the client
  // knows only the domain.
  if (!ctx.backendAddr.empty() && !ctx.requestHost.empty()) {
    if (replaceFold(text, ctx.backendAddr, ctx.requestHost)) {
      DefaultLog().Printf("Striped host:port BODY leaking {} \n", ctx.requestHost);
    }
    auto loc = h.find(http::field::location);
    if (loc != h.end()) {
      std::string value(loc->value());
      if (replaceFold(value, ctx.backendAddr, ctx.requestHost)) {
        // The field list holds values under 64 KiB; a longer one would
        // throw, and the backend's address must not go on either.
        if (value.size() > kLargeField)
          return FilterFailure{FilterFailure::Unreadable,
                               Error("Location too long once the backend address is hidden")};
        h.set(http::field::location, value);
        DefaultLog().Printf("Striped host:port HEADER leaking {} \n", ctx.requestHost);
      }
    }
  }

  static const Literal formEnd{"</form>"};
  if (ctx.csrf && !ctx.csrfField.empty()) replaceAll(text, formEnd, ctx.csrfField + "</form>");

  body = compressed ? GzipBody(text) : std::move(text);
  // Most pages come out as long as they went in: the backend's field stays.
  const std::string length = std::to_string(body.size());
  if (!statesLengthOnce(h, length)) h.set(http::field::content_length, length);
  return std::nullopt;
}

}  // namespace kova
