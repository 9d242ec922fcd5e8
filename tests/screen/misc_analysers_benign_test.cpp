// What browsers, APIs and people send, through every one of the Java, PHP,
// template, JNDI, LDAP, CR/LF and NoSQL analysers: none is a finding.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "screen/crlf_analyser.h"
#include "screen/java_analyser.h"
#include "screen/jndi_analyser.h"
#include "screen/ldap_analyser.h"
#include "screen/nosql_analyser.h"
#include "screen/php_analyser.h"
#include "screen/template_analyser.h"

namespace kova {
namespace {

using Analyse = std::optional<Finding> (*)(std::string_view);

// The analysers share one signature, so plain function pointers are enough to run them in a single
// loop. An analyser added here is at once checked against the whole of kBenign, and one left out
// of the array is not covered by this test at all. The order of the entries affects the order of
// failure messages and nothing else, because the loop below does not stop at a finding. An
// analyser that needs further arguments would not fit the alias and would have to be wrapped
// first.
constexpr Analyse kAnalysers[] = {analyseJava, analysePHP,  analyseTemplate, analyseJNDI,
                                  analyseLDAP, analyseCRLF, analyseNoSQL};

// The rows are C strings, so none can carry an embedded NUL: the conversion to std::string_view
// ends at the first one. Long rows are written as adjacent literals, such as the
// accounts.example.com URL that goes on with "&redirect_uri=". A comma dropped between two rows
// joins them in the same way, without a compile error, and then one merged value is tested in
// place of two. The comments inside the table group rows by where such text comes from, not by the
// analyser it might upset, since each row goes to the full set.
const char* const kBenign[] = {
    // Search boxes and names.
    "O'Reilly",
    "Tom & Jerry",
    "Dr. Who and coffee",
    "rock 'n' roll",
    "C++ templates",
    "c# vs java",
    "\"exact phrase\" -minus +plus",
    "site:example.com filetype:pdf",
    "50% off (today only)!",
    "1/2 cup sugar",
    "what is 7*7",
    "2+2=4",
    "x^2 + y^2 = z^2",
    "$5 pizza near me",
    "US$ 20",
    "€20,00",
    "¥1000",
    "#hashtag #blessed",
    "@mention me",
    "email@example.com",
    "first.last+tag@sub.example.co.uk",
    "(555) 123-4567",
    "+44 (0)20 7946 0958",
    "10:30 am - 11:45 am",
    "2024-03-01T12:00:00Z",
    "Mon, 01 Jan 2024 00:00:00 GMT",
    "v1.2.3-beta+build.5",
    // Prose in several languages.
    "I'd like to know what you're doing; it's important.",
    "L'été dernier, j'ai visité Paris (c'était génial).",
    "Ich hab's gesehen — wirklich!",
    "¿Qué tal? ¡Muy bien!",
    "Это тест: (1) и (2).",
    "これはテストです。「引用」",
    "这是一个测试（括号）",
    "مرحبا بالعالم",
    "Dobrý den, jak se máte? Čeština, Ďábel, Ťava",
    "Il-Belt Valletta u Ċittadella",
    "Καλημέρα κόσμε",
    "שלום עולם",
    "Zażółć gęślą jaźń",
    "He said: \"don't\"; she said 'do'.",
    "Smile :-) or wink ;-) or frown :-(",
    "Note (see above) (and below)",
    // Forum posts with code.
    "Use `git log --oneline | head` to see commits",
    "In Java, use List<String> list = new ArrayList<>();",
    "for (int i = 0; i < n; i++) { sum += a[i]; }",
    "if (x == 1 && y != 2) { return; }",
    "SELECT name FROM users WHERE id = 1 -- from the docs",
    "print(f\"Hello {name}\")",
    "const s = `Hello ${name}`;",
    "echo \"$HOME/bin:$PATH\"",
    "Hello {{ name }}, welcome!",
    "{{#if user}}Hi{{/if}}",
    "Price: ${price} USD",
    "body { margin: 0; } .a > .b { color: red; }",
    "*{box-sizing:border-box}",
    "@media (max-width: 600px) { .nav { display: none; } }",
    "def f(x): return x * 2",
    "a = b if c else d",
    "my_list[0]['name']",
    "obj.method().other()",
    "$('#menu').toggle();",
    "jQuery(function($){ $('.x').hide(); })",
    "Array.prototype.map.call(nodes, fn)",
    "try { JSON.parse(s) } catch (e) { console.error(e) }",
    "<b>bold</b> and <i>italic</i>",
    "<?xml version=\"1.0\"?><a/>",
    "1 < 2 > 0",
    "x => x + 1",
    "std::vector<int> v{1, 2, 3};",
    "fn main() { println!(\"hi\"); }",
    "SELECT * FROM t; -- oops",
    "regex: ^[a-z0-9._%+-]+@[a-z0-9.-]+\\.[a-z]{2,}$",
    "(?i)hello|world",
    "grep -E '(foo|bar)' file.txt",
    "java.util.concurrent.ConcurrentHashMap is thread-safe",
    "java.lang.String is immutable",
    "Exception in thread \"main\" java.lang.NullPointerException\n\tat com.example.App.main(App.java:5)",
    "System.out.println(\"hi\");",
    "String s = obj.getClass().getSimpleName();",
    "phpinfo is a function",
    "use preg_replace('/\\s+/', ' ', $s) to squash spaces",
    "$x = $_GET['id'] ?? 0; // read the id",
    "serialize() gives a:1:{i:0;s:1:\"x\";}",
    "Markdown: **bold**, _em_, [link](https://example.com), ![img](a.png)",
    "- [ ] todo\n- [x] done",
    "| a | b |\n|---|---|\n| 1 | 2 |",
    "> quoted text\n\nreply",
    // JSON and API bodies.
    "{\"user\":{\"id\":42,\"name\":\"Ann\",\"roles\":[\"admin\",\"dev\"]},\"ok\":true}",
    "{\"query\":\"{ viewer { login repositories(first: 5) { nodes { name } } } }\"}",
    "{\"price\":\"$20\",\"currency\":\"USD\",\"note\":\"50% off\"}",
    "[{\"op\":\"replace\",\"path\":\"/a\",\"value\":1}]",
    "{\"filter\":{\"status\":\"active\",\"age\":{\"min\":18}}}",
    "{\"$schema\":\"http://json-schema.org/draft-07/schema#\"}",
    "{\"$ref\":\"#/definitions/user\"}",
    "{\"@context\":\"https://schema.org\",\"@type\":\"Person\"}",
    "{\"message\":\"Hello {name}\",\"count\":\"{count, plural, one {# item} other {# items}}\"}",
    // URLs, redirects and beacons.
    "https://example.com/search?q=a+b&page=2#results",
    "https://accounts.example.com/o/oauth2/auth?client_id=x"
    "&redirect_uri=https%3A%2F%2Fapp.example.com%2Fcb&response_type=code&scope=openid%20email&state=af0ifjsldkj",
    "/users/{id}/posts/{postId}",
    "/api/v1/items?filter[status]=open&sort=-created",
    "mailto:a@example.com?subject=Hi",
    "data:image/"
    "png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==",
    "v=1&_v=j96&a=123&t=pageview&_s=1&dl=https%3A%2F%2Fexample.com%2F&ul=en-us&de=UTF-8&dt=Home&sd=24-bit",
    "utm_source=newsletter&utm_medium=email&utm_campaign=spring_sale",
    "ftp://ftp.example.com/pub/file.tar.gz",
    "file.php",
    "index.php?page=about",
    "report (final) v2.docx",
    "IMG_2024-01-01 (1).jpg",
    "C:\\Users\\Ann\\Desktop",
    "../images/logo.png",
    "~/.bashrc",
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.abc",
    "SGVsbG8gd29ybGQh",
    "dGhpcyBpcyBub3QgamF2YQ==",
    "0123456789abcdef00050000aced",
    "aGVsbG8=rO0",
    // User-Agents.
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148",
    "Nokia6300/2.0 (05.00) Profile/MIDP-2.0 Configuration/CLDC-1.1 (Java; U; MIDP-2.0)",
    "J2ME/MIDP",
    "SAMSUNG-SGH-E250/1.0 Profile/MIDP-2.0 Configuration/CLDC-1.1 UP.Browser/6.2.3.3.c.1.101 (GUI) MMP/2.0",
    "Java/1.8.0_292",
    "Apache-HttpClient/4.5.13 (Java/17.0.2)",
    "okhttp/4.9.3",
    "curl/8.5.0",
    "python-requests/2.31.0",
    "Googlebot/2.1 (+http://www.google.com/bot.html)",
    "Opera/9.80 (J2ME/MIDP; Opera Mini/9.80 (S60; SymbOS; Opera Mobi/23.348; U; en) Presto/2.5.25 Version/10.54",
    "Mozilla/5.0 (compatible; MSIE 9.0; Windows Phone OS 7.5; Trident/5.0; IEMobile/9.0; NOKIA; Lumia 800)",
    "Dalvik/2.1.0 (Linux; U; Android 11; SM-G991B Build/RP1A.200720.012)",
    "(c500;TB;W20H13)",
    // Cookies and headers browsers send.
    "GA1.2.1234567890.1700000000",
    "_ga_ABC123=GS1.1.1700000000.1.1.1700000100.0.0.0",
    "utmcsr=google|utmccn=(organic)|utmcmd=organic|utmctr=(not%20provided)",
    "utmcsr=(direct)|utmccn=(direct)|utmcmd=(none)",
    "isGpcEnabled=0&datestamp=Mon+Jan+01+2024+00%3A00%3A00+GMT%2B0100+(Central+European+Standard+Time)&version=6.30.0"
    "&groups=C0001%3A1%2CC0002%3A0",
    "{\"necessary\":true,\"analytics\":false,\"marketing\":false}",
    "JSESSIONID=1A2B3C4D5E6F7A8B9C0D1E2F3A4B5C6D",
    "a:2:{s:4:\"lang\";s:2:\"en\";s:5:\"theme\";s:4:\"dark\";}",
    "BAh7BkkiD3Nlc3Npb25faWQGOgZFVEkiJTU5--3f9a1c",
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8",
    "en-US,en;q=0.9,de;q=0.8",
    "gzip, deflate, br, zstd",
    "max-age=0",
    "same-origin",
    "?1",
    "\"Chromium\";v=\"120\", \"Not?A_Brand\";v=\"8\"",
    "bytes=0-1023",
    "W/\"5e1f-1a2b3c\"",
    "https://www.google.com/search?q=kova+proxy&oq=kova&aqs=chrome..69i57j0i512l9.1234j0j7&sourceid=chrome&ie=UTF-8",
    "https://example.com/products/shoes-(red)/size-42?ref=home#reviews",
    "{\"event\":\"$pageview\",\"properties\":{\"$current_url\":\"https://example.com/\",\"$set\":{\"plan\":\"pro\"}}}",
    "{\"operationName\":\"Search\",\"variables\":{\"text\":\"shoes\",\"first\":10},"
    "\"query\":\"query Search($text: String!, $first: Int) { search(text: $text, first: $first) { id name } }\"}",
    "$filter=Name eq 'Milk' and Price lt 2.55&$top=10&$orderby=Price desc",
    // Multi-line text in addresses and comments.
    "Anna Schmidt\nHauptstr. 5\n10115 Berlin",
    "Dear support,\r\nmy order #123 (placed 3/1) hasn't arrived.\r\nThanks!",
    "Line 1\n\nLine 3 < Line 4",
    "Subject: hello\nThis is the body.",
};

// A finding here is a false positive: the value is ordinary traffic and would be reported as an
// attack. The test is therefore the counterweight to the tables that demand findings. When a rule
// is widened to catch more, this is where it shows that it now hits plain text too. When a value
// from real use turns out to be misjudged, adding it to kBenign is enough to hold the corrected
// behaviour for the whole set of analysers.
TEST(MiscAnalysersBenignTest, EverydayValuesAreNoFinding) {
  for (const char* value : kBenign) {
    // Running the full set on each value matters because text that is harmless to one analyser can
    // look like the target of another. "Hello {{ name }}, welcome!" has template delimiters,
    // "$filter=Name eq 'Milk'" has names that start with a dollar sign, and "Subject: hello\nThis
    // is the body." has a header-like line followed by a line break.
    for (Analyse run : kAnalysers) {
      // The const char* turns into a std::string_view here, its length measured up to the
      // terminating NUL. The result is an optional: empty means the analyser had nothing to
      // report, which is the outcome wanted for each pair of value and analyser.
      const auto f = run(value);
      // EXPECT rather than ASSERT lets the loops go on after a failure, so one run lists the false
      // positives of the whole table. The streamed operands are evaluated when the expectation
      // fails, and then f holds a finding; the conditionals keep the dereference guarded
      // regardless. Value, analyser, rule and fragment together tell which pattern matched and on
      // which piece of the text, which is what is needed to narrow it.
      EXPECT_FALSE(f.has_value()) << value << " -> " << (f ? f->Analyser : "") << " " << (f ? f->Rule : "") << " ["
                                  << (f ? f->Fragment : "") << "]";
    }
  }
}

}  // namespace
}  // namespace kova
