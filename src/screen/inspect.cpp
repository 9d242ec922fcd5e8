#include "screen/inspect.h"

#include "screen/checks.h"
#include "screen/json_value.h"

namespace kova {
namespace {

Result<InspectVerdict> inspectValue(std::string_view text) {
  auto d = NewInjectionDetector(std::string(text));
  const bool blocked = d.IsInjectionWith(*CurrentSamples(), false);
  return VerdictOf(blocked, d);
}

// The request checks' own examinations, run exactly as the checks run them.
Result<InspectVerdict> fromExamination(const Examination& e) { return VerdictOf(e.Injection, e.Detector); }

Result<InspectVerdict> fromExamination(const Result<Examination>& e) {
  if (!e) return e.error();
  return fromExamination(*e);
}

std::string errorLine(const JsonValue& id, std::string_view message) {
  JsonValue out;
  out.kind = JsonValue::Kind::Object;
  out.members.push_back(JsonMember{"id", id});
  out.members.push_back(JsonMember{"error", JsonValue::String(std::string(message))});
  return WriteJSON(out);
}

}  // namespace

InspectVerdict VerdictOf(bool blocked, const InjectionDetector& d) {
  return InspectVerdict{blocked, d.Score, d.Scope, d.Sample};
}

const std::map<std::string, InspectFunc, std::less<>>& InspectKinds() {
  static const std::map<std::string, InspectFunc, std::less<>> kinds = {
      {"value", inspectValue},
      {"path", [](std::string_view t) { return fromExamination(examinePath(t, *CurrentSamples())); }},
      {"query", [](std::string_view t) { return fromExamination(examineQuery(t, *CurrentSamples())); }},
      {"ua", [](std::string_view t) { return fromExamination(examineUserAgent(t, *CurrentSamples())); }},
      {"cookie",
       [](std::string_view t) {
         return fromExamination(examineCookieHeader(t, ScreenSettings{}.CSRFField, *CurrentSamples()));
       }},
      {"form", [](std::string_view t) { return fromExamination(examineForm(t, *CurrentSamples())); }},
      {"multipart", [](std::string_view t) { return fromExamination(examineMultipart(t, *CurrentSamples())); }},
      {"json", [](std::string_view t) { return fromExamination(examineJSON(t, BodyLimits{}, *CurrentSamples())); }},
      {"xml", [](std::string_view t) { return fromExamination(examineXML(t, BodyLimits{}, *CurrentSamples())); }},
      // "Name: value", one header field as a listed header is examined.
      {"header",
       [](std::string_view t) -> Result<InspectVerdict> {
         const size_t colon = t.find(':');
         if (colon == std::string_view::npos) return Error("header text must be \"Name: value\"");
         std::string_view value = t.substr(colon + 1);
         while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
         return fromExamination(examineHeader(t.substr(0, colon), value, *CurrentSamples()));
       }},
  };
  return kinds;
}

std::string InspectLine(std::string_view line) {
  auto parsed = ParseJSON(line);
  if (!parsed) return errorLine(JsonValue::Null(), parsed.error().text());
  const JsonValue& in = *parsed;
  if (in.kind != JsonValue::Kind::Object) return errorLine(JsonValue::Null(), "input is not a JSON object");
  const JsonValue* idp = in.Find("id");
  const JsonValue id = idp ? *idp : JsonValue::Null();

  const JsonValue* where = in.Find("where");
  if (where == nullptr || where->kind != JsonValue::Kind::String) return errorLine(id, "\"where\" must be a string");
  const auto& kinds = InspectKinds();
  auto kind = kinds.find(where->text);
  if (kind == kinds.end()) {
    std::string known;
    for (const auto& [name, fn] : kinds) known += (known.empty() ? "" : ", ") + name;
    return errorLine(id, "unknown where " + QuoteJSON(where->text) + " (known: " + known + ")");
  }
  const JsonValue* text = in.Find("text");
  if (text == nullptr || text->kind != JsonValue::Kind::String) return errorLine(id, "\"text\" must be a string");

  auto verdict = kind->second(text->text);
  if (!verdict) return errorLine(id, verdict.error().text());
  JsonValue out;
  out.kind = JsonValue::Kind::Object;
  out.members.push_back(JsonMember{"id", id});
  out.members.push_back(JsonMember{"blocked", JsonValue::Bool(verdict->Blocked)});
  out.members.push_back(JsonMember{"score", JsonValue::Number(verdict->Score)});
  out.members.push_back(JsonMember{"scope", JsonValue::String(verdict->Scope)});
  out.members.push_back(JsonMember{"sample", JsonValue::String(verdict->Sample)});
  return WriteJSON(out);
}

}  // namespace kova
