/*
 * Pins the answers given for a refusal or a missing page: blockPageBody makes the HTML, and
 * ErrorResponse wraps a page in a status and headers. Page bodies are compared byte for byte, so a
 * change of wording or whitespace shows up here. Where a test passes no id, the X-ID number isn't
 * known in advance and is masked or matched by pattern instead.
 */
#include "proxy/block_page.h"

#include <gtest/gtest.h>

#include <regex>

namespace kova {
namespace {

namespace http = boost::beast::http;

TEST(BlockPage, BlockPageBytes) {
  EXPECT_EQ(blockPageBody(false, 42),
            "<!DOCTYPE html>\n<html>\n\t<body>\n\t"
            "<!-- ERR: SPL-C ERROR - including corrupted data. system32\\eed_ec.dll corrupted -->"
            "<h4>Your request was terminated.</h4><p><code>X-ID: 42</code></p>\n\t</body>\n</html>\n");
}

TEST(BlockPage, NotFoundPageIsEscapedMessage) {
  EXPECT_EQ(blockPageBody(true, 1), "<!DOCTYPE html>\n<html>\n\t<body>\n\t404 - Not Found\n\t</body>\n</html>\n");
}

TEST(BlockPage, EveryRefusalTextGivesTheSamePage) {
  // Only the NotFound code is looked at; the reason never shows, and a
  // refusal whose text reads "Not Found" is still a refusal.
  for (const char* text : {"Forbidden", "response for autocert trigger", "URL too long: 300, /x",
                           "<script>alert(1)</script>", "", "Not Found"}) {
    SCOPED_TRACE(text);
    auto res = ErrorResponse(Error(text), false);
    EXPECT_EQ(res.result(), http::status::ok);
    // Both bodies get their X-ID digits replaced by N before they are compared, so the 0 passed
    // below is arbitrary.
    std::string body = std::regex_replace(res.body(), std::regex("X-ID: \\d+"), "X-ID: N");
    EXPECT_EQ(body, std::regex_replace(blockPageBody(false, 0), std::regex("X-ID: \\d+"), "X-ID: N"));
  }
}

// A chosen block status changes the status line alone; the not-found page
// keeps its 404.
TEST(BlockPage, BlockStatusChangesTheStatusOnly) {
  // Both answers get the same id 42: a differing X-ID would make the bodies unequal whatever the
  // status.
  const auto plain = ErrorResponse(Error("Forbidden"), false, 42, 200);
  for (unsigned status : {403u, 400u, 451u, 499u}) {
    SCOPED_TRACE(status);
    const auto res = ErrorResponse(Error("Forbidden"), false, 42, status);
    EXPECT_EQ(res.result_int(), status);
    EXPECT_EQ(res.body(), plain.body());
    for (const auto& f : plain) EXPECT_EQ(res[f.name_string()], f.value()) << f.name_string();
    EXPECT_EQ(ErrorResponse(Error(ErrorCode::NotFound, "Not Found"), false, 42, status).result(),
              http::status::not_found);
  }
  EXPECT_EQ(plain.result(), http::status::ok);
}

TEST(BlockPage, HeadersAndLength) {
  for (bool hsts : {false, true}) {
    auto res = ErrorResponse(Error(ErrorCode::NotFound, "Not Found"), hsts);
    EXPECT_EQ(res.result(), http::status::not_found);
    EXPECT_EQ(res[http::field::content_length], std::to_string(res.body().size()));
    EXPECT_EQ(res[http::field::content_type], "text/html;charset=utf-8");
    EXPECT_EQ(res[http::field::cache_control], "no-cache, must-revalidate");
    EXPECT_EQ(res[http::field::pragma], "no-cache");
    EXPECT_EQ(res[http::field::vary], "Accept-Encoding");
    EXPECT_EQ(res["X-Kova"], "01101011011011110111011001100001");
    EXPECT_EQ(res["X-Frame-Options"], "SAMEORIGIN");
    // The header must be present exactly when hsts is set; the checks above hold in both rounds.
    EXPECT_EQ(res.find("Strict-Transport-Security") != res.end(), hsts);
  }
}

TEST(BlockPage, XIdIsNanosecondsWithoutPadding) {
  auto res = ErrorResponse(Error("Forbidden"), false);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(res.body(), m, std::regex("X-ID: (\\d+)<")));
  // The largest id that passes is 999999999, one below a full second. A small one such as 42 must
  // appear as 42, not as 000000042, and zero as a single 0.
  EXPECT_LT(std::stoll(m[1]), 1000000000LL);
  EXPECT_TRUE(m[1].str() == "0" || m[1].str()[0] != '0');
}

TEST(BlockPage, HTMLEscape) {
  EXPECT_EQ(HTMLEscape(R"(<a href="x">'&'</a>)"), "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

}  // namespace
}  // namespace kova
