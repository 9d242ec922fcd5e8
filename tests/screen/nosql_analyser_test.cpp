/*
 * Feeds analyseNoSQL with operator objects, broken-out script strings and prototype access, and
 * with harmless text of the same look. Each table pairs a value with the rule name expected for
 * it, and a null rule marks a value that must give no finding. The benign rows beside the hits
 * show how far a pattern may reach, so a change to a rule should be checked against both.
 */
#include "screen/nosql_analyser.h"

#include <gtest/gtest.h>

#include <string>

#include "screen/analyser_cases.h"

namespace kova {
namespace {

using Case = AnalyserCase;

// Fixes the analyser and the name "NOSQL" that its findings carry, so the tables below hold just
// value and rule.
void expectCases(const std::vector<Case>& cases) { expectAnalyserCases(analyseNoSQL, "NOSQL", cases); }

TEST(NoSqlAnalyserTest, OperatorsInNamesAndObjects) {
  // Two rules are told apart: "operator in name" is for a bracketed or bare operator such as
  // user[$ne], as form fields carry it, and "operator" for one used as a key before a colon,
  // quoted or not, even in a fragment like "', $or: [ {}, { 'a':'a".
  expectCases({
      {"user[$ne]", "operator in name"},
      {"password[$regex]", "operator in name"},
      {"login[$gt]", "operator in name"},
      {"a[b][$exists]", "operator in name"},
      {"$where", "operator in name"},
      {"$ne", "operator in name"},
      {"{\"$ne\": null}", "operator"},
      {"{\"$gt\": \"\"}", "operator"},
      {"{$gt: ''}", "operator"},
      {"{ $ne: 1 }", "operator"},
      {"{'$where': 'sleep(100)'}", "operator"},
      {"$where: '1 == 1'", "operator"},
      {"true, $where: '1 == 1'", "operator"},
      {"', $or: [ {}, { 'a':'a", "operator"},
      {"' } ], $comment:'x'", "operator"},
      {"{\"username\": {\"$regex\": \"^adm\"}}", "operator"},
      {"{\"$expr\": {\"$function\": {\"body\": \"x\"}}}", "operator"},
      {"{$exists: true}", "operator"},
      {"{$where: function() { return true; }}", "operator"},
      {"{$in: [1, 2]}", "operator"},
  });
}

TEST(NoSqlAnalyserTest, WhereStringBreakouts) {
  // Most rows close a quoted string first and then add script. The tautology rows compare a
  // constant with itself, as in 1==1; "a || b == c" in the last test compares two different names
  // and passes.
  expectCases({
      {"'; return true; var x='", "where injection"},
      {"\";return(true);var xyz='a", "where injection"},
      {"' && this.password.match(/.*/)//", "where injection"},
      {"' || this.role == 'admin", "where injection"},
      {"';sleep(5000);", "where injection"},
      {"';it=new Date();do{pt=new Date();}while(pt-it<5000);", "where injection"},
      {"';return 'a'=='a' && ''=='", "where injection"},
      {"'; var d = db.getCollection('users'); '", "where injection"},
      {"|| 1==1", "tautology"},
      {"' || '1'=='1", "tautology"},
      {"0 || true===true", "tautology"},
      {"db.getCollection('users').find()", "shell call"},
      {"db.users.find({})", "shell call"},
      {"db.dropDatabase()", "shell call"},
  });
}

TEST(NoSqlAnalyserTest, JavaScriptObjectsAndProcess) {
  // Here __proto__ counts as a whole name or key, so "my__proto__name" passes. Code that merely
  // mentions it, as in a comparison or a list of forbidden keys, passes too, while
  // obj['__proto__']['polluted'] reaches through it and is reported.
  expectCases({
      {"a[__proto__][isAdmin]", "prototype pollution"},
      {"__proto__", "prototype pollution"},
      {"{\"__proto__\": {\"isAdmin\": true}}", "prototype pollution"},
      {"__proto__.polluted", "prototype pollution"},
      {"constructor[prototype][isAdmin]", "prototype pollution"},
      {"x.constructor.prototype.isAdmin", "prototype pollution"},
      {"a[constructor][prototype]=1", "prototype pollution"},
      {"this.constructor.constructor('return process')()", "javascript injection"},
      {"require('child_process').exec('id')", "javascript injection"},
      {"process.mainModule.require('fs')", "javascript injection"},
      {"my__proto__name", nullptr},
      {"if (key === '__proto__') { continue; }", nullptr},
      {"const FORBIDDEN = new Set(['__proto__', 'constructor', 'prototype'])", nullptr},
      {"var proto = (isFunction(constructor) && constructor.prototype) || ObjProto;", nullptr},
      {"obj['__proto__']['polluted']", "prototype pollution"},
      {"the constructor of the prototype", nullptr},
      {"Foo.prototype.bar = function() {}", nullptr},
      {"const fs = require('fs');", nullptr},
      {"my_child_process_count", nullptr},
  });
}

TEST(NoSqlAnalyserTest, DollarsInPricesProseAndShell) {
  // A dollar sign alone proves nothing. "$nee" merely begins like $ne, "$where" within a sentence
  // is prose, and "$set" as a key in an analytics event is accepted although it has the form of an
  // operator.
  expectCases({
      {"", nullptr},
      {"$5", nullptr},
      {"$nee", nullptr},
      {"$", nullptr},
      {"US$ 20", nullptr},
      {"costs $in cash", nullptr},
      {"echo $HOME", nullptr},
      {"${ne}", nullptr},
      {"the $where operator runs JavaScript", nullptr},
      {"price: $20, total: $40", nullptr},
      {"{\"price\": \"$20\"}", nullptr},
      {"{\"currency\": \"$\", \"amount\": 5}", nullptr},
      {"items[0][name]", nullptr},
      {"He said 'no'; return the item tomorrow", nullptr},
      {"it's done; while you wait", nullptr},
      {"Tom & Jerry || Bugs", nullptr},
      {"a || b == c", nullptr},
      {"mydb.users.find", nullptr},
      {"rock 'n' roll; let it be", nullptr},
      // GraphQL variables and OData query options are no operators.
      {"query Search($text: String!, $type: Kind, $size: Int, $in: [ID!]) { search(text: $text) { id } }", nullptr},
      {"mutation($set: Boolean = false) { x }", nullptr},
      {"$search", nullptr},
      // Analytics beacons.
      {"{\"event\":\"$pageview\",\"properties\":{\"$current_url\":\"https://example.com/\",\"$os\":\"Mac OS X\","
       "\"$set\":{\"$browser\":\"Chrome\"},\"$set_once\":{\"$initial_referrer\":\"$direct\"}}}",
       nullptr},
      {"$set", nullptr},
      {"$filter", nullptr},
      {"const mac = this.platform === 'darwin' || this.platform === 'win32';", nullptr},
      {"t.resolve(root === '/' && this.opts.root !== undefined)", nullptr},
      {"'it''s' && this.x == 1", nullptr},
  });
}

}  // namespace
}  // namespace kova
