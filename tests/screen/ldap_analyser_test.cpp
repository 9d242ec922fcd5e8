/*
 * Checks that analyseLDAP tells text that closes one filter item and opens another from ordinary
 * parentheses. The first table holds values that would change a search filter, the second prose,
 * numbers, code and binary data that must pass, and the last test a very long run of candidates.
 */
#include "screen/ldap_analyser.h"

#include <gtest/gtest.h>

#include <string>

#include "screen/analyser_cases.h"

namespace kova {
namespace {

using Case = AnalyserCase;

void expectCases(const std::vector<Case>& cases) { expectAnalyserCases(analyseLDAP, "LDAP", cases); }

// What follows ")(" decides: an attribute with an operator, as in "x)(cn~=adm", or a filter
// operator, as in "admin)(&)". The truncation row needs its length of 8, seven characters and the
// zero byte, or that byte would be lost.
TEST(LdapAnalyserTest, BreakoutsOfAnItem) {
  expectCases({
      {"*)(uid=*))(|(uid=*", "filter breakout"},
      {"admin)(&)", "filter breakout"},
      {"admin)(|)", "filter breakout"},
      {"*)(&", "filter breakout"},
      {"*)(|(objectClass=*)", "filter breakout"},
      {")(objectClass=*", "filter breakout"},
      {"x)(cn~=adm", "filter breakout"},
      {"x)(uidNumber>=0", "filter breakout"},
      {"x)(1.2.840.113556.1.4.803=2", "filter breakout"},
      {"x)(cn:dn:=admin", "filter breakout"},
      {"x)(:caseExactMatch:=Admin", "filter breakout"},
      {"x)(cn;lang-en=admin", "filter breakout"},
      {"admin*)((|userpassword=*)", "filter breakout"},
      {"x)(!(uid=guest)", "filter breakout"},
      {std::string("admin))\0", 8), "filter truncation"},
      {"(|(uid=*)(cn=*))", "filter breakout"},
      {"(&(objectClass=user))", "filter"},
      {"(!(uid=guest))", "filter"},
  });
}

// "(a)(b)(c)" has the joints but no comparison, and "(x) (y=2)" has a comparison but a space in
// the joint.
TEST(LdapAnalyserTest, ParenthesesInProseAndNumbers) {
  expectCases({
      {"", nullptr},
      {"(555) 123-4567", nullptr},
      {"+1 (555) 123-4567 (mobile)", nullptr},
      {"see you soon :-)", nullptr},
      {"*", nullptr},
      {"john*", nullptr},
      {"smith (ed.) (2019)", nullptr},
      {"f(x)(y)", nullptr},
      {"[link](https://example.com)(old)", nullptr},
      {"(a)(b)(c)", nullptr},
      {"(x) (y=2)", nullptr},
      {"done :) (really)", nullptr},
      {"(!)", nullptr},
      {"(&)", nullptr},
      {"if(!(i=t.querySelector(i)))return t", nullptr},
      {std::string("\x8a\x13)\0\xff", 5), nullptr},  // binary data
  });
}

TEST(LdapAnalyserTest, ManyParenthesesStayLinear) {
  std::string v;
  for (int i = 0; i < 100000; ++i) v += ")(";
  EXPECT_FALSE(analyseLDAP(v).has_value());
  // The value ends in "(", so this completes one item, ")(uid=*", after 100000 empty pairs; the
  // scan must get that far to find it.
  v += "uid=*";
  EXPECT_TRUE(analyseLDAP(v).has_value());
}

}  // namespace
}  // namespace kova
