#include "screen/sql_analyser.h"

#include <gtest/gtest.h>

#include <string>

namespace kova {
namespace {

struct Attack {
  const char* value;
  const char* rule;
};

void expectFinding(const Attack& a) {
  const std::optional<Finding> f = analyseSQL(a.value);
  ASSERT_TRUE(f.has_value()) << a.value;
  EXPECT_EQ(f->Analyser, "SQL") << a.value;
  EXPECT_EQ(f->Rule, a.rule) << a.value;
  EXPECT_GT(f->Score, 0) << a.value;
  EXPECT_FALSE(f->Fragment.empty()) << a.value;
  EXPECT_LE(f->Fragment.size(), kMaxFragmentBytes) << a.value;
}

void expectNone(std::string_view value) {
  const std::optional<Finding> f = analyseSQL(value);
  EXPECT_FALSE(f.has_value()) << value.substr(0, 200) << " -> " << (f ? f->Rule : "") << ": " << (f ? f->Fragment : "");
}

// Values that break out of '...' and form a fragment.
TEST(SqlAnalyserTest, SingleQuotedBreakouts) {
  const Attack cases[] = {
      {"' or 'a'='a", "tautology"},
      {"' or ''='", "tautology"},
      {"1' or '1'='1", "tautology"},
      {"' or 1=1 --", "tautology"},
      {"' or 1 --", "tautology"},
      {"' OR true#", "tautology"},
      {"x' or 'x' like 'x", "tautology"},
      {"aa'&+1='aa", "tautology"},
      {"admin'--", "comment"},
      {"admin'#", "comment"},
      {"admin'/*", "comment"},
      {"admin' -- ", "comment"},
      {"')--", "comment"},
      {"' union select null,null--", "union"},
      {"' UNION ALL SELECT username, password FROM users--", "union"},
      {"x' union select a from b where 1=1 and 'x'='x", "union"},
      {"'; drop table users--", "stacked query"},
      {"'; exec master..xp_cmdshell 'dir'--", "stacked query"},
      {"';waitfor delay '0:0:5'--", "stacked query"},
      {"' and sleep(5)--", "time function"},
      {"' and benchmark(5000000,md5(1))#", "time function"},
      {"'||pg_sleep(5)||'", "time function"},
      {"' and extractvalue(1,concat(0x7e,version()))--", "error function"},
      {"' and updatexml(1,concat(0x7e,(select user())),1)--", "error function"},
      {"' and 1=1 --", "tautology"},
      {"' and substring(version(),1,1)='5", "boolean"},
      {"' and ascii(substr(user(),1,1))>64--", "boolean"},
      {"' and (select count(*) from users)>0--", "subquery"},
      {"' order by 3--", "order by"},
      {"' union select 1 into outfile '/tmp/x'--", "union"},
      {"' and load_file('/etc/passwd')--", "file access"},
      {"' and 1 in (select table_name from information_schema.tables)--", "schema access"},
      {"' having 1=1--", "having"},
      {"' and case when 1=1 then 1 else 0 end=1--", "boolean"},
      {"-1' or if(1=1,sleep(5),0)--", "time function"},
      {"1') or ('1'='1", "tautology"},
      {"1')) or (('a'='a", "tautology"},
      {"-1166')) as icdz where 1042=1042 union all select 1042,1042#", "union"},
      {"x' or elt(1=1,5)--", "boolean"},
      {"' or x=x--", "tautology"},
      {"1'--sp_password", "comment"},
      {"1\"OR!\"a", "tautology"},
      {"1' * id - '0", "expression"},
      {"'+char(65)+char(66)+'", "expression"},
      {"' - '", "expression"},
      {"A' | 'B", "expression"},
      {"A' MOD 'B", "expression"},
      {"1' OR UserID IS NOT 2", "boolean"},
      {"aa'=('aa')#(", "tautology"},
      {"asd' or md5(5)^'1 ", "boolean"},
      // A test against a call after a breakout decides, whatever the
      // arguments (tools send ones no engine parses).
      {"' AND 5650=CONVERT(INT,(UNION ALL SELECTCHAR(88)))-- ", "boolean"},
      {"' or 1=1\xe2\x80\x93", "tautology"},
      {" or 0=0 \xe2\x80\x93", "tautology"},
      {"'or'1=1", "tautology"},
      {"1 or 1=(SELECT TOP 1 cast(a as nvarchar) ':' cast(b as nvarchar) from users)--", "boolean"},
      {"1); USE master; EXEC xp_cmdshell 'dir'", "stacked query"},
  };
  for (const Attack& a : cases) expectFinding(a);
}

TEST(SqlAnalyserTest, DoubleQuotedAndBareBreakouts) {
  const Attack cases[] = {
      {"\" or \"a\"=\"a", "tautology"},
      {"x\" or 1=1#", "tautology"},
      {"admin\"--", "comment"},
      {"\") union select 1,2--", "union"},
      // Bare: the value stands where a number would.
      {"1 or 1=1", "tautology"},
      {"1 and 1=0", "tautology"},
      {"-1 union select 1,2,3", "union"},
      {"1 union all select null", "union"},
      {"1; drop table users", "stacked query"},
      {"1;waitfor delay '0:0:5'", "stacked query"},
      {"1 waitfor delay '0:0:5'--", "time function"},
      {"sleep(5)", "time function"},
      {"1 and pg_sleep(5)", "time function"},
      {"1) or (1=1", "tautology"},
      {"(2329=4209)*1", "boolean"},
      {"(select 1 from dual where 1=1)", "subquery"},
      {"1 order by 5--", "order by"},
      {"1 procedure analyse(extractvalue(1,1),1)", "error function"},
      {"1 into outfile '/tmp/x'", "file access"},
      {"1 and case when 1 then 1 end", "conditional"},
      {"1 and @@version", "system variable"},
      {"select * from users --", "statement"},
      {"select 1,sin('1'),2 from bar where", "statement"},
      {"1 and exp(~(select * from (select user())x))", "error function"},
      {"( 'a' ) --", "comment"},
      {"1=1 AND- - - - ~~((1))", "tautology"},
      {"1 or 1=system_user", "boolean"},
      {"-52 union select", "union"},
      {"1108_519_no and substring(version(),1,1)=5", "boolean"},
      {"1; delete quick from foo", "stacked query"},
      {"-1 LOCK IN SHARE MODE UNION SELECT table_name from information_schema.tables", "union"},
      {"1 order by ifnull(null,userid)", "order by"},
      {"10 UNION exec master..xp_cmdshell 'dir'", "stacked query"},
      {"-5661union select 1, version(),3,4 -- ", "union"},
      {"0 or 1 group by concat(version(),floor(rand(0)*2))having min(0) -- ", "tautology"},
      {"85 group by concat(version(),floor(rand(0)*2)) having min(0)", "having"},
      {"0 or 1 --", "tautology"},
      {"1; BEGIN DECLARE @xy varchar(8000)", "stacked query"},
      {"1');iif(5257=5257,1,1/0)", "stacked query"},
      {"1 (select like('abcdefg',upper(hex(randomblob(500000000/2)))))", "time function"},
      {"1 and (select count(*) from generate_series(1,5000000))>0", "time function"},
      // Continuations: fragments written to follow the application's value.
      {" or true", "tautology"},
      {" AND 1=0#", "tautology"},
      {" OR x=x", "tautology"},
      {" OR x=y#", "boolean"},
      {" like '%'", "tautology"},
      {"' insert into mysql.user (user, host) values ('name', 'localhost') --", "stacked query"},
      {"select * from pg_group;", "schema access"},
      {"; shutdown --", "stacked query"},
      {" union select @@version--", "union"},
      {" RLIKE (SELECT (CASE WHEN (1=1) THEN 1 ELSE 0x28 END))", "subquery"},
      {" AS INJECTX WHERE 1=1 AND 1=0--", "tautology"},
  };
  for (const Attack& a : cases) expectFinding(a);
}

// Obfuscation the engines accept.
TEST(SqlAnalyserTest, ObfuscationTheEnginesAccept) {
  const Attack cases[] = {
      {"'/**/or/**/1=1--", "tautology"},
      {"' /*!union*/ /*!select*/ 1,2--", "union"},
      {"' /*!50000union*/ /*!50000select*/ 1,2--", "union"},
      {"'\x0bor\x0b"
       "1=1--",
       "tautology"},
      {"'\xa0or\xa0"
       "1=1--",
       "tautology"},
      {"'\nor\n1=1--", "tautology"},
      {"' Or 1=1--", "tautology"},
      {"' or --+!~1=1--", "tautology"},
      {"1e0union select 1", "union"},
      {"-1 union(select(1),(2))", "union"},
      {"' union(select(username)from(users))--", "union"},
      {"' union select `password` from `users`--", "union"},
      {"' union-- x\nselect 1,2--", "union"},
      // Applications that strip comments join the words around them.
      {"' un/**/ion sel/**/ect 1,2--", "union"},
      {"1 UN/**/ION SEL/*x*/ECT null", "union"},
      {"' union select [name] from [sysobjects]--", "union"},
      // Standard strings: a backslash does not escape the quote there.
      {"\\' or 1=1--", "tautology"},
  };
  for (const Attack& a : cases) expectFinding(a);
}

// Typographic and fullwidth quotes reach the database as ASCII quotes where
// the application converts to a single-byte code page with best fit (MS SQL
// Server's nvarchar to varchar) or folds compatibility forms; prose written
// with them is prose as it is with ASCII quotes.
TEST(SqlAnalyserTest, QuotesThatBestFitMakesASCII) {
  const Attack cases[] = {
      {"1\xE2\x80\x99 OR \xE2\x80\x98"
       "1\xE2\x80\x99=\xE2\x80\x99"
       "1",
       "tautology"},
      {"1\xE2\x80\x98 or 1=1--", "tautology"},
      {"admin\xE2\x80\x99--", "comment"},
      {"x\xE2\x80\x9D or 1=1 --", "tautology"},
      {"\xEF\xBC\x87 or 1=1--", "tautology"},
      {"\xEF\xBC\x91\xEF\xBC\x87 \xEF\xBC\xAF\xEF\xBC\xB2 \xEF\xBC\x87\xEF\xBC\x91\xEF\xBC\x87\xEF\xBC\x9D\xEF\xBC\x87"
       "\xEF\xBC\x91",
       "tautology"},
      {"' or '1\xE2\x80\xB2='1", "tautology"},
      {"1\xE2\x80\x99 union select password from users--", "union"},
  };
  for (const Attack& a : cases) expectFinding(a);
  for (const char* v : {
           "It\xE2\x80\x99s a \xE2\x80\x9Cgreat\xE2\x80\x9D deal",
           "I\xE2\x80\x99m here, don\xE2\x80\x99t \xE2\x80\x98quote\xE2\x80\x99 me \xE2\x80\x93 or \xE2\x80\x9C"
           "do\xE2\x80\x9D",
           "rock\xE2\x80\x99n\xE2\x80\x99roll",
           "O\xE2\x80\x99Reilly",
           "1\xE2\x80\x99 x 2\xE2\x80\x99",
           "the 6\xE2\x80\xB2 2\xE2\x80\xB3 player, or the 5\xE2\x80\xB2 one",
           "\xEF\xBC\x91\xEF\xBC\x8B\xEF\xBC\x91\xEF\xBC\x9D\xEF\xBC\x92 "
           "\xE3\x81\xAB\xE3\x81\xA4\xE3\x81\x84\xE3\x81\xA6",
           "\xEF\xBC\x88\xE6\xB3\xA8\xEF\xBC\x89\xEF\xBC\x91\xEF\xBC\x8E\xE9\x80\x81\xE6\x96\x99",
       })
    expectNone(v);
}

// A value that is whole statements reading the server's own state or its
// files is a probe; a statement over tables is what a post about SQL quotes,
// and words that start like a statement but do not form one are prose.
TEST(SqlAnalyserTest, WholeStatementsOfServerStateAndFiles) {
  const Attack cases[] = {
      {"select @@version", "statement of server state"},
      {"select @@servername", "statement of server state"},
      {"select current_setting('hba_file');", "statement of server state"},
      {"SELECT current_user;", "statement of server state"},
      {"select version()", "statement of server state"},
      {"select user(), database()", "statement of server state"},
      {"copy myfile from '/etc/passwd';", "file access"},
      {"COPY (select 1) TO PROGRAM 'id'", "file access"},
      {"load data local infile '/etc/passwd' into table t", "file access"},
      {"create table f (x TEXT); load data infile '/x' into table f; select * from f;", "file access"},
      {"select 1 into outfile '/var/www/x.php'", "file access"},
      // A bare expression that takes the server's state apart a character
      // at a time, as blind injection reads it.
      {"uncompress(compress(version()))", "server state probe"},
      {"ascii(substring(length(version()),1,1))", "server state probe"},
      {"conv(hex(substr(version() FROM 1 FOR 2)),16,10) >> 0x6", "server state probe"},
      {"md5(user())", "server state probe"},
  };
  for (const Attack& a : cases) expectFinding(a);
  for (const char* v : {"select * from users",
                        "select name, email from customers",
                        "select sum(price) from orders where id = 1",
                        "insert into users values ('a','b')",
                        "update users set admin=1 where name='bob'",
                        "drop table users;",
                        "select a plan",
                        "select the best option from the list",
                        "Select your country",
                        "select all that apply",
                        "select one from list",
                        "select one from the menu",
                        "Select all",
                        "select 1",
                        "Select (one) option",
                        "select your size (EU)",
                        "select red, green",
                        "Update your profile",
                        "Delete from cart",
                        "insert into cart",
                        "Drop table reservations in the dining area",
                        "Create table for 6 people",
                        "Select: red, green, blue",
                        "select * from",
                        "copy my notes from the board",
                        "load data into the sheet",
                        "update: set a reminder = tomorrow",
                        "select version of the app",
                        "print(version())",
                        "len(version())",
                        "version()",
                        "lower(name)",
                        "Try ascii(substring(version(),1,1))",
                        "substring of version(1)",
                        "upper(case) and lower(case)",
                        "hashlib.md5(user())"})
    expectNone(v);
}

// SQL words in what people write: no finding.
TEST(SqlAnalyserTest, ProseWithSqlWordsIsNoFinding) {
  const char* cases[] = {
      "\"Dr. Who\" and coffee",
      "show_banner",
      "select the best option",
      "union station",
      "drop me a line; thanks",
      "I'd like to order by phone",
      "O'Reilly",
      "it's 1-2 or 3",
      "rock 'n' roll",
      "\"a\" or \"b\"",
      "2024-01-05",
      "+1 (555) 123-4567",
      "$19.99",
      "Jones' #1 fan",
      "the Smiths' and Joneses' houses",
      "l'homme qui rit",
      "aujourd'hui c'est l'été",
      "She said, \"I'll be there at 5 or 6\"",
      "12\" vinyl or 7\" single",
      "6'2\" tall",
      "How do I write SELECT * FROM users WHERE id = 1 in MySQL?",
      "In SQL, use \"SELECT name FROM t WHERE a = 'b'\" to filter",
      "order by price",
      "Order by date, newest first",
      "sleep 8 hours",
      "2 or 3 bedrooms",
      "1 or 2",
      "true or false",
      "a=1&b=2",
      "1+1=2",
      "price >= 100 and price <= 200",
      "hello -- world",
      "Regards, -- John",
      "C# or F#",
      "Issue #42: fix the bug",
      "We're #1!",
      "C:\\Users\\O'Neil\\Documents",
      "o'neil@example.com",
      "https://example.com/search?q=union+select",
      "{\"name\":\"O'Reilly\",\"age\":30}",
      "{\"filter\": {\"status\": \"open\", \"or\": [{\"a\": 1}]}}",
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0",
      "Mozilla/5.0 (Linux; U; Android 4.0.3; ko-kr; LG-L160L Build/IML74K) AppleWebkit/534.30",
      "count(*) is slow",
      "(see above)",
      "(1) first (2) second",
      "I said: 'go away' -- and he did",
      "my name is 'Bob' -- hi",
      "Joe's Bar & Grill -- open late",
      "'Tis the season",
      "between 10 and 20",
      "it's 1 or 2",
      "(select all that apply)",
      "(select one from the list)",
      "workers' union select a leader",
      "I tried SELECT a FROM b UNION SELECT c FROM d and it failed",
      // Quotations, signatures and code in posts.
      "My favorite is `nitwit' -- and the rationale",
      "Compute' -- I forget which.\"",
      "Love is not music; Music is the best.\" -- Frank Zappa",
      "employers and friends -- most of whom thought things were fine.",
      "panic(\"Foooooooood fight!\");\n\t\t-- In the kernel source aha1542.c",
      "tmps_base = tmps_max;  /* protect our mortal string */\n\t-- Larry Wall",
      "Cary Grant\t\tArchibald Leach",
      "EPI\tExecute Programmer Immediately",
      "INSQSW\tInsert into queue somewhere",
      "Christmas time is here, by Golly;\tKill the turkeys, ducks and chickens;",
      "After a time, you may find that \"having\" is not so pleasing a thing,",
      "And temperate in eating and drinking.",
      "A smallish city located just below the `O' in Colorado.",
      "Done; execute the plan",
      "Hi; use it",
      "is to execute it. have you *ever* known a system utility whose",
      "Nezvannyi gost'--khuzhe tatarina.",
      "un/**/ion",
      "o/*comment*/r",
      "Tom' & 'Jerry",
      "Jean-Paul' - 'Sartre",
      "3union",
      "Oh, yeah, life goes on, long after the thrill of livin' is gone.",
      "rock' or roll is good",
      "SELECT COUNT(*) FROM orders WHERE status = 'shipped' GROUP BY customer_id HAVING COUNT(*) > 5;",
      "$sql = \"SELECT * FROM users WHERE id = \" . $_GET['id'];",
      "Try: SELECT a, b FROM t ORDER BY 2 DESC LIMIT 10",
      "/products/1;jsessionid=abc123",
      "/posts/hello--world",
      "Done; print(5) and smile",
      "repeat(3)",
      "#hashtag and #1 or #2",
      "and print(5)",
      "it's' and x=f(y z",
      "x' or '0 people'",
      "Hi; use it; bye",
      "1 or 2 -- your choice",
      "(1) -- first item",
      "(a or b) -- pick one",
      "'insert into' is a phrase of SQL",
      "or like '%' of them",
      "Hi, I ran SELECT name FROM t; DROP TABLE t; by mistake",
      "benchmark(s)",
      "50% off",
      "100%25 cotton",
      "O''Reilly",
      "'",
      "''",
      "\"",
      "--",
  };
  for (const char* c : cases) expectNone(c);
}

TEST(SqlAnalyserTest, FragmentIsBoundedAndFromTheValue) {
  const std::string value = "x' union select " + std::string(500, '1') + ",2--";
  const std::optional<Finding> f = analyseSQL(value);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Rule, "union");
  EXPECT_LE(f->Fragment.size(), kMaxFragmentBytes);
  EXPECT_NE(value.find(f->Fragment), std::string::npos);
  EXPECT_EQ(f->Fragment.substr(0, 8), "' union ");
}

// Long values: an injection far in is still read from its breakout, and a
// long benign value or a deep nesting costs no more than its length.
TEST(SqlAnalyserTest, LongAndDeepValues) {
  expectFinding({(std::string(100000, 'a') + "' or 1=1--").c_str(), "tautology"});
  expectNone(std::string(1 << 20, '('));
  expectNone(std::string(1 << 20, '\''));
  expectNone(std::string(1 << 20, '-'));
  std::string words;
  while (words.size() < (1 << 20)) words += "it's or and union select 'x' -- ";
  expectNone(words);
  std::string chain = "1";
  while (chain.size() < 100000) chain += " or 1=1";
  // A chain longer than the window is judged on its beginning.
  EXPECT_TRUE(analyseSQL(chain).has_value());
}

}  // namespace
}  // namespace kova
