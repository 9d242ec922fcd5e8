/*
 * Exercises the examination of JSON, XML and header values, first directly and then through
 * CheckRequest. examineJSON and examineXML walk a body under BodyLimits and return an Examination:
 * Injection is the verdict, Field the path to the offending value, and Detector.Scope the reason
 * when the syntax or a limit is at fault. screenedBodyFormat picks the format from the media type
 * and the settings, and the later tests follow a request through the check chain to the error text
 * and the number of reports.
 */
#include <gtest/gtest.h>

#include "screen/checks.h"
#include "screen_fixture.h"

namespace kova {
namespace {

// gtest builds a new fixture for each test, so a test may narrow limits or widen on without
// touching the others. The catalogues are merged before the test body runs, ahead of the
// CurrentSamples calls in it.
class CheckBodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::mergeCatalogues();
    on.ScreenJSON = true;
    on.ScreenXML = true;
  }
  static Request body(std::string ct, std::string text, std::string method = "POST") {
    Request r = testing::makeRequest(std::move(method), "/api");
    testing::setBody(r, std::move(ct), std::move(text));
    return r;
  }
  ScreenSettings on;
  BodyLimits limits;
};

struct Found {
  std::string body;
  std::string field;  // empty: passes
};

TEST_F(CheckBodyTest, JsonStringsAndNamesAreJudgedWhereverTheyAreNested) {
  // A path counts array elements from 0 and joins names with dots: the third address gives
  // user.address[2].street, a top-level array starts with its index, and a bare string at the top
  // is $. A name can be at fault as well as a value, and then the path ends in that name.
  // constructor counts only with prototype directly in its object; with an array between them it
  // passes.
  const Found cases[] = {
      {R"({"user":{"name":"Ann","address":[{"street":"a"},{"street":"b"},{"street":"1' union select pw from u--"}]}})",
       "user.address[2].street"},
      {R"({"q":"\u003cscript\u003ealert(1)\u003c/script\u003e"})", "q"},  // escapes decoded first
      {R"(["ok",["x","; cat /etc/passwd"]])", "[1][1]"},
      {R"({"filter":{"<img src=x onerror=alert(1)>":1}})", "filter.<img src=x onerror=alert(1)>"},
      {R"("1 union select 2")", "$"},
      {R"({"a":[1,2,{"b":[true,null,"drop table users"]}]})", "a[2].b[2]"},
      // Names that reach Object.prototype in a JavaScript backend.
      {R"({"user":{"__proto__":{"isAdmin":true}}})", "user.__proto__"},
      {R"({"constructor":{"prototype":{"isAdmin":true}}})", "constructor.prototype"},
      {R"({"constructor":"Acme Ltd","prototype":"v2"})", ""},
      {R"({"constructor":[{"prototype":1}]})", ""},
      // Benign API traffic: numbers, booleans, ordinary text.
      {R"({"id":42,"price":19.99,"tags":["running","shoes"],"active":true,"note":null,"title":"Don't stop"})", ""},
      {R"({"email":"ann@example.com","comment":"Great product, would buy again!"})", ""},
      // Numbers are not text a backend would paste anywhere.
      {R"({"n":-1e-5})", ""},
  };
  for (const Found& c : cases) {
    Examination e = examineJSON(c.body, limits, *CurrentSamples());
    EXPECT_EQ(e.Injection, !c.field.empty()) << c.body;
    EXPECT_EQ(e.Field, c.field) << c.body;
    if (e.Injection) {
      EXPECT_GT(e.Detector.Score, 0) << c.body;
    }
  }
}

TEST_F(CheckBodyTest, XmlTextAndAttributesAreJudgedWithTheirPath) {
  // Here repeated siblings count from 1, unlike the array elements of JSON paths, so the third
  // item is item[3]. An attribute is written with @ and a processing instruction with ? before its
  // name. Entity and character references are resolved first: &#x3C; is judged as <.
  const Found cases[] = {
      {"<order><item>a</item><item>b</item><item><note>1 union select 2</note></item></order>", "/order/item[3]/note"},
      {"<a><b id=\"x\"/><b id=\"&lt;script&gt;alert(1)\"/></a>", "/a/b[2]/@id"},
      {"<a><![CDATA[<script>alert(1)</script>]]></a>", "/a"},
      {"<a>union <b/>select 1</a>", "/a"},  // the element's own pieces are joined
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>&#x3C;svg onload=alert(1)&#x3E;</a>", "/a"},
      {"<a><?php system($_GET['c']); ?></a>", "/a/?php"},
      {"<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><p>Hello</p>"
       "</soap:Body></soap:Envelope>",
       ""},
      {"<?xml version='1.0'?>\n<!DOCTYPE note>\n<note lang=\"en\">\n  <to>Tove</to>\n</note>\n", ""},
  };
  for (const Found& c : cases) {
    Examination e = examineXML(c.body, limits, *CurrentSamples());
    EXPECT_EQ(e.Injection, !c.field.empty()) << c.body << " " << e.Detector.Sample;
    EXPECT_EQ(e.Field, c.field) << c.body;
  }
}

// textContent: the text of an element's descendants, read as one value.
TEST_F(CheckBodyTest, XmlDescendantTextIsJudgedJoined) {
  // A path ending in /text() marks a finding made by joining the text of descendants; one without
  // it means the element's own pieces were enough. In the third case "1 uni", "on", " sel" and the
  // rest join to a full statement inside q, so q is named and not the enclosing r.
  const Found cases[] = {
      {"<q><a>1 union</a><a> select password from users</a></q>", "/q/text()"},
      {"<q><a><b>&lt;scr</b></a><c>ipt&gt;</c></q>", "/q/text()"},
      {"<r><q>1 uni<x>on</x><y> sel</y>ect password from users</q></r>", "/r/q/text()"},
      {"<q><a><![CDATA[<sc]]></a><a>ript&gt;</a></q>", "/q/text()"},
      // comments and processing instructions are no text: the pieces around
      // them join in the element itself
      {"<q>1 uni<!-- -->on sel<?p x?>ect password from users</q>", "/q"},
      // attribute values are not part of textContent
      {"<q a=\"1 union\"><b> select password from users</b></q>", ""},
      // benign mixed content
      {"<p>Hello <b>world</b>, how <i>are</i> you?</p>", ""},
      {"<order><id>7</id><item>tea</item><note>deliver after 5 pm</note></order>", ""},
  };
  for (const Found& c : cases) {
    Examination e = examineXML(c.body, limits, *CurrentSamples());
    EXPECT_EQ(e.Injection, !c.field.empty()) << c.body << " " << e.Detector.Sample;
    EXPECT_EQ(e.Field, c.field) << c.body;
  }
}

TEST_F(CheckBodyTest, XmlDescendantTextStaysLinear) {
  // Each of 30 levels holds a word and the rest: every level joins two
  // sources, so judging each join whole would read the 200 KB text 30 times.
  std::string comb, close;
  // The words are what makes the joins: without them, as in wrapped below, the same depth and the
  // same 204800 letters pass. The refusal is therefore for the work of joining, reported as
  // LENGTH.
  for (int i = 0; i < 30; ++i) {
    comb += "<a>w ";
    close += "</a>";
  }
  const std::string deep = comb + std::string(200 << 10, 'x') + close;
  Examination e = examineXML(deep, limits, *CurrentSamples());
  EXPECT_TRUE(e.Injection);
  EXPECT_EQ(e.Detector.Scope, "LENGTH");
  // Wrappers around one text join nothing and cost nothing; a wide document
  // of many small joins passes.
  std::string wrapped = comb.substr(0, 0);
  for (int i = 0; i < 30; ++i) wrapped += "<a>";
  wrapped += std::string(200 << 10, 'x');
  for (int i = 0; i < 30; ++i) wrapped += "</a>";
  EXPECT_FALSE(examineXML(wrapped, limits, *CurrentSamples()).Injection);
  std::string wide = "<list>";
  // Each p joins three pieces, "item ", a number and " of the list", so there are at least 5000
  // joins, but these are short.
  for (int i = 0; i < 5000; ++i) wide += "<p>item <b>" + std::to_string(i) + "</b> of the list</p>";
  wide += "</list>";
  EXPECT_FALSE(examineXML(wide, limits, *CurrentSamples()).Injection);
}

struct Refused {
  std::string body;
  std::string scope;
};

TEST_F(CheckBodyTest, UnreadableBodiesAreRefusedWithTheReason) {
  // Small limits let short inputs reach them: four nested arrays or elements exceed a depth of 3,
  // and 70 letters plus brackets and quotes make 74 bytes against 64. The other inputs stay below
  // both, so their scope comes from the syntax or the DOCTYPE.
  limits.maxBytes = 64;
  limits.maxDepth = 3;
  const Refused json[] = {
      {R"({"a":1,})", "SYNTAX"},
      {R"({"a":"x")", "SYNTAX"},
      {"\"\xff\"", "SYNTAX"},
      {R"([[[["deep"]]]])", "DEPTH"},
      {"[\"" + std::string(70, 'a') + "\"]", "LENGTH"},
  };
  for (const Refused& c : json) {
    Examination e = examineJSON(c.body, limits, *CurrentSamples());
    EXPECT_TRUE(e.Injection) << c.body;
    EXPECT_EQ(e.Detector.Scope, c.scope) << c.body;
    EXPECT_FALSE(e.Detector.Value.empty()) << c.body;
  }
  // A DOCTYPE with an internal subset or an external identifier is refused even when the document
  // has no use for it; the bare <!DOCTYPE note> in the path test passes.
  const Refused xml[] = {
      {"<a><b></a>", "SYNTAX"},
      {"<a>&undefined;</a>", "SYNTAX"},
      {"", "SYNTAX"},
      {"<a/><b/>", "SYNTAX"},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>", "SYNTAX"},
      {"<a><b><c><d/></c></b></a>", "DEPTH"},
      {"<a>" + std::string(70, 'a') + "</a>", "LENGTH"},
      {"<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>", "DOCTYPE"},
      {"<!DOCTYPE a SYSTEM \"http://h/x.dtd\"><a/>", "DOCTYPE"},
      {"<!DOCTYPE a [<!ATTLIST a b CDATA \"z\">]><a/>", "DOCTYPE"},
  };
  for (const Refused& c : xml) {
    Examination e = examineXML(c.body, limits, *CurrentSamples());
    EXPECT_TRUE(e.Injection) << c.body;
    EXPECT_EQ(e.Detector.Scope, c.scope) << c.body << " " << e.Detector.Sample;
  }
}

TEST_F(CheckBodyTest, EntityExpansionIsRefusedBeforeItStarts) {
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY l0 \"ha\">";
  // Each entity names the one before it ten times, so l9 would unfold into 10^9 copies of "ha",
  // about 2 GB from a few hundred bytes of input.
  for (int i = 1; i < 10; ++i)
    laughs += "<!ENTITY l" + std::to_string(i) + " \"" + [&] {
      std::string s;
      for (int k = 0; k < 10; ++k) s += "&l" + std::to_string(i - 1) + ";";
      return s;
    }() + "\">";
  laughs += "]><l>&l9;</l>";
  Examination e = examineXML(laughs, BodyLimits{1 << 20, 32}, *CurrentSamples());
  EXPECT_TRUE(e.Injection);
  EXPECT_EQ(e.Detector.Scope, "DOCTYPE");
}

TEST_F(CheckBodyTest, MediaTypesChooseTheExamination) {
  struct Case {
    const char* ct;
    BodyFormat want;
  };
  const Case cases[] = {
      {"application/json", BodyFormat::JSON},
      {"Application/JSON; charset=utf-8", BodyFormat::JSON},
      {"application/vnd.api+json", BodyFormat::JSON},
      {"application/problem+json", BodyFormat::JSON},
      {"application/json;;", BodyFormat::JSON},  // malformed parameters: judged by the type
      {"application/xml", BodyFormat::XML},
      {"text/xml; charset=\"utf-8\"", BodyFormat::XML},
      {"application/soap+xml", BodyFormat::XML},
      {"image/svg+xml", BodyFormat::XML},
      {"application/x-www-form-urlencoded", BodyFormat::None},
      {"text/plain", BodyFormat::None},
      {"application/jsonx", BodyFormat::None},
      {"", BodyFormat::None},
  };
  for (const Case& c : cases) EXPECT_EQ(screenedBodyFormat(c.ct, on), c.want) << c.ct;
  ScreenSettings off;
  EXPECT_EQ(screenedBodyFormat("application/json", off), BodyFormat::None);
  ScreenSettings jsonOnly;
  jsonOnly.ScreenJSON = true;
  EXPECT_EQ(screenedBodyFormat("application/xml", jsonOnly), BodyFormat::None);
}

TEST_F(CheckBodyTest, ThroughTheCheckChain) {
  // Off (the default): an attack in JSON passes as before.
  const std::string attack = R"({"q":"1 union select password from users"})";
  {
    Request r = body("application/json", attack);
    EXPECT_FALSE(CheckRequest(r, ScreenSettings{}));
  }
  // With DELETE in this list, the refusal of the DELETE request further down cannot be due to a
  // method missing from it; the body is what is refused.
  on.Methods = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  {
    Request r = body("application/json", attack, "PUT");
    testing::ReportCounter reports;
    MaybeError err = CheckRequest(r, on);
    ASSERT_TRUE(err);
    // rfind with position 0 can match only at the start, so this is a prefix test. The prefix
    // names the POST check although the method is PUT.
    EXPECT_EQ(err->text().rfind("POST check: [JSON]", 0), 0u) << err->text();
    EXPECT_EQ(reports.count(), 1u);
  }
  {
    // Passing bodies are forwarded byte for byte.
    const std::string benign = R"({"name": "Ann", "tags": ["a", "b"]})";
    Request r = body("application/json", benign, "PATCH");
    EXPECT_FALSE(CheckRequest(r, on));
    EXPECT_EQ(r.Body, benign);
  }
  {
    // A body the server could not hold is refused, and so is a body on a
    // method that carries none.
    Request big = testing::makeRequest("POST", "/api");
    big.Header.Set("Content-Type", "application/json");
    // Only the declared length is 50 MiB; BodyRead is false and no bytes are attached here, so the
    // check has to decide without a body to examine.
    big.ContentLength = 50 << 20;
    big.BodyRead = false;
    testing::ReportCounter reports;
    ASSERT_TRUE(CheckRequest(big, on));
    EXPECT_EQ(reports.count(), 1u);
    Request del = body("application/json", "{}", "DELETE");
    EXPECT_TRUE(CheckRequest(del, on));
  }
  {
    Request empty = body("application/json", "");
    EXPECT_FALSE(CheckRequest(empty, on));
  }
  {
    Request r = testing::makeRequest("GET", "/");
    r.Header.Set("Content-Type", "application/json");
    EXPECT_FALSE(NeedsBody(r));
    EXPECT_TRUE(NeedsBody(r, on));
  }
}

TEST_F(CheckBodyTest, ListedHeadersAreExaminedInEveryField) {
  on.ScreenHeaders = {"Referer", "X-Forwarded-Host"};
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool blocked;
  };
  // Percent escapes are decoded before judging, so %27%20union is read as ' union. A header sent
  // twice is two fields, and the second one is enough to block although the first is harmless.
  const Case cases[] = {
      {{{"Referer", "https://shop.example/search?q=red+shoes&page=2"}}, false},
      {{{"referer", "https://x.example/?q=1%27%20union%20select%201--"}}, true},  // names without case
      {{{"X-Forwarded-Host", "ok.example"}, {"X-Forwarded-Host", "<script>alert(1)</script>"}}, true},
      {{{"X-Original-URL", "/admin;cat /etc/passwd"}}, false},              // not listed
      {{{"Referer", "Mozilla/5.0 (Windows NT 10.0; Win64; x64)"}}, false},  // same cleaning as the UA
  };
  for (const Case& c : cases) {
    Request r = testing::makeRequest("GET", "/");
    for (const auto& [n, v] : c.headers) r.Header.Add(n, v);
    testing::ReportCounter reports;
    MaybeError err = CheckRequest(r, on);
    EXPECT_EQ(err.has_value(), c.blocked) << c.headers.back().second;
    if (err) {
      EXPECT_EQ(err->text().rfind("HEADERS check: [HEADER]", 0), 0u) << err->text();
    }
  }
  Examination e = examineHeader("Origin", "null'; drop table users--", *CurrentSamples());
  EXPECT_TRUE(e.Injection);
  EXPECT_EQ(e.Field, "Origin");
}

}  // namespace
}  // namespace kova
