/*
 * Runs one examination on a text and reports the verdict as JSON. InspectLine checks the input
 * line, picks a function from the table in InspectKinds by its "where" word and calls it with the
 * text. The table's functions take the samples in force at each call, run an examination of the
 * request checks and reduce its result through fromExamination to an InspectVerdict. A failure
 * travels back as a Result error and becomes an error line.
 */
#include "screen/inspect.h"

#include "screen/checks.h"
#include "util/json.h"

namespace kova {
namespace {

// The catalogues in force as the checks of a request match them.
std::shared_ptr<const SampleSnapshot> inScope() { return LeftToAnalysers(CurrentSamples(), RequestAnalysers()); }

// The request checks' own examinations, run exactly as the checks run them.
Result<InspectVerdict> fromExamination(const Examination& e) {
  InspectVerdict v = VerdictOf(e.Injection, e.Detector);
  // The analysis is copied only for a blocked text. Otherwise Analyser stays empty, which
  // InspectLine takes as the sign to leave its three keys out.
  if (e.Injection && e.Analysis) {
    v.Analyser = std::string(e.Analysis->Analyser);
    v.Rule = std::string(e.Analysis->Rule);
    v.Fragment = e.Analysis->Fragment;
  }
  return v;
}

// One value as a form field's value is judged.
Result<InspectVerdict> inspectValue(std::string_view text) {
  Examination e;
  e.Vector = "VALUE";
  // Held in a local so that the snapshot stays alive through both the choice of the screen and the
  // examination.
  const auto samples = inScope();
  examineFieldInto(e, text, text, false, ScreenForField("VALUE", "", Placement::Value, *samples));
  return fromExamination(e);
}

Result<InspectVerdict> fromExamination(const Result<Examination>& e) {
  if (!e) return e.error();
  return fromExamination(*e);
}

std::string errorLine(const json::Value& id, std::string_view message) {
  json::Value out;
  out["id"] = id;
  out["error"] = message;
  return out.Dump();
}

}  // namespace

InspectVerdict VerdictOf(bool blocked, const InjectionDetector& d) {
  return InspectVerdict{blocked, d.Score, d.Scope, d.Sample};
}

const std::map<std::string, InspectFunc, std::less<>>& InspectKinds() {
  // Built once, on the first call. The map's sorted order is also the order in which InspectLine
  // lists the known words: cookie, form, header and so on.
  static const std::map<std::string, InspectFunc, std::less<>> kinds = {
      {"value", inspectValue},
      {"path", [](std::string_view t) { return fromExamination(examinePath(t, *inScope())); }},
      {"query", [](std::string_view t) { return fromExamination(examineQuery(t, *inScope())); }},
      {"ua", [](std::string_view t) { return fromExamination(examineUserAgent(t, *inScope())); }},
      {"cookie",
       [](std::string_view t) {
         return fromExamination(examineCookieHeader(t, ScreenSettings{}.CSRFField, *inScope()));
       }},
      {"form", [](std::string_view t) { return fromExamination(examineForm(t, *inScope())); }},
      {"multipart", [](std::string_view t) { return fromExamination(examineMultipart(t, *inScope())); }},
      {"json", [](std::string_view t) { return fromExamination(examineJSON(t, BodyLimits{}, *inScope())); }},
      {"xml", [](std::string_view t) { return fromExamination(examineXML(t, BodyLimits{}, *inScope())); }},
      // "Name: value", one header field as a listed header is examined.
      {"header",
       [](std::string_view t) -> Result<InspectVerdict> {
         // The split is at the first colon, so "Host: a:80" gives "Host" and "a:80". The name is
         // passed untrimmed, and "X:" gives an empty value.
         const size_t colon = t.find(':');
         if (colon == std::string_view::npos) return Error("header text must be \"Name: value\"");
         std::string_view value = t.substr(colon + 1);
         while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
         return fromExamination(examineHeader(t.substr(0, colon), value, *inScope()));
       }},
  };
  return kinds;
}

std::string InspectLine(std::string_view line) {
  auto parsed = json::Parse(line);
  if (!parsed) return errorLine(nullptr, parsed.error().text());
  const json::Value& in = *parsed;
  if (!in.isObject()) return errorLine(nullptr, "input is not a JSON object");
  const json::Value* idp = in.find("id");
  // Read before the other members are checked, so that their errors can carry it. Any JSON type is
  // echoed.
  const json::Value id = idp ? *idp : json::Value();

  const json::Value* where = in.find("where");
  if (where == nullptr || !where->isString()) return errorLine(id, "\"where\" must be a string");
  const auto& kinds = InspectKinds();
  auto kind = kinds.find(where->str());
  if (kind == kinds.end()) {
    std::string known;
    for (const auto& [name, fn] : kinds) known += (known.empty() ? "" : ", ") + name;
    return errorLine(id, "unknown where " + json::Quote(where->str()) + " (known: " + known + ")");
  }
  const json::Value* text = in.find("text");
  // An empty string is accepted and examined; only a missing or non-string text is refused.
  if (text == nullptr || !text->isString()) return errorLine(id, "\"text\" must be a string");

  auto verdict = kind->second(text->str());
  if (!verdict) return errorLine(id, verdict.error().text());
  json::Value out;
  out["id"] = id;
  out["blocked"] = verdict->Blocked;
  out["score"] = verdict->Score;
  out["scope"] = verdict->Scope;
  out["sample"] = verdict->Sample;
  if (!verdict->Analyser.empty()) {
    out["analyser"] = verdict->Analyser;
    out["rule"] = verdict->Rule;
    out["fragment"] = verdict->Fragment;
  }
  return out.Dump();
}

}  // namespace kova
