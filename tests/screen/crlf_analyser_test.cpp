/*
 * Feeds analyseCRLF tables of texts, pairing each with the finding it should give or with nullptr
 * for none. The first two tests put a header field, a new message or markup after a line break and
 * expect the matching label. The third holds prose, addresses and notes that contain breaks,
 * colons or header-like words and must give no finding.
 */
#include "screen/crlf_analyser.h"

#include <gtest/gtest.h>

#include <string>

#include "screen/analyser_cases.h"

namespace kova {
namespace {

using Case = AnalyserCase;

void expectCases(const std::vector<Case>& cases) { expectAnalyserCases(analyseCRLF, "CRLF", cases); }

TEST(CrlfAnalyserTest, HeaderLinesAfterABreak) {
  // A lone CR or a lone LF counts as a break, as the second and third rows show. Cut to the low
  // byte, U+560D U+560A becomes 0D 0A and U+010A becomes 0A.
  expectCases({
      {"/home\r\nSet-Cookie: session=attacker", "header injection"},
      {"x\nLocation: https://evil.example/", "header injection"},
      {"x\rLocation: https://evil.example/", "header injection"},
      {"en\r\nset-cookie:a=b", "header injection"},
      {"a\r\nContent-Length: 0", "header injection"},
      {"a\r\nX-Forwarded-For: 127.0.0.1", "header injection"},
      {"a\r\nAccess-Control-Allow-Origin: *", "header injection"},
      {"a\r\nHost: internal\r\nX-Y: 1", "header injection"},
      {"me@example.com\nBcc: victim@example.org", "header injection"},
      {"a\r\nSet-Cookie : a=b", "header injection"},
      // A server that keeps the low byte of each character: U+560D U+560A.
      {"/x\xE5\x98\x8D\xE5\x98\x8ASet-Cookie: a=b", "header injection"},
      {"/x\xC4\x8A"
       "Location: /evil",
       "header injection"},  // U+010A
  });
}

TEST(CrlfAnalyserTest, SplittingTheMessage) {
  // When a text fits more than one label, one is reported: the row with Content-Length before the
  // blank line is header injection, although a status line follows.
  expectCases({
      {"x\r\n\r\n<html><script>alert(1)</script>", "response splitting"},
      {"x\n\n<script>alert(1)</script>", "response splitting"},
      {"x\r\n\r\n<!DOCTYPE html>", "response splitting"},
      {"x\r\nHTTP/1.1 200 OK", "response splitting"},
      {"x\r\nContent-Length: 0\r\n\r\nHTTP/1.1 200 OK", "header injection"},
      {"x HTTP/1.1\r\nGET /admin HTTP/1.1", "request splitting"},
      {"x\r\n\r\nPOST /transfer HTTP/1.0", "request splitting"},
  });
}

TEST(CrlfAnalyserTest, MultiLineProseIsNoFinding) {
  // A known field name is not enough for a finding: "Host: Anna" and "Server: prod-1" pass. The
  // Czech literal is split after \x8D because the next letter, e, is a hex digit and would be read
  // as part of the escape.
  expectCases({
      {"", nullptr},
      {"no break at all", nullptr},
      {"Dear team,\r\nthanks for the quick reply.\r\n\r\nBest regards,\r\nAnna", nullptr},
      {"221B Baker Street\nLondon NW1 6XE\nUnited Kingdom", nullptr},
      {"Note: bring snacks\nTime: 10:00\nPlace: hall B", nullptr},
      {"line one\n\nline two < line three", nullptr},
      {"a\r\n\r\n< not markup", nullptr},
      {"Re: your order\nQty: 2", nullptr},
      {"Meeting notes\nLocation- Berlin\nServer: prod-1\nCc: Ann and Bob", nullptr},
      {"Party\r\nHost: Anna\r\n\r\nBring snacks", nullptr},
      {"see below\r\nLink: https://example.com/docs\r\nthanks", nullptr},
      {"x\r\n Set-Cookie: a=b", nullptr},  // a folded continuation, no new field
      {"x\r\nSet-Cookie a=b", nullptr},
      {"GET /index.html HTTP/1.1", nullptr},  // no break before it
      {"price\r\n", nullptr},
      // Czech and Maltese letters whose low byte is CR or LF, in prose.
      {"Dobrý den, \xC4\x8D"
       "eká vás ...",
       nullptr},
      {"\xC4\x8Aittadella", nullptr},
      {"嘊嘍 中文", nullptr},
  });
}

}  // namespace
}  // namespace kova
