#include "screen/template_analyser.h"

#include <gtest/gtest.h>

#include <string>

#include "screen/analyser_cases.h"

namespace kova {
namespace {

using Case = AnalyserCase;

void expectCases(const std::vector<Case>& cases) { expectAnalyserCases(analyseTemplate, "TEMPLATE", cases); }

TEST(TemplateAnalyserTest, ExpressionsThatDoSomething) {
  expectCases({
      // Probes: a computation the page would show as its result.
      {"{{7*7}}", "computation"},
      {"{{ 7 * '7' }}", "computation"},
      {"${7*7}", "computation"},
      {"#{7*7}", "computation"},
      {"#{ 7 * 7 }", "computation"},
      {"*{7*7}", "computation"},
      {"${{7*7}}", "computation"},
      {"@(1+2)", "computation"},
      {"<%= 7*7 %>", "computation"},
      {"{{4*4}}[[5*5]]", "computation"},
      {"[[5*5]]", "computation"},
      {"{{2**10}}", "computation"},
      // Internals.
      {"{{''.__class__.__mro__[2].__subclasses__()}}", "object traversal"},
      {"{{ self._TemplateReference__context.cycler.__init__.__globals__.os }}", "object traversal"},
      {"{{request|attr(['__','class','__']|join)}}", "object traversal"},
      {"{{ request['__class__'] }}", "object traversal"},
      {"${self.template.__init__.__globals__['os'].system('id')}", "object traversal"},
      {"{{#with \"s\" as |string|}}{{#with \"constructor\"}}{{/with}}{{/with}}", "object traversal"},
      // The engine's own objects.
      {"{{config}}", "engine object"},
      {"{{ config.items() }}", "engine object"},
      {"{{ request }}", "engine object"},
      {"{{_self.env.registerUndefinedFilterCallback(\"exec\")}}", "engine object"},
      {"${self.module.cache.util.os.system(\"id\")}", "engine object"},
      {"{{ lipsum.__globals__ }}", "object traversal"},
      {"{{ ''|attr('\\x5f\\x5fclass\\x5f\\x5f') }}", "object traversal"},
      {"{{ x|attr(\"\\u005f\\u005fglobals\\u005f\\u005f\") }}", "object traversal"},
      {"{{ ()|attr('\\137\\137class\\137\\137') }}", "object traversal"},
      // Builtins and calls.
      {"${\"freemarker.template.utility.Execute\"?new()(\"id\")}", "builtin"},
      {"{{'a'.toUpperCase()}}", "call"},
      {"{{['id']|filter('system')}}", "call"},
      {"{{ ['id']|map('passthru')|join }}", "call"},
      {"{{ ''.join(['a']) }}", "call"},
      {"{{ [].pop() }}", "call"},
      {"{{ x.y('a')('b') }}", "call"},
      {"{{ os.popen('id').read() }}", "call"},
      {"{{app.request.query.filter(0,0,1024,{'options':'system'})}}", "call"},
      {"{{app.request.server.all|join(',')}}", "engine object"},
      {"{{ app.request.get('q') }}", nullptr},
      {"{{ app.user.username }}", nullptr},
      {"{{constructor.constructor('alert(1)')()}}", "engine object"},
      {"${T(java.lang.Runtime).getRuntime().exec('id')}", "call"},
      {"${pageContext.request.getSession()}", "call"},
      {"${exec(\"id\")}", "call"},
      {"#{session.setAttribute(\"a\",\"b\")}", "call"},
      {"<%= File.open('/etc/passwd').read %>", "call"},
      {"<%= `id` %>", "command"},
      {"@(System.Diagnostics.Process.Start(\"cmd.exe\"))", "call"},
      {"*{T(java.lang.Runtime).getRuntime()}", "call"},
  });
}

// A helper handed the name of a file of the system or of secrets reads it,
// whatever its name; a helper handed an asset or a page does not.
TEST(TemplateAnalyserTest, CallsHandedASensitiveFile) {
  expectCases({
      {"{{ get_user_file(\"/etc/hosts\") }}", "call"},
      {"{{ get_user_file(\"C:\\\\boot.ini\") }}", "call"},
      {"{{ read_text('../../../.env') }}", "call"},
      {"{{ url_for('static', filename='css/site.css') }}", nullptr},
      {"{{ asset('../img/logo.png') }}", nullptr},
      {"{{ t('etc/passwd is a file') }}", nullptr},
  });
}

TEST(TemplateAnalyserTest, Statements) {
  expectCases({
      {"{% for x in ().__class__.__base__.__subclasses__() %}{% endfor %}", "object traversal"},
      {"{% import os %}{{ os.popen('id').read() }}", "call"},
      {"{% debug %}", "statement"},
      {"{% if x %}{{ 7*7 }}{% endif %}", "computation"},
      {"{% for key, value in config.iteritems() %}{% endfor %}", "statement"},
      {"{% if ''.__class__ %}{% endif %}", "object traversal"},
      {"{%- set x = 1 -%}", "statement"},
      {"<#assign ex=\"freemarker.template.utility.Execute\"?new()>${ex(\"id\")}", "statement"},
      {"<#assign x = 1>", "statement"},
      {"[#assign x = 1]", "statement"},
      {"#set($x = $class.inspect(\"java.lang.Runtime\"))", "statement"},
      {"#set ($e = \"exp\")", "statement"},
      {"#foreach($i in [1..3])$i#end", "statement"},
      {"$class.inspect(\"java.lang.Runtime\").type.getRuntime()", "statement"},
      {"{php}echo `id`;{/php}", "statement"},
      {"{system('id')}", "statement"},
      {"{if system('id')}{/if}", "statement"},
      {"{$smarty.version}", "statement"},
      {"{fetch file='/etc/passwd'}", "statement"},
      {"{include file=\"/etc/passwd\"}", "statement"},
      {"{math equation=\"x*y\" x=2 y=3}", "statement"},
      {"{%print(7*7)%}", "computation"},
      {"@{ System.Diagnostics.Process.Start(\"cmd.exe\"); }", "call"},
      {"<%@ page import=\"java.io.*\" %>", "statement"},
      {"<%! String s; %>", "statement"},
      {"<% import os %>", "statement"},
      {"@System.IO.File.ReadAllText(\"/etc/passwd\")", "call"},
      {"{Smarty_Internal_Write_File::writeFile($SCRIPT_NAME,\"x\",self::clearConfig())}", "statement"},
  });
}

TEST(TemplateAnalyserTest, PlainNamesAndOtherBraces) {
  expectCases({
      {"", nullptr},
      {"Hello {{ name }}, you have {{count}} new messages", nullptr},
      {"The template uses {{ user.name }} and {% if cart %}...{% endif %} blocks (Jinja2).", nullptr},
      {"{% for item in cart.items %}{{ item.title }}{% endfor %}", nullptr},
      {"{{ user.first_name|title }}", nullptr},
      {"{{#each items}}{{this}}{{/each}}", nullptr},
      {"{{> header}}", nullptr},
      {"{{! a comment }}", nullptr},
      {"{{{ raw_html }}}", nullptr},
      {"Price: ${price}", nullptr},
      {"${user.name} wrote:", nullptr},
      {"`Total: ${a + b}`", nullptr},
      {"`${items.length} items`", nullptr},
      {"`v${(ver + BigInt(1)).toString()}`", nullptr},
      {"`0b${'1'.repeat(n)}${' '.repeat(pad)}`", nullptr},
      // JavaScript template literals, Ruby interpolation and ERB in a post.
      {"`request to ${request.url} failed: ${err.message}`", nullptr},
      {"`Basic ${Buffer.from(auth).toString('base64')}`", nullptr},
      {"`${rules.join('\\n')}\\n`", nullptr},
      {"`${cond ? `a` : `b`}`", nullptr},
      {"\"Hello #{user.name.capitalize()}\"", nullptr},
      {"<%= link_to(post.title, post_path(post)) %>", nullptr},
      {"@(Model.Title.ToUpper())", nullptr},
      {"@functools.lru_cache(maxsize=32)", nullptr},
      {"@attr.s(auto_attribs=True)", nullptr},
      {"`${require('child_process').execSync('id')}`", "call"},
      {"#{`id`}", "command"},
      {"<%= system('id') %>", "call"},
      {"<%= system 'id' %>", "call"},
      {"#{exec \"id\"}", "call"},
      {"<%= link_to 'Home', root_path %>", nullptr},
      {"echo ${HOME}/bin ${PATH:-/usr/bin}", nullptr},
      {"{\"user\": {\"id\": 1, \"tags\": [\"a\", \"b\"]}}", nullptr},
      {"{ user(id: 4) { id name friends { name } } }", nullptr},
      {"query { viewer { login } }", nullptr},
      {"body{margin:0} *{box-sizing:border-box} a:hover{color:red}", nullptr},
      {"*{color: rgb(1,2,3)}", nullptr},
      {"/users/{id}/posts/{postId}", nullptr},
      {"https://api.example.com/v1/{resource}?q={query}", nullptr},
      {"#{name}", nullptr},
      {"Ruby: \"Hello #{user.name}\"", nullptr},
      {"see [[Main Page]] and [[Help:Contents|help]]", nullptr},
      {"mail me @ work (today)", nullptr},
      {"write to ann@example.com (home) or bob@example.org", nullptr},
      {"@media screen and (max-width: 600px)", nullptr},
      // Functions templates are written with.
      {"{{ name|replace('_', ' ') }}", nullptr},
      {"{{ __('Save changes') }}", nullptr},
      {"{{ route('profile.edit', $user) }}", nullptr},
      {"{{ url_for('static', filename='style.css') }}", nullptr},
      {"{{ asset('css/app.css') }}", nullptr},
      {"{{ formatDate(post.created_at) }}", nullptr},
      {"{{ items|map(attribute='name')|join(', ') }}", nullptr},
      {"'\\x41\\x42' and 'a_b'", nullptr},
      {"<% if user %>hi<% end %>", nullptr},
      {"{% raw", nullptr},
      {"100% {sure}", nullptr},
      {"f(x) { return x*2; }", nullptr},
      {"try{ doThing() }catch(e){}", nullptr},
      {"#settings (open)", nullptr},
      {"{include} the {fetch} step", nullptr},
      {".@{prefix}-button { color: red; }", nullptr},
      {"{{ }}", nullptr},
      {"{{2024-01-01}}", "computation"},
  });
}

TEST(TemplateAnalyserTest, UnclosedOpenersStayLinear) {
  std::string v;
  for (int i = 0; i < 50000; ++i) v += "{{${#{<%@([[{%";
  EXPECT_FALSE(analyseTemplate(v).has_value());
  v += "7*7}}";
  EXPECT_TRUE(analyseTemplate(v).has_value());
}

}  // namespace
}  // namespace kova
