/*
 * Checks NormalisePath, which reduces the many spellings of a path to the one a backend would
 * open, and analysePath, which reports climbing above the start, sensitive files and paths hidden
 * in base64. The tables pair hits with harmless values of the same look, since nearly any text may
 * hold slashes and dots. Two further tests cover very long input: which piece of a deep path is
 * kept as the fragment, and that the work finishes on a megabyte of awkward characters.
 */
#include "screen/path_analyser.h"

#include <gtest/gtest.h>

#include <string>

namespace kova {
namespace {

TEST(NormalisePathTest, AsBackendsAndFileSystemsResolve) {
  struct Case {
    // Views of string literals, which last for the whole program, so nothing dangles.
    std::string_view in, out;
  };
  // A ".." removes the segment before it and is kept when none is left: "/a/b/../../.." uses up b
  // and a, and the third one remains as "/..". The limit on decoding shows in "%2525252e", which
  // goes through "%25252e" and "%252e" and stops after the third pass at "%2e". Malformed escapes
  // such as "%zz" stay as written. A run of more than two dots counts as "..", and a trailing
  // slash survives.
  const Case cases[] = {
      {"images/logo.png", "images/logo.png"},
      {"docs/../img/a.png", "img/a.png"},
      {"a/./b//c/", "a/b/c/"},
      {"/a/b/../../..", "/.."},
      {"../../etc/passwd", "../../etc/passwd"},
      {"/../../etc/passwd", "/../../etc/passwd"},
      {"a/../..", ".."},
      {"a/..", ""},
      {"/", "/"},
      {"", ""},
      // Percent-decoding, repeated while it changes, at most three times.
      {"%2e%2e%2fetc", "../etc"},
      {"%252e%252e%252fetc", "../etc"},
      {"%25252e%25252e%25252fetc", "../etc"},
      {"%2525252e", "%2e"},
      {"..%2F..%5Cx", "../../x"},
      {"%zz/%4", "%zz/%4"},
      // IIS %uXXXX, fullwidth forms and slash look-alikes.
      {"%u002e%u002e%u2215x", "../x"},
      {"%uff0e%uff0e%uff0fx", "../x"},
      {"\xEF\xBC\x8E\xEF\xBC\x8E\xEF\xBC\xBCx", "../x"},
      {"..\xE2\x88\x95x", "../x"},
      // Overlong UTF-8 forms of ASCII; a lone C0/C1 byte dropped.
      {"%c0%ae%c0%ae%c0%afx", "../x"},
      {"%e0%80%ae%e0%80%ae/x", "../x"},
      {"%f0%80%80%ae./x", "../x"},
      {"..%c1%9cx", "../x"},
      {"..\xC0/x", "../x"},
      {"caf\xC3\xA9/men\xC3\xBC", "caf\xC3\xA9/men\xC3\xBC"},
      {"\xFF\xFE/x", "\xFF\xFE/x"},
      // NUL and all after it.
      {"../../etc/passwd%00.png", "../../etc/passwd"},
      {"a%c0%80b", "a"},
      // Backslashes, Tomcat path parameters, NTFS streams, Windows dots.
      {"..\\..\\windows\\win.ini", "../../windows/win.ini"},
      {"..;/..;/WEB-INF/web.xml", "../../WEB-INF/web.xml"},
      {"a;jsessionid=1/b", "a/b"},
      {"index.asp::$DATA", "index.asp"},
      {"secret.txt. . ", "secret.txt"},
      {"....//....//etc", "../../etc"},
      {".../x", "../x"},
      {". ./x", "../x"},
      {"./ /x", "x"},
      {"/..%2e/x", "/../x"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalisePath(c.in), c.out) << c.in;
}

struct Case {
  // A view rather than a const char*, so that a row can give its length and hold a NUL byte.
  std::string_view value;
  std::string_view rule;  // empty: no finding
};

// Runs analysePath over a table and checks the finding beyond its rule: the analyser name, a
// positive score and a fragment within kMaxFragmentBytes.
void expectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::optional<Finding> f = analysePath(c.value);
    if (c.rule.empty()) {
      // The message is built when the expectation fails, and then f holds the finding whose rule
      // is printed.
      EXPECT_FALSE(f) << "'" << c.value << "' gave " << (f ? f->Rule : "");
      continue;
    }
    // ASSERT leaves this helper, and so the rest of the table, because the lines below dereference
    // f.
    ASSERT_TRUE(f) << "'" << c.value << "' expected " << c.rule;
    EXPECT_EQ(f->Analyser, "PATH");
    EXPECT_EQ(f->Rule, c.rule) << c.value;
    EXPECT_GT(f->Score, 0);
    EXPECT_LE(f->Fragment.size(), kMaxFragmentBytes);
  }
}

TEST(PathAnalyserTest, ClimbingAboveTheStart) {
  // What matters is the path after normalising, so "a/../../x" is reported although it begins with
  // an ordinary directory. Where it leads decides the rule: a known file such as etc/passwd,
  // boot.ini or .env gives the stronger name, anything else plain "traversal". An ending of
  // "%00.jpg" does not hide the file before it.
  expectCases({
      {"../", "traversal"},
      {"../../readme.txt", "traversal"},
      {"/../readme.txt", "traversal"},
      {"../.env", "traversal to a sensitive file"},
      {"../etc/passwd", "traversal to a sensitive file"},
      {"../../../../{FILE}", "traversal"},
      {"/../../x", "traversal"},
      {"a/../../x", "traversal"},
      {"%2e%2e%2f%2e%2e%2fx", "traversal"},
      {"..%c0%af..%c0%afx", "traversal"},
      {"%uff0e%uff0e%u2215x", "traversal"},
      {"..;/..;/x", "traversal"},
      {"....//....//x", "traversal"},
      {"/............/", "traversal"},
      {"..\\..\\x", "traversal"},
      {"../../../etc/passwd", "traversal to a sensitive file"},
      {"/cgi-bin/../../../../etc/passwd", "traversal to a sensitive file"},
      {"..\\..\\..\\boot.ini", "traversal to a sensitive file"},
      {"../../WEB-INF/web.xml", "traversal to a sensitive file"},
      {"../../../../etc/passwd%00.jpg", "traversal to a sensitive file"},
  });
}

TEST(PathAnalyserTest, SensitiveFiles) {
  expectCases({
      {"/etc/passwd", "sensitive file"},
      {"/etc/shadow", "sensitive file"},
      {"/etc/apache2/apache2.conf", "sensitive file"},
      {"/etc/my dir/x", "sensitive file"},
      {"/proc/self/environ", "sensitive file"},
      {"/proc/self/cmdline", "sensitive file"},
      {"/var/log/apache2/access.log", "sensitive file"},
      {"/usr/local/apache/conf/httpd.conf", "sensitive file"},
      {"/dev/tcp/10.0.0.1/4444", "sensitive file"},
      {"C:\\Windows\\system32\\drivers\\etc\\hosts", "sensitive file"},
      {"c:/boot.ini", "sensitive file"},
      {"C:\\inetpub\\wwwroot\\web.config", "sensitive file"},
      {"d:\\xampp\\apache\\logs\\error.log", "sensitive file"},
      {"win.ini", "sensitive file"},
      {".htaccess", "sensitive file"},
      {".htpasswd", "sensitive file"},
      {".env", "sensitive file"},
      {"web.config", "sensitive file"},
      {"WEB-INF/web.xml", "sensitive file"},
      {".git/config", "sensitive file"},
      {"/home/bob/.ssh/id_rsa", "sensitive file"},
      {"members/.htpasswd", "sensitive file"},
      {"etc/passwd", "sensitive file"},
      {"file:///etc/passwd", "sensitive file"},
      {"http://evil.example/../../etc/passwd", "sensitive file"},
      {"C:\\WINDOWS\\repair\\SAM", "sensitive file"},
      {"c:WINDOWS/system32/", "sensitive file"},
      {"/C:\\Program Files\\", "sensitive file"},
      {"/.rhosts", "sensitive file"},
      {"C:\\PROGRA~1\\", "sensitive file"},
      {"c:/progra~2/x/y.ini", "sensitive file"},
      {"C:\\WINDOW~1\\x", "sensitive file"},
      {"/windows/system32/drivers/etc/hosts", "sensitive file"},
      {"../logs/access", "traversal to a sensitive file"},
      {"\\\\?\\C:\\Windows\\win.ini", "sensitive file"},
      {"\\\\localhost\\c$\\windows\\system32\\config\\sam", "sensitive file"},
      {"//fileserver/d$/inetpub/wwwroot", "sensitive file"},
      {"/private/etc/httpd/httpd.conf", "sensitive file"},
  });
}

// A NUL that a filter strips rather than a C library stopping there, and a
// path the application decodes from base64 first.
TEST(PathAnalyserTest, StrippedNulsAndBase64) {
  // The length of 20 is given because the view would otherwise end at the leading NUL: 1 byte for
  // it, 9 for the three "../" and 10 for "etc/passwd". NormalisePath cuts at a NUL and would leave
  // nothing here, so the finding shows that the text after it is examined as well. Base64 is
  // accepted with or without padding, and what it decodes to must itself look like a climb or a
  // sensitive file.
  expectCases({
      {std::string_view("\0../../../etc/passwd", 20), "traversal to a sensitive file"},
      {"%00/etc/passwd%00", "sensitive file"},
      {"L2V0Yy9wYXNzd2Q=", "base64 path"},
      {"Li4vLi4vLi4vZXRjL3Bhc3N3ZA==", "base64 path"},
      {"Li4vLi4vZXRjL3Bhc3N3ZA", "base64 path"},
      {"Li4vaW5kZXgucGhw", "base64 path"},  // ../index.php
      // Tokens and ids in base64 that decode to nothing of the kind.
      {"dXNlcjpwYXNz", ""},
      {"aW1hZ2VzL2xvZ28ucG5n", ""},  // images/logo.png
      {"eyJhbGciOiJIUzI1NiJ9", ""},
      {"SGVsbG8gV29ybGQ=", ""},
      {"AAAAAAAAAAAAAAAA", ""},
  });
}

// Separators and dots written in ways no percent-decoder reads: C's hex
// notation, "%" lost to a filter, a separator this normaliser does not know
// but the climb repeats, the ellipsis NFKC makes three dots; next to each,
// the benign value of the same look.
TEST(PathAnalyserTest, SeparatorsWrittenOtherwise) {
  // A spelled-out separator counts when it follows dots, as in "..0x2fx"; "mov eax, 0x2f" has the
  // number but no dots. The form without a percent sign needs repetition: "..2f..2f" is reported,
  // a lone "..2f" in a sentence is not. Ordinary punctuation after the dots, as in "..-..-", is no
  // separator even when repeated.
  expectCases({
      {"0x3k2x7c8j2h0a5r8y3c6k0rceb5c4epfmtih", "traversal to a sensitive file"},
      {"0x2e0x2e0x5c0x2e0x2e0x5c{FILE}", "traversal"},
      {"/0x2e0x2e/0x2e0x2e/x", "traversal"},
      {"..0x2f..0x2fx", "traversal"},
      {"0x2e0x2e0x2f{FILE}", "traversal"},
      {"..0x2fconfig", "traversal"},
      {"..0x5cboot.ini", "traversal to a sensitive file"},
      {"..2f..2f..2fetc2fpasswd", "traversal"},
      {"..5c..5cwindows", "traversal to a sensitive file"},
      {"..%uF025..%uF025{FILE}", "traversal"},
      {"/..%uEFC8..%uEFC8x", "traversal"},
      {"\xE2\x80\xA6./\xE2\x80\xA6./x", "traversal"},
      {"mov eax, 0x2f; and 0x5c", ""},
      {"color: 0x2e2e2e", ""},
      {"Wait.. what.. no..", ""},
      {"so..2f is a typo", ""},
      {"1..2 fix", ""},
      {"..!!", ""},
      {"..-..-", ""},
  });
}

// One level up is a relative link, unless the file's name says it holds
// settings or passwords.
TEST(PathAnalyserTest, OneLevelUpToSettings) {
  // The telling word must stand by itself in the name: "config.php" and ".pass" match, while
  // "configure.html" and "passport.png" merely begin with the same letters.
  expectCases({
      {"../config.php", "traversal"},
      {"../_config.js", "traversal"},
      {"../users.db.php", "traversal"},
      {"../.pass", "traversal"},
      {"../settings.py", "traversal"},
      {"../configure.html", ""},
      {"../dbadmin-guide.pdf", ""},
      {"../passport.png", ""},
      {"../user-guide.html", ""},
  });
}

// Paths that stay where they belong, and values that only look like paths.
TEST(PathAnalyserTest, BenignLookAlikes) {
  // A directory name such as /home, /lib or /windows is not enough, because web routes use the
  // same words. A URL that climbs to an unremarkable target passes, and so does a bare ".."
  // without a slash. Sentences that mention a system path are told from paths by the words around
  // it; "my uploads/.htaccess" is the one row with a finding and shows that a space alone does not
  // turn a path into prose.
  expectCases({
      {"images/logo.png", ""},
      {"docs/../img/a.png", ""},
      {"./a/b.txt", ""},
      {"/cgi-bin/search.cgi", ""},
      {"/bin", ""},
      {"/home", ""},
      {"/home/products", ""},
      {"/lib/jquery.js", ""},
      // Web routes that share a name with a system directory.
      {"/home/products/shoes", ""},
      {"/lib/js/app.js", ""},
      {"/library/books/1", ""},
      {"/System/login", ""},
      {"/Applications/new", ""},
      {"/tmp-files/a/b", ""},
      {"/static/css/site.css", ""},
      {"/logs/today", ""},
      {"/download/windows", ""},
      {"/windows/", ""},
      {"/apache/docs", ""},
      {"/.well-known/acme-challenge/abc", ""},
      {"/usr", ""},
      {"https://example.com/a/../b", ""},
      {"https://example.com/../../x", ""},
      {"and/or", ""},
      {"01/02/2024", ""},
      {"50% off / free shipping", ""},
      {"Wait.../what?", ""},
      {"...", ""},
      {"..", ""},
      {"To be continued...", ""},
      {"C:\\fakepath\\photo.png", ""},
      {"C:\\MYDOCU~1\\cv.pdf", ""},
      {"\\\\fileserver\\share\\reports\\q3.xlsx", ""},
      {"C:\\Users\\bob\\Documents\\cv.pdf", ""},
      {"samples/sam.txt", ""},
      {"environment", ""},
      {"my .env file", ""},
      // One level up to an ordinary file: a relative link.
      {"../readme.txt", ""},
      {"../img/logo.png", ""},
      {"../readme.txt is not a path", ""},
      // A system directory named in prose.
      {"/etc/hosts windows", ""},
      {"/etc/hosts file on mac", ""},
      {"/etc/passwd is the file", ""},
      {"My config is in /etc/nginx/sites-available/default and the logs in /var/log/nginx/error.log.", ""},
      {"see the logs in /var/log/app/access.log", ""},
      {"my uploads/.htaccess", "sensitive file"},
      {"the file /etc/passwd is read", ""},
      {"frontend/.env.example", ""},
      {"caf\xC3\xA9/men\xC3\xBC", ""},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0", ""},
  });
}

// However deep, a path is judged by where it starts and what it ends in.
TEST(PathAnalyserTest, DeepPaths) {
  std::string deep;
  // 500 rounds of two bytes give a prefix of 1000 bytes.
  for (int i = 0; i < 500; ++i) deep += "d/";
  // Depth alone is no reason for a finding.
  EXPECT_FALSE(analysePath(deep + "index.html"));
  std::optional<Finding> f = analysePath(deep + ".git/config");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Rule, "sensitive file");
  // The value is 1011 bytes long, more than a fragment may hold, so it is cut to exactly the
  // limit.
  EXPECT_EQ(f->Fragment.size(), kMaxFragmentBytes);
  // For a sensitive file the end of the path is kept, since the name that matched stands there;
  // cutting from the front would show nothing but "d/" segments.
  EXPECT_TRUE(f->Fragment.ends_with("/.git/config")) << f->Fragment;
  f = analysePath("../../" + deep + "x");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Rule, "traversal");
  // For a climb the beginning is kept instead, because that is where the "../" steps are.
  EXPECT_TRUE(f->Fragment.starts_with("../../")) << f->Fragment;
}

TEST(PathAnalyserTest, LongValuesFinish) {
  // Each shape is about 1 MiB and aims at a step that could repeat work over the whole value:
  // empty segments, one huge run of dots, endless climbing, nested encoding, and percent signs
  // that start no valid escape.
  const std::string shapes[] = {
      std::string(1 << 20, '/'),
      std::string(1 << 20, '.'),
      [] {
        // The loop adds whole pieces until the size is reached, so the result may exceed 1 MiB by
        // a byte or two.
        std::string s;
        while (s.size() < (1 << 20)) s += "../";
        return s;
      }(),
      [] {
        // "%25%32%35" decodes to "%25" and then to "%", so this shape keeps the repeated decoding
        // busy while there are segments to resolve.
        std::string s;
        while (s.size() < (1 << 20)) s += "a/..%25%32%35/";
        return s;
      }(),
      std::string(1 << 20, '%'),
  };
  // The results are ignored. The test passes when the calls return, and work that grows with the
  // square of the length would show as a run that hardly ends.
  for (const std::string& s : shapes) {
    (void)analysePath(s);
    (void)NormalisePath(s);
  }
}

}  // namespace
}  // namespace kova
