/*
 * Checks which field names count as secret, and that their values are replaced by a note of their
 * length before anything is recorded. SecretNames decides by name; RedactPairs() and
 * RedactTarget() apply it to queries, and redactedVerdict() to the value, fragment and sample of a
 * finding. The last test goes through Report() with names set for the whole process, and looks for
 * leaks in the attack line, the JSON record, the sanitize record and the statistics.
 */
#include "report/redact.h"

#include <gtest/gtest.h>

#include "report/attack.h"
#include "report/log_manager.h"
#include "report/statistics.h"
#include "util/colors.h"

namespace kova {
namespace {

TEST(SecretNamesTest, WhichNamesMarkSecrets) {
  // The list adds the application's own names to the built-in ones; the second argument is a
  // further name, matched as a whole and in any case, so "kova-CSRF-x" is no secret.
  const SecretNames names({"ssn", "card_number"}, "kova-CSRF");
  struct Case {
    const char* name;
    bool secret;
  };
  // A name is split into words at punctuation and at changes of case. "password" or "token" may
  // sit inside a longer word, as in "newpassword", while "pass" must be a word by itself, or
  // "compass" would match. "card_number" also finds "cardNumber", but neither "card" nor "number"
  // alone.
  const Case cases[] = {
      {"password", true},
      {"PASSWORD", true},
      {"user_password", true},
      {"passwordConfirm", true},
      {"newpassword", true},
      {"passwd", true},
      {"pwd", true},
      {"old-pwd", true},
      {"userPwd", true},
      {"pass", true},
      {"pass2", true},
      {"user[pass]", true},
      {"access_token", true},
      {"csrftoken", true},
      {"client_secret", true},
      {"api_key", true},
      {"apiKey", true},
      {"X-API-Key", true},
      {"APIKey", true},
      {"Authorization", true},
      {"Proxy-Authorization", true},
      {"auth", true},
      {"Cookie", true},
      {"set-cookie", true},
      {"kova-csrf", true},
      {"user.credentials", true},
      {"ssn", true},
      {"user_ssn", true},
      {"billing_card_number", true},
      {"cardNumber", true},
      // Not secrets: words that only hold the letters of a mark.
      {"passage", false},
      {"compass", false},
      {"bypass", false},
      {"passes", false},
      {"username", false},
      {"email", false},
      {"q", false},
      {"", false},
      {"author", false},
      {"cookie_consent", false},
      {"card", false},
      {"number", false},
      {"lesson", false},
      {"kova-CSRF-x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(names.IsSecret(c.name), c.secret) << c.name;
}

TEST(SecretNamesTest, RedactsThePairsOfSecretNames) {
  const SecretNames names;
  struct Case {
    const char* in;
    const char* out;
  };
  // Lengths count the bytes as sent: "p%40ss" is 6, not the 4 it decodes to. Names are decoded for
  // the comparison only and stay as written in the result.
  const Case cases[] = {
      {"user=bob&password=p%40ss", "user=bob&password=[redacted, 6 bytes]"},
      {"password=&x=1", "password=[redacted, 0 bytes]&x=1"},
      {"pass%77ord=abc", "pass%77ord=[redacted, 3 bytes]"},  // the name as the application reads it
      {"a=1&&token=xyz&b", "a=1&&token=[redacted, 3 bytes]&b"},
      {"q=compass&passage=1", "q=compass&passage=1"},
      {"password", "password"},  // no value to hide
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactPairs(c.in, names), c.out) << c.in;
  EXPECT_EQ(RedactTarget("/login?user=bob&pwd=hunter2", names), "/login?user=bob&pwd=[redacted, 7 bytes]");
  EXPECT_EQ(RedactTarget("/a/password=x", names), "/a/password=x");  // a path is no query
}

TEST(RedactedVerdictTest, ValueAndFragmentGoTheSampleStays) {
  const SecretNames names;
  // The field name "password" makes the whole value secret, all 23 bytes of it, though the value
  // itself does not mention the name.
  const Verdict form{"p@ss'w0rd; union select", 25, "SQL", "union select", "password"};
  Verdict v = redactedVerdict("FORM", form, names);
  EXPECT_EQ(v.Value, "[redacted, 23 bytes]");
  EXPECT_EQ(v.Sample, "union select");

  // Here the value carries its name, so only the 10 bytes behind "password=" go. The fragment is a
  // piece of the secret, so it is also cut out of the sample that quotes it.
  Verdict named{"password=' or 1=1--", 60,        "SQL", "analyser tautology: ' or 1=1", "password", "SQL",
                "tautology",           "' or 1=1"};
  v = redactedVerdict("FORM", named, names);
  EXPECT_EQ(v.Value, "password=[redacted, 10 bytes]");
  EXPECT_EQ(v.Fragment, "[redacted, 8 bytes]");
  EXPECT_EQ(v.Sample, "analyser tautology: [redacted, 8 bytes]");

  // A query judged whole loses its secret pairs only.
  const Verdict query{"user=x&token=abc union select", 25, "SQL", "union select"};
  EXPECT_EQ(redactedVerdict("URL", query, names).Value, "user=x&token=[redacted, 16 bytes]");
  // A query rewritten for its judging holds the values elsewhere.
  Request r;
  // The judged text no longer has name=value pairs to split, so the values come from the request:
  // "tok-ab12%27+or" decodes to the 12 bytes of "tok-ab12' or", which are then found in the text.
  // "pin" is not among the default names and keeps its value.
  r.RawQuery = "user=bob&access_token=tok-ab12%27+or&pin=12";
  const Verdict rewritten{"user_ bob access_token_ tok-ab12' or pin_ 12", 25, "SQL", "' or"};
  EXPECT_EQ(redactedVerdict("URL", rewritten, names, &r).Value, "user_ bob access_token_ [redacted, 12 bytes] pin_ 12");
  // A cookie is a secret whatever its name.
  const Verdict cookie{"sid=abc'--", 25, "SQL", "'--"};
  // The cookie's name goes too, so the 10 bytes cover all of "sid=abc'--".
  EXPECT_EQ(redactedVerdict("COOKIE", cookie, names).Value, "[redacted, 10 bytes]");
  // Other fields stay as they are.
  const Verdict plain{"<script>", 30, "HTML", "<script", "comment"};
  EXPECT_EQ(redactedVerdict("FORM", plain, names).Value, "<script>");
}

// Every record of a report: the attack line, the JSON record, the sanitize
// line and the statistics' payloads.
TEST(RedactedVerdictTest, ReportKeepsSecretsOutOfEveryRecord) {
  color::SetEnabledForTesting(false);
  // Shared by the whole process, so the end of the test sets the defaults again for the tests
  // after it.
  SetSecretNames(std::make_shared<const SecretNames>(std::vector<std::string>{"pin"}, "kova-CSRF"));
  // Takes away what earlier tests left in the shared statistics, so that the summary below speaks
  // of this test's reports.
  DefaultStats().TakeReport();
  Request r;
  r.Method = "POST";
  // The target holds a secret of its own, besides the one in the verdict; the loop below looks for
  // both.
  r.RequestURI = "/login?pin=1234";
  r.RemoteAddr = "192.0.2.1:5000";
  const Verdict v{"hunter2' union select", 25, "SQL", "union select", "user_password"};
  const AttackPtr a = Report("FORM", r, &v, nullptr);
  for (const std::string& text : {a->String(), a->JSON()}) {
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("1234"), std::string::npos) << text;
    EXPECT_NE(text.find("[redacted, 21 bytes]"), std::string::npos) << text;
    EXPECT_NE(text.find("union select"), std::string::npos) << text;
  }
  SanitizeRecord s;
  s.Changed = {"q"};
  // Values are hidden by their own names, whether or not the field is listed in Changed.
  s.Values = {{"q", "a&lt;b"}, {"pin", "9876"}, {"api_key", "k-1"}};
  const AttackPtr b = Report("URL", r, nullptr, &s);
  EXPECT_EQ(b->Sanitizer->Values.at("pin"), "[redacted, 4 bytes]");
  EXPECT_EQ(b->Sanitizer->Values.at("api_key"), "[redacted, 3 bytes]");
  EXPECT_EQ(b->Sanitizer->Values.at("q"), "a&lt;b");
  EXPECT_EQ(b->String().find("9876"), std::string::npos);
  const std::optional<std::string> summary = DefaultStats().TakeReport();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->find("hunter2"), std::string::npos) << *summary;
  EXPECT_NE(summary->find("[redacted, 21 bytes]"), std::string::npos) << *summary;
  SetSecretNames(std::make_shared<const SecretNames>());
}

}  // namespace
}  // namespace kova
