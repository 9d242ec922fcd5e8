#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <vector>

#include "report/log_manager.h"
#include "screen/charset.h"
#include "screen/checks.h"
#include "screen/form_sanitizer.h"
#include "screen/html_entities.h"
#include "screen/urlencoded.h"
#include "util/ascii.h"
#include "util/helpers.h"

namespace kova {

namespace {

// The standard form parser: the media type, then (for methods that carry a
// body) the url-encoded body of at most kMaxFormBytes, then the URL query,
// whose fields are not used but whose errors count. The first error wins.
// The body's pairs are split and decoded once, for the examination and the
// rewrite alike: with every escape valid, the lenient decoding of the pairs
// is the strict one of the form parser.
Result<UrlPairs> parseForm(const Request& r) {
  MaybeError err;
  UrlPairs pairs;
  if (isBodyMethod(r.Method)) {
    std::string_view ct = r.Header.Get("Content-Type");
    if (ct.empty()) ct = "application/octet-stream";
    // Only whether it parses matters, and a client sends the same type form
    // after form: the last one that parsed is remembered per thread.
    thread_local std::string parsedType;
    if (ct != parsedType) {
      Result<MediaType> mt = ParseMediaType(ct);
      if (!mt) {
        err = mt.error();
      } else if (ct.size() <= 256) {
        parsedType.assign(ct);
      }
    }
    // A body left unread (too long to hold) is over the limit: a form is
    // never rebuilt from bytes that were not read.
    if (!err && (!r.BodyRead || r.Body.size() > kMaxFormBytes || r.ContentLength > static_cast<int64_t>(kMaxFormBytes)))
      err = Error("http: POST too large");
    if (!err) {
      pairs = SplitUrlPairs(r.Body);
      if (std::any_of(pairs.begin(), pairs.end(), [](const UrlPair& p) { return p.BadEscape; })) {
        // The error as the form parser words it.
        err = ParseQuery(r.Body).error;
        if (!err) err = Error("invalid URL escape");
      }
    }
  }
  // The query's fields are not needed, only whether it parses: "&", ";"
  // and "=" are no hex digits, so it does when every escape in it is valid,
  // and otherwise the parser words the error.
  if (!err && !EscapesValid(r.RawQuery)) err = ParseQuery(r.RawQuery).error;
  if (err) return Wrap("ParseForm() failed", *err);
  return pairs;
}

const FormSanitizer& formSanitizer() {
  static const FormSanitizer fs = NewFormSanitizer();
  return fs;
}

// Backends that split pairs at "&" alone read "a=x;id" as one value, "x;id";
// that reading is judged as well as the one split at ";" too.
bool examineAmpersandView(Examination& e, std::string_view body, const SampleSnapshot& samples) {
  // Most bodies hold no ";" at all: one search settles them.
  if (body.find(';') == std::string_view::npos) return false;
  while (!body.empty()) {
    const size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.find(';') == std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    for (std::string_view piece :
         {pair.substr(0, eq), eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1)}) {
      if (piece.find(';') == std::string_view::npos) continue;
      Result<std::string> decoded = QueryUnescape(piece);
      if (!decoded) continue;
      Result<std::string> name = QueryUnescape(pair.substr(0, eq));
      const FieldScreen fs =
          ScreenForField("FORM", name ? std::string_view(*name) : std::string_view(), Placement::Value, samples);
      if (fs.Samples != nullptr && examineInto(e, std::move(*decoded), false, *fs.Samples)) return true;
    }
  }
  return false;
}

// The analysers on a field's name and on each of its values.
bool analyseField(Examination& e, std::string_view name, const std::vector<std::string>& values,
                  const SampleSnapshot& samples) {
  const AnalyserMask forValues = ScreenForField("FORM", name, Placement::Value, samples).Analysers;
  if (forValues == kNoAnalysers) return false;
  bool found = analyseInto(e, name, ScreenForField("FORM", name, Placement::Name, samples).Analysers);
  for (size_t i = 0; i < values.size() && !found; ++i) found = analyseInto(e, values[i], forValues);
  if (found) e.Field = std::string(name);
  return found;
}

}  // namespace

bool examineSanitizedPair(Examination& e, std::string_view name, std::string_view value, bool useSimple,
                          const SampleSnapshot& samples) {
  const std::string n = UnescapeHTML(name);
  const std::string v = UnescapeHTML(value);
  // The analysers judge what is forwarded as well.
  const AnalyserMask forValue = ScreenForField(useSimple ? "URL" : "FORM", name, Placement::Value, samples).Analysers;
  const AnalyserMask forName = ScreenForField(useSimple ? "URL" : "FORM", name, Placement::Name, samples).Analysers;
  return analyseInto(e, n, forName) || analyseInto(e, v, forValue) || examineInto(e, n, useSimple, samples) ||
         examineInto(e, v, useSimple, samples);
}

std::string formNameForBackend(std::string_view name) { return formSanitizer().SanitizeOne(name, "").name; }

std::string formValueForBackend(std::string_view name, std::string_view value) {
  // Quotes as character references, so that a backend pasting the value
  // into markup or SQL gets no bare quote.
  std::string clean = formSanitizer().SanitizeOne(name, value).value;
  if (ascii::FindAnyOfBytes<'"', '\''>(clean) == std::string::npos) return clean;
  return ReplaceAll(ReplaceAll(clean, "\"", "&quot;"), "'", "&apos;");
}

