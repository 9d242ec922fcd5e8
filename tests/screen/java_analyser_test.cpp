/*
 * Runs analyseJava over tables of values, each paired with the finding it must give, or nullptr
 * where it must give none. The tables work as a set: hostile forms of serialized objects,
 * expression languages and class names come first, then harmless text that looks much like them.
 * Loosening a pattern to catch one more hostile row tends to break a harmless row, so a change has
 * to satisfy both sides.
 */
#include "screen/java_analyser.h"

#include <gtest/gtest.h>

#include <string>

#include "screen/analyser_cases.h"

namespace kova {
namespace {

using Case = AnalyserCase;

// Binds the shared table runner to this analyser and its scope name. The unnamed namespace lets
// other analyser tests define a function of the same name without clashing at link time.
void expectCases(const std::vector<Case>& cases) { expectAnalyserCases(analyseJava, "JAVA", cases); }

// The raw stream holds zero bytes, so it is built with an explicit length; as a plain C string it
// would end at the first of them. The same stream header is also expected as base64 and as hex in
// either letter case. What stands before it matters: after "data=" the token counts, but after a
// letter "x" it is the middle of another token, and "0xaced0005" is not accepted either.
TEST(JavaAnalyserTest, SerialisedObjects) {
  expectCases({
      {std::string("\xac\xed\x00\x05sr\x00\x11java.util.HashMap", 24), "serialized object"},
      {"rO0ABXNyABFqYXZhLnV0aWwuSGFzaE1hcA==", "serialized object"},
      {"data=rO0ABXQAA2Zvbw", "serialized object"},
      {"aced00057372", "serialized object"},
      {"ACED0005737200", "serialized object"},
      {"xrO0ABXNy", nullptr},  // inside another base64 token
      {"0xaced0005", nullptr},
  });
}

// The expected text pins which finding wins when several could apply. T(java.lang.Runtime) is a
// "sensitive class", while the same syntax around org.example.Util is only a "type reference";
// likewise a %{#context[...]} that names a listed class is not reported as "ognl".
TEST(JavaAnalyserTest, ExpressionLanguages) {
  expectCases({
      // OGNL (Struts).
      {"%{(#_memberAccess['allowStaticMethodAccess']=true)}", "ognl"},
      {"(#context['xwork.MethodAccessor.denyMethodExecution']=false)", "ognl"},
      {"%{#context['com.opensymphony.xwork2.dispatcher.HttpServletResponse']}", "sensitive class"},
      {"%{@java.lang.Runtime@getRuntime().exec('id')}", "sensitive class"},
      {"${@org.apache.commons.io.IOUtils@toString(x)}", "ognl"},
      {"(#cmd='id').(#p=new ProcessBuilder(#cmd))", "ognl"},
      {"%{#a=1}", "ognl"},
      {"redirect:%{3*4}", "ognl"},
      {"(\\u0023_memberAccess['allowStaticMethodAccess']\\u003dtrue)", "ognl"},
      {"\\u0023context[\\u0027xwork.MethodAccessor.denyMethodExecution\\u0027]\\u003dfalse", "ognl"},
      {"T\\uu0028java.lang.Runtime)", "sensitive class"},
      {"#request.get('x')", "ognl"},
      // Spring EL and JSP EL.
      {"T(java.lang.Runtime).getRuntime().exec('id')", "sensitive class"},
      {"${T(org.example.Util).run()}", "type reference"},
      {"T (java.lang.Math).random()", "type reference"},
      {"#{''.getClass().forName('x')}", "reflection"},
      {"${''.getClass()}", "reflection"},
      {"\"\".getClass().getMethod(\"exit\")", "reflection"},
      {"x.getClass().getClassLoader().loadClass('Evil')", "reflection"},
      {"Class.forName('a').newInstance()", "reflection"},
      // Class names of gadgets and command execution.
      {"new java.lang.ProcessBuilder({'id'}).start()", "sensitive class"},
      {"javax.script.ScriptEngineManager", "sensitive class"},
      {"{\"@type\":\"com.sun.rowset.JdbcRowSetImpl\",\"dataSourceName\":\"ldap://x\"}", "sensitive class"},
      {"!!javax.script.ScriptEngineManager [!!java.net.URLClassLoader [[!!java.net.URL [\"http://x/\"]]]]",
       "sensitive class"},
      {"org.apache.commons.collections.functors.InvokerTransformer", "sensitive class"},
      {"java.lang.reflect.Method", "sensitive class"},
      {"new java.io.FileOutputStream(\"/tmp/x\")", "sensitive class"},
      {"java.nio.file.Files.readAllLines(p)", "sensitive class"},
      {"@java.lang.Class@forName('x')", "sensitive class"},
      {"new ProcessBuilder(\"id\").start()", "sensitive class"},
      {"x = new  ScriptEngineManager ()", "sensitive class"},
      {"{\"@type\": \"org.example.gadget.Evil\", \"x\": 1}", "type gadget"},
      {"[\"ch.qos.logback.core.db.DriverManagerConnectionSource\", {\"url\": \"jdbc:h2:mem:\"}]", "sensitive class"},
      {"<java.beans.EventHandler><target class=\"java.lang.ProcessBuilder\"/></java.beans.EventHandler>",
       "sensitive class"},
      {"\"id\".execute().text", "reflection"},
      // Spring4Shell and its elders.
      {"class.module.classLoader.resources.context.parent.pipeline.first.pattern", "class loader access"},
      {"class.classLoader.URLs[0]", "class loader access"},
      {"Class.Module.ClassLoader.DefaultAssertionStatus", "class loader access"},
      {"class['classLoader']['resources']", "class loader access"},
  });
}

// Most rows here are near misses of rows above. Class.forName alone passes, but followed by
// newInstance() it is reflection; getClass().getName() passes, getClass().getMethod(...) does not.
// (#x == 1) compares where (#cmd='id') assigns, and "a new ProcessBuilder is made" lacks the
// parenthesis of a call.
TEST(JavaAnalyserTest, PlatformTokensAndProse) {
  // Class names in a stack trace are let through when they follow the word "at". The row "that
  // java.lang.Runtime thing" guards the word boundary: its "at" is only the tail of "that", so the
  // class must still be found.
  expectCases({
      {"", nullptr},
      {"Nokia6300/2.0 (05.00) Profile/MIDP-2.0 Configuration/CLDC-1.1 (Java; U; MIDP-2.0)", nullptr},
      {"SonyEricssonK750i/R1AA Browser/SEMC-Browser/4.2 Profile/MIDP-2.0 J2ME/MIDP", nullptr},
      {"Java/1.8.0_151", nullptr},
      {"Apache-HttpClient/4.5.13 (Java/11.0.16)", nullptr},
      {"I learnt Java and java.util.List last year", nullptr},
      {"java.lang.ClassCastException: java.lang.Integer", nullptr},
      {"java.io.FileNotFoundException: x.txt", nullptr},
      {"java.net.URLEncoder.encode(s)", nullptr},
      {"java.io.FileNotFoundException: /data/x (No such file)\n\tat java.io.FileInputStream.open0(Native Method)\n"
       "\tat java.io.FileInputStream.<init>(FileInputStream.java:157)\n\tat java.lang.Thread.run(Thread.java:764)",
       nullptr},
      {"\"main\" #1 prio=5 tid=0x1 nid=0x2 waiting\n   java.lang.Thread.State: WAITING (parking)", nullptr},
      {"at java.lang.Class.forName0(Native Method)", nullptr},
      {"\tat java.lang.Class.forName(Class.java:264)\n\tat sun.reflect.NativeMethodAccessorImpl.invoke(Native "
       "Method)\n\tat java.lang.reflect.Method.invoke(Method.java:498)\n\tat com.example.App$1.run(App.java:12)",
       nullptr},
      {"that java.lang.Runtime thing", "sensitive class"},
      {"java.lang.NullPointerException at com.example.Foo.bar(Foo.java:42)", nullptr},
      {"String s = obj.getClass().getName();", nullptr},
      {"Class.forName(\"com.mysql.jdbc.Driver\");", nullptr},
      {"/regex/.exec(s); timer.start()", nullptr},
      {"#hashtag #context is king", nullptr},
      {"Contact me @ john.doe@example.com", nullptr},
      {"T(n) = O(n log n)", nullptr},
      {"classic.classloader", nullptr},
      {"the class loader of the JVM", nullptr},
      {"a (#1) b", nullptr},
      {"(#x == 1)", nullptr},
      {"%{name}", nullptr},
      {"caf\\u00e9 \\u0041\\u0042 \\uZZZZ \\u", nullptr},
      {"return this.#root.toPattern(); x = {root: this.#context.id}", nullptr},
      {"return T(value.numerator) / T(value.denominator)", nullptr},
      {"{\"@context\": \"https://schema.org\", \"@type\": \"Person\"}", nullptr},
      {"a new ProcessBuilder is made", nullptr},
      {"50%{3 of them}", nullptr},
      {"task.execute()", nullptr},
  });
}

}  // namespace
}  // namespace kova
