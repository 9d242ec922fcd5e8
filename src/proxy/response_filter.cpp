#include "proxy/response_filter.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <memory>

#include "proxy/gzip_codec.h"
#include "report/log_manager.h"
#include "util/request.h"
#include "util/message_text.h"

namespace kova {

namespace http = boost::beast::http;

namespace {

struct Pattern {
  std::string text;
  std::unique_ptr<RE2> re;
};

// Bodies arrive in any charset: matching over bytes (Latin-1) lets "." and
// the classes match every byte alike, where UTF-8 mode would stop at the
// first byte that is not valid UTF-8 (a Latin-1 error page keeping its path).
Pattern compile(std::string_view text) {
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_encoding(RE2::Options::EncodingLatin1);
  return Pattern{std::string(text), std::make_unique<RE2>(text, opts)};
}

const std::vector<std::vector<Pattern>>& fatalGroups() {
  static const auto groups = [] {
    std::vector<std::vector<std::string_view>> spec = {
        {"Access denied for user", "using password:"},
        {"<title>Index of /"},
        {R"(mysql_connect\()"},
        {R"(mysqli_connect\()"},
        {"MySQL", "Error"},
        {"MySQL", "Warning"},
        {"SQLSTATE", "Error"},
        {"SQLSTATE", "Warning"},
    };
    std::vector<std::vector<Pattern>> out;
    for (const auto& g : spec) {
      std::vector<Pattern> group;
      for (auto p : g) group.push_back(compile(p));
      out.push_back(std::move(group));
    }
    return out;
  }();
  return groups;
}

const std::vector<Pattern>& stripPatterns() {
  static const auto patterns = [] {
    std::vector<Pattern> out;
    for (std::string_view p : {
             R"(Apache/\d+\.\d+(\.\d+|) \(\w+\))",
             R"(Server at ([a-zA-Z0-9-\.\:]+) Port \d+)",
             R"(nginx/\d+\.\d+(\.\d+|) \(\w+\))",
             R"(mysql_connect\(.+\))",
             R"(mysql_select_db\(.+\))",
             R"(Warning: mysql_connect\(\))",
             R"(Can't connect to MySQL server on '(.+)')",
             R"(in .+\.php on line \d+)",
         })
      out.push_back(compile(p));
    return out;
  }();
  return patterns;
}

const std::array<std::string_view, 2> kPassThroughTypes = {"application/octet-stream", "application/x-msdos-program"};
const std::array<std::string_view, 13> kStaticExtensions = {".css", ".less", ".scss", ".ico",  ".js",
                                                            ".woff", ".png", ".jpg",  ".jpeg", ".gif",
                                                            ".woff", ".woff2", ".ttf"};

std::string firstValue(const http::fields& h, std::string_view name) {
  auto it = h.find(name);
  return it == h.end() ? std::string() : std::string(it->value());
}

std::string lowerExtension(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(base.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

// Replaces every case-insensitive occurrence of needle (literal text).
std::string replaceFold(std::string_view text, std::string_view needle, std::string_view with) {
  if (needle.empty()) return std::string(text);
  auto eq = [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); };
  std::string out;
  size_t pos = 0;
  for (;;) {
    auto it = std::search(text.begin() + static_cast<long>(pos), text.end(), needle.begin(), needle.end(), eq);
    if (it == text.end()) break;
    size_t at = static_cast<size_t>(it - text.begin());
    out.append(text.substr(pos, at - pos));
    out.append(with);
    pos = at + needle.size();
  }
  out.append(text.substr(pos));
  return out;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  size_t pos = 0;
  for (size_t at; (at = s.find(from, pos)) != std::string::npos; pos = at + from.size()) {
    out.append(s, pos, at - pos);
    out.append(to);
  }
  if (pos == 0) return;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

}  // namespace

bool bodyPassesUnread(const http::fields& h, std::string_view urlPath) {
  std::string ct = firstValue(h, "Content-Type");
  if (std::find(kPassThroughTypes.begin(), kPassThroughTypes.end(), ct) != kPassThroughTypes.end()) {
    std::string ranges = firstValue(h, "Accept-Ranges");
    if (!ranges.empty() && ranges != "0") return true;
  }
  std::string ext = lowerExtension(urlPath);
  return !ext.empty() && std::find(kStaticExtensions.begin(), kStaticExtensions.end(), ext) != kStaticExtensions.end();
}

bool isFilteredType(std::string_view contentType) {
  std::string mt(contentType.substr(0, contentType.find(';')));
  std::transform(mt.begin(), mt.end(), mt.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  while (!mt.empty() && (mt.back() == ' ' || mt.back() == '\t')) mt.pop_back();
  while (!mt.empty() && (mt.front() == ' ' || mt.front() == '\t')) mt.erase(0, 1);
  if (mt.empty()) return true;
  if (mt == "text/event-stream") return false;
  if (mt.starts_with("text/")) return true;
  for (std::string_view t : {"application/json", "application/xml", "application/xhtml+xml", "application/javascript",
                             "application/x-javascript", "application/ecmascript"})
    if (mt == t) return true;
  return mt.ends_with("+xml") || mt.ends_with("+json");
}

bool bodyNeedsFilter(const http::fields& h, std::string_view urlPath) {
  if (bodyPassesUnread(h, urlPath)) return false;
  if (!isFilteredType(firstValue(h, "Content-Type"))) return false;
  std::string encoding = firstValue(h, "Content-Encoding");
  return encoding.empty() || encoding == "gzip" || EqualFold(encoding, "identity");
}

std::optional<std::vector<std::string>> IsFatalLeaking(std::string_view body) {
  for (const auto& group : fatalGroups()) {
    bool all = std::all_of(group.begin(), group.end(),
                           [&](const Pattern& p) { return RE2::PartialMatch(body, *p.re); });
    if (all) {
      std::vector<std::string> texts;
      for (const auto& p : group) texts.push_back(p.text);
      return texts;
    }
  }
  return std::nullopt;
}

StripResult StripLeaking(std::string body) {
  StripResult out;
  for (const auto& p : stripPatterns()) {
    if (RE2::GlobalReplace(&body, *p.re, "") > 0) out.patterns.push_back(p.text);
  }
  out.body = std::move(body);
  return out;
}

std::string csrfHiddenField(std::string_view field, std::string_view maskedToken) {
  if (maskedToken.empty()) return {};
  return fmt::format("<input type=\"hidden\" name=\"{}\" value=\"{}\">", field, maskedToken);
}

std::optional<FilterFailure> ModifyResponseBody(http::fields& h, std::string& body, const FilterContext& ctx) {
  const bool compressed = firstValue(h, "Content-Encoding") == "gzip";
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

  if (auto group = IsFatalLeaking(text))
    return FilterFailure{FilterFailure::FatalLeak, Error(fmt::format("Fatal leaking of: {} samples", FormatList(*group)))};

  auto stripped = StripLeaking(std::move(text));
  text = std::move(stripped.body);
  if (!stripped.patterns.empty())
    DefaultLog().Printf("Striped response body from {} samples\n", FormatList(stripped.patterns));

  // The backend's own address must not show through the proxy; the client
  // knows only the domain.
  if (!ctx.backendAddr.empty() && !ctx.requestHost.empty()) {
    std::string replaced = replaceFold(text, ctx.backendAddr, ctx.requestHost);
    if (replaced != text) {
      text = std::move(replaced);
      DefaultLog().Printf("Striped host:port BODY leaking {} \n", ctx.requestHost);
    }
    auto loc = h.find(http::field::location);
    if (loc != h.end()) {
      std::string value(loc->value());
      std::string fixed = replaceFold(value, ctx.backendAddr, ctx.requestHost);
      if (fixed != value) {
        h.set(http::field::location, fixed);
        DefaultLog().Printf("Striped host:port HEADER leaking {} \n", ctx.requestHost);
      }
    }
  }

  if (ctx.csrf && !ctx.csrfField.empty()) replaceAll(text, "</form>", ctx.csrfField + "</form>");

  body = compressed ? GzipBody(text) : std::move(text);
  h.set(http::field::content_length, std::to_string(body.size()));
  return std::nullopt;
}

}  // namespace kova