Examination examineFormValues(const Values& form, const SampleSnapshot& samples) {
  Examination e;
  e.Vector = "FORM";
  for (const auto& [name, values] : form) {
    // A name is client text the application reads like a value.
    const FieldScreen fs = ScreenForField("FORM", name, Placement::Value, samples);
    if (analyseField(e, name, values, samples)) return e;
    if (fs.Samples != nullptr) {
      if (examineInto(e, name, false, *fs.Samples)) return e;
      std::string joined;
      for (const std::string& v : values) joined += v;
      if (examineValueInto(e, joined, false, *fs.Samples)) {
        e.ValueField = name;
        return e;
      }
    }
  }
  return e;
}

Examination examineFormPairs(const UrlPairs& pairs, const SampleSnapshot& samples) {
  // The order of a map of names (as examineFormValues gets them), without
  // building one: the pairs by name, those of one name in arrival order.
  boost::container::small_vector<uint32_t, 16> order(pairs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  const auto byName = [&](uint32_t a, uint32_t b) { return pairs[a].Name < pairs[b].Name; };
  if (order.size() <= 16) {
    // A form of a few fields: an insertion sort, stable as well, needs no
    // room of its own.
    for (size_t i = 1; i < order.size(); ++i)
      for (size_t k = i; k > 0 && byName(order[k], order[k - 1]); --k) std::swap(order[k], order[k - 1]);
  } else {
    std::stable_sort(order.begin(), order.end(), byName);
  }
  Examination e;
  e.Vector = "FORM";
  std::string joined;
  for (size_t i = 0; i < order.size();) {
    const std::string_view name = pairs[order[i]].Name;
    size_t end = i + 1;
    while (end < order.size() && pairs[order[end]].Name == name) ++end;
    const FieldScreen fs = ScreenForField("FORM", name, Placement::Value, samples);
    if (fs.Analysers != kNoAnalysers) {
      // Each value on its own: that is what the application reads.
      if (analyseInto(e, name, ScreenForField("FORM", name, Placement::Name, samples).Analysers)) {
        e.Field = std::string(name);
        return e;
      }
      for (size_t k = i; k < end; ++k) {
        if (analyseInto(e, pairs[order[k]].Value, fs.Analysers)) {
          e.Field = std::string(name);
          return e;
        }
      }
    }
    if (fs.Samples != nullptr) {
      if (examineInto(e, name, false, *fs.Samples)) return e;
      // A name with one value, the usual case, is examined without a copy.
      std::string_view values = pairs[order[i]].Value;
      if (end - i > 1) {
        joined.clear();
        for (size_t k = i; k < end; ++k) joined += pairs[order[k]].Value;
        values = joined;
      }
      if (examineValueInto(e, values, false, *fs.Samples)) {
        e.ValueField = std::string(name);
        return e;
      }
    }
    i = end;
  }
  return e;
}

Result<Examination> examineForm(std::string_view body, const SampleSnapshot& samples) {
  ParsedQuery parsed = ParseQuery(body);
  if (parsed.error) return Wrap("ParseForm() failed", *parsed.error);
  Examination e = examineFormValues(parsed.values, samples);
  if (!e.Injection) examineAmpersandView(e, body, samples);
  return e;
}

MaybeError checkFORM(Request& r, const ScreenSettings& s) {
  if (r.ContentLength == 0) {
    DefaultLog().Printf("ERR: checkFORM: ContentLength=0");
    return std::nullopt;
  }
  // The pairs view r.Body: it stays as it is until they are done with.
  Result<UrlPairs> form = parseForm(r);
  if (!form) return form.error();
  // Decoded from another charset, the pairs would mean what nobody judged.
  if (const std::string charset = CharsetOf(r.Header.Get("Content-Type"));
      !charset.empty() && !ScreenableCharset(charset)) {
    Examination refusal;
    refusal.Vector = "FORM";
    refusal.Injection = true;
    refusal.Detector = newDetector("CHARSET", "charset=" + charset, 20, "charset " + charset);
    if (MaybeError err = reportFinding(r, refusal)) return err;
  }

  // Every field is judged on its name and its values as received.
  const auto samples = samplesFor(s);
  Examination e = examineFormPairs(*form, *samples);
  if (e.Injection || (isBodyMethod(r.Method) && examineAmpersandView(e, r.Body, *samples))) {
    if (MaybeError err = reportFinding(r, e)) return err;
  }

  // Then only the pairs whose name or value sanitizing changes are rewritten;
  // the others, order and repeated names included, go on as written. With
  // the sanitizer off, the body goes on as it came.
  if (isBodyMethod(r.Method) && SanitizerOn()) {
    // What sanitizing changed is judged again, as the backend will read it.
    bool assembled = false;
    std::optional<std::string> rewritten =
        RewriteUrlPairs(r.Body, *form, [&](const UrlPair& p) -> std::optional<std::pair<std::string, std::string>> {
          // Most pairs hold nothing to change: no copy, no sanitizer run.
          if (assembled || formSanitizer().LeavesAsIs(p.Name, p.Value) || !MaySanitize("FORM", p.Name))
            return std::nullopt;
          std::string name = formNameForBackend(p.Name);
          std::string value = formValueForBackend(p.Name, p.Value);
          if (name == p.Name && value == p.Value) return std::nullopt;
          assembled = examineSanitizedPair(e, name, value, false, *samples);
          return std::pair{std::move(name), std::move(value)};
        });
    if (assembled) {
      if (MaybeError err = reportFinding(r, e)) return err;
    }
    // A body no pair of which changes goes on as it came.
    if (rewritten) r.Body = std::move(*rewritten);
  } else if (!isBodyMethod(r.Method)) {
    r.Body.clear();
  }
  r.BodyRead = true;
  r.ContentLength = static_cast<int64_t>(r.Body.size());
  r.Header.Set("Content-Length", std::to_string(r.Body.size()));
  return std::nullopt;
}

}  // namespace kova
