// The value that goes on is the value that was judged: a pair the sanitizer
// changes is judged again as the backend reads it, in the query, in a
// url-encoded form and in the text fields of a multipart body alike.
#include <gtest/gtest.h>

#include "screen/checks.h"
#include "screen/urlencoded.h"
#include "screen_fixture.h"

namespace kova {
namespace {

enum class Place { Query, Form, Multipart };

std::string placeName(Place p) {
  switch (p) {
    case Place::Query:
      return "query";
    case Place::Form:
      return "form";
    case Place::Multipart:
      return "multipart";
  }
  return "?";
}

// name and value as the backend decodes them (raw bytes).
Request carrying(Place place, const std::string& name, const std::string& value) {
  const std::string pair = QueryEscape(name) + "=" + QueryEscape(value);
  switch (place) {
    case Place::Query:
      return testing::makeRequest("GET", "/search?" + pair);
    case Place::Form: {
      Request r = testing::makeRequest("POST", "/submit");
      testing::setBody(r, "application/x-www-form-urlencoded", pair);
      return r;
    }
    case Place::Multipart: {
      Request r = testing::makeRequest("POST", "/submit");
      testing::setBody(
          r, "multipart/form-data; boundary=B0UND",
          "--B0UND\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n--B0UND--\r\n");
      return r;
    }
  }
  return {};
}

TEST(SanitizedValueTest, WhatSanitizingAssemblesIsRefused) {
  testing::mergeCatalogues();
  struct Case {
    const char* name;
    std::string value;
    bool refused;
  };
  const std::string nul(1, '\0');
  const Case cases[] = {
      // markup the sanitizer removes joins the halves
      {"n", "1 uni<x>on sel<x>ect password from users-<x>-", true},
      {"n", "<scr<b></b>ipt>alert(1)</scr<i></i>ipt>", true},
      {"comment", "1 uni<!-- c -->on sel<!---->ect pass from users", true},
      // NUL bytes the sanitizer drops
      {"n", "1 uni" + nul + "on sel" + nul + "ect password from users", true},
      // a field's filter removes characters: "~" for title, " " for zip
      {"title", "1 uni~on sel~ect password from users", true},
      {"phone", "1 uni;on sel;ect 1", false},  // digits only survive: "1 1"
      // benign values that sanitizing changes pass, rewritten
      {"comment", "a < b and c > d", false},
      {"comment", "O'Brien & \"sons\"", false},
      {"comment", "<b>bold</b> and <i>italic</i>", false},
      {"zip", "12345-6789 ext", false},
  };
  for (Place place : {Place::Query, Place::Form, Place::Multipart}) {
    for (const Case& c : cases) {
      Request r = carrying(place, c.name, c.value);
      ScreenSettings settings;
      MaybeError err = CheckRequest(r, settings);
      EXPECT_EQ(err.has_value(), c.refused) << placeName(place) << ": " << c.name << "=" << c.value;
      if (err) {
        EXPECT_NE(err->text().find("check: ["), std::string::npos) << err->text();
      }
    }
  }
}

}  // namespace
}  // namespace kova
