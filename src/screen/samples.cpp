#include "screen/samples.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "screen/sample_matcher.h"
#include "screen/unicode_case.h"
#include "util/helpers.h"

namespace kova {
namespace {

const std::vector<std::string> kCLIPrefixes = {";", "|", "||", "&", "&&", "\"", "\"\"", "'", "''", "=", "{", "$("};
const std::vector<std::string> kCLISuffixes = {";",    "|",    "||",   "&",    "&&",  "\"",  "\"\"", "'",   "''",
                                               " ",    " -",   " \\",  " \\-", " --", " -r", " -v",  " -f", " -h",
                                               " --v", " --f", " --h", " .",   " /",  "}",   ">",    ">>"};
const std::vector<std::string> kCLICommonWords = {"cat",   "less",   "more",    "tail",  "while", "open",
                                                  "close", "system", "service", "which", "find"};
const std::vector<std::string> kHTMLPrefixes = {"(", "find(", "find (", "some(", "some ("};
const std::vector<std::string> kHTMLSuffixes = {"`", "(", ")", "(`", "( `", "(/", "( /", ")`", ") `"};

// An insertion-ordered set of strings that also supports removal.
class OrderedSet {
 public:
  // The first add fixes a string's place in the order. The index takes a copy as its key, which
  // leaves s free to be moved into items_.
  void add(std::string s) {
    auto [it, inserted] = index_.try_emplace(s, items_.size());
    if (inserted) {
      items_.push_back(std::move(s));
      alive_.push_back(true);
    } else {
      // A string removed earlier comes back at its old place, so the last add or remove decides.
      alive_[it->second] = true;
    }
  }
  void remove(const std::string& s) {
    if (auto it = index_.find(s); it != index_.end()) alive_[it->second] = false;
  }
  // Moves the strings out while the index still lists them, so the set is spent after this call.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    out.reserve(items_.size());
    for (size_t i = 0; i < items_.size(); ++i) {
      if (alive_[i]) out.push_back(std::move(items_[i]));
    }
    return out;
  }

 private:
  std::unordered_map<std::string, size_t> index_;
  std::vector<std::string> items_;
  std::vector<bool> alive_;
};

// Every non-overlapping occurrence of from, left to right, replaced by to.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // The search resumes behind each hit, so inserted text is not searched again. An empty from
  // would never advance.
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (size_t hit; (hit = s.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(s.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(s.substr(pos));
  return out;
}

// Three spaces to one, then two spaces to one: one pass each.
std::string collapseSpaces(std::string s) {
  // Runs of up to four spaces end as one: four become two in the first pass, then one. A run of
  // five becomes three, then two.
  if (s.find("  ") == std::string::npos) return s;
  return replaceAll(replaceAll(s, "   ", " "), "  ", " ");
}

// The prefix and suffix variants shared by both expansions, in their order.
void appendVariants(std::vector<std::string>& v, const std::string& stem, const std::vector<std::string>& prefixes,
                    const std::vector<std::string>& suffixes) {
  // With P prefixes and S suffixes this adds 2P + 2S + 4PS strings: 1324 for the 12 and 26 of CLI,
  // 208 for the 5 and 9 of HTML, before duplicates drop out.
  for (const auto& a : prefixes) {
    v.push_back(a + stem);
    v.push_back(a + " " + stem);
  }
  for (const auto& z : suffixes) {
    v.push_back(stem + z);
    v.push_back(stem + " " + z);
  }
  for (const auto& z : suffixes) {
    for (const auto& a : prefixes) {
      v.push_back(a + stem + z);
      v.push_back(a + " " + stem + z);
      v.push_back(a + stem + " " + z);
      v.push_back(a + " " + stem + " " + z);
    }
  }
}

// Null until the first merge publishes or the first reader installs the defaults.
std::atomic<std::shared_ptr<const SampleSnapshot>> gCurrent;
std::once_flag gDefaultOnce;

std::vector<std::string> concat(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

std::vector<std::string> normalizeSamples(const std::vector<std::string>& samples) {
  std::vector<std::string> out;
  out.reserve(samples.size());
  std::unordered_map<std::string, bool> seen;
  for (const auto& s : samples) {
    std::string lower = UnicodeLower(s);
    // Duplicates are judged after lower-casing, so "Foo" and "foo" leave one entry at the place of
    // the first.
    if (seen.emplace(lower, true).second) out.push_back(std::move(lower));
  }
  return out;
}

std::vector<std::string> ExpandCLISamples(const std::vector<std::string>& samples) {
  OrderedSet set;
  std::vector<std::string> variants;
  for (const auto& sample : samples) {
    set.add(sample);
    if (sample.empty() || sample[0] != ';') continue;
    const std::string stem = sample.substr(1);
    variants.clear();
    if (!(stem.size() < 5 && isAllASCIILetters(stem))) variants.push_back(stem);
    appendVariants(variants, stem, kCLIPrefixes, kCLISuffixes);
    for (auto& v : variants) set.add(collapseSpaces(std::move(v)));
    if ((stem.size() <= 2 && isAllASCIILetters(stem)) || inSlice(stem, kCLICommonWords)) {
      for (const std::string& bare : {stem, " " + stem, " " + stem + " ", stem + " ", "\"" + stem + " ", "\"" + stem,
                                      " " + stem + "\"", stem + "\""}) {
        set.remove(bare);
      }
    }
  }
  return set.take();
}

std::vector<std::string> ExpandHTMLSamples(const std::vector<std::string>& samples) {
  OrderedSet set;
  std::vector<std::string> variants;
  for (const auto& sample : samples) {
    set.add(sample);
    if (sample.empty() || sample.back() != '(') continue;
    const std::string stem = sample.substr(0, sample.size() - 1);
    variants.clear();
    // The bare stem is not among the variants: "alert(" gives "find(alert" and "alert`", but not
    // "alert".
    appendVariants(variants, stem, kHTMLPrefixes, kHTMLSuffixes);
    for (auto& v : variants) set.add(collapseSpaces(std::move(v)));
  }
  return set.take();
}

namespace {

// The stems of the samples each judge reads whole, as the built-in
// catalogues write them. HTML stems ending in "(" stand for their
// expansions too ("alert (", "(alert`", ...).
struct JudgedStems {
  AnalyserId judge;
  std::string_view catalogue;
  std::vector<std::string> stems;
};

const std::vector<JudgedStems>& judgedStems() {
  static const std::vector<JudgedStems> stems = [] {
    std::vector<JudgedStems> v = {
        // Media elements run nothing without a handler or a script URL (a
        // rich text editor saves <img src>); handler names are script only
        // as attributes of markup; calls, DOM properties and loops only
        // inside a script or a handler. The XSS analyser reads all of these.
        {AnalyserId::XSS,
         "HTML",
         {// media elements and disclosure widgets
          "<img", "<img/", "<img ", "src=x", "<video", "<video/", "<video ", "<audio", "<audio/", "<audio ", "<a/",
          "<a/href", "<details", "<details/", "<details ",
          // handlers and focus tricks
          "onerror", "onfocus", "autofocus", "onload", "onstart", "onblur", "onclick", "oncopy", "ontoggle", "onwheel",
          "ondrag",
          // calls, DOM properties and loops
          "alert(", "prompt(", "slice(", "eval(", "assert(", "confirm(", "console.log(", "fromCharCode(", "msgbox(",
          "decode(", "atob(", "btoa(", "chr(", "some(", "find(", "getElementById(", ".innerHTML", ".cookie", "window.",
          ".hash", ".location", ".exec", "document.", "while(", "}while(", ";while(", "for(", "}for(", ";for(", ";do{",
          "new Date("}},
        // A backtick after a call's parenthesis: Markdown's code spans, or
        // a shell's command substitution.
        {AnalyserId::SHELL, "HTML", {")`", ") `"}},
        {AnalyserId::SHELL, "SIMPLE", {"`"}},
        {AnalyserId::PATH, "SIMPLE", {"../", ".../"}},
        {AnalyserId::SQL, "HTML", {")#"}},
        // Calls of source code: what they run the PHP analyser judges by
        // their arguments (system("id") is one, open('data.csv') in a post
        // about Python is none).
        {AnalyserId::PHP, "SRC", {"close(",    "ini_set(", ".print",    ".get(",    "_exists(",  "ion_exists(",
                                  "exit(",     "mkdir(",   "mkdir (",   "open(",    "open (",    "fopen(",
                                  "fopen (",   "unlink(",  "unlink (",  "include(", "include (", "require(",
                                  "require (", "phpinfo(", "phpinfo (", "system(",  "system (",  "sizeof(",
                                  "sizeof (",  "exec(",    "exec (",    "eval(",    "eval (",    "execlp(",
                                  "execlp (",  "execvp(",  "execvp ("}},
    };
    for (JudgedStems& j : v) {
      j.stems = normalizeSamples(j.stems);
      if (j.catalogue == "HTML") j.stems = ExpandHTMLSamples(j.stems);
      std::sort(j.stems.begin(), j.stems.end());
    }
    return v;
  }();
  return stems;
}

}  // namespace

bool JudgedByAnalyser(std::string_view catalogue, std::string_view sample, AnalyserId judge) {
  for (const JudgedStems& j : judgedStems()) {
    if (j.judge == judge && j.catalogue == catalogue &&
        std::binary_search(j.stems.begin(), j.stems.end(), sample, std::less<>()))
      return true;
  }
  return false;
}

const SampleSnapshot& SampleSnapshot::LeftToAnalysers(AnalyserMask mask) const {
  // The judges' bits in a fixed order, as an index.
  constexpr AnalyserId order[] = {AnalyserId::XSS, AnalyserId::SHELL, AnalyserId::PATH, AnalyserId::SQL,
                                  AnalyserId::PHP};
  size_t index = 0;
  for (size_t i = 0; i < std::size(order); ++i)
    if (mask & MaskOf(order[i])) index |= size_t{1} << i;
  if (index == 0) return *this;
  if (const SampleSnapshot* s = judgedFast_[index].load(std::memory_order_acquire)) return *s;
  std::lock_guard lock(judgedMu_);
  if (!judged_[index]) {
    SampleMap kept;
    for (const auto& [name, list] : ActiveSamples) {
      std::vector<std::string>& out = kept[name];
      for (const std::string& sample : list) {
        bool judged = false;
        for (size_t i = 0; i < std::size(order) && !judged; ++i)
          judged = (index & (size_t{1} << i)) && JudgedByAnalyser(name, sample, order[i]);
        if (!judged) {
          out.push_back(sample);
        } else if (name == "HTML" && sample.size() > 2 && sample.starts_with("on") && (index & 1)) {
          // A handler written as an attribute ("onerror=") stays a sample:
          // parsers that read markup otherwise than a browser (a value cut
          // into an attribute, a sanitizer, an old engine) may still run
          // it, and prose and code write the name without "=" or with
          // spaces around it.
          out.push_back(sample + "=");
        }
      }
    }
    judged_[index] = BuildSampleSnapshot(std::move(kept), SampleExceptions);
    judgedFast_[index].store(judged_[index].get(), std::memory_order_release);
  }
  return *judged_[index];
}

std::shared_ptr<const SampleSnapshot> LeftToAnalysers(const std::shared_ptr<const SampleSnapshot>& snapshot,
                                                      AnalyserMask mask) {
  const SampleSnapshot& left = snapshot->LeftToAnalysers(mask);
  if (&left == snapshot.get()) return snapshot;
  return std::shared_ptr<const SampleSnapshot>(snapshot, &left);
}

std::shared_ptr<const SampleSnapshot> BuildSampleSnapshot(SampleMap active, std::vector<std::string> exceptions) {
  auto snap = std::make_shared<SampleSnapshot>();
  snap->ActiveSamples = std::move(active);
  snap->SampleExceptions = std::move(exceptions);
  // Built from the snapshot's own members, since the moves above have emptied the parameters.
  snap->Matcher = SampleMatcher::Build(snap->ActiveSamples, snap->SampleExceptions);
  return snap;
}

std::shared_ptr<const SampleSnapshot> MergeSamples(const std::vector<std::string>& simpleAdd,
                                                   std::vector<std::string>& simpleRemove,
                                                   const std::vector<std::string>& add,
                                                   std::vector<std::string>& remove,
                                                   const std::vector<std::string>& exceptions) {
  const SampleMap& defaults = DefaultSamples();
  SampleMap merged;
  merged["SIMPLE"] = concat(defaults.at("SIMPLE"), simpleAdd);
  for (const char* name : {"HTML", "CLI", "SQL", "SRC", "WINDOWS"}) {
    merged[name] = concat(defaults.at(name), add);
  }
  // Runs after the lists are joined, so an addition that repeats a built-in sample is dropped and
  // the built-in one keeps its place.
  for (auto& [name, list] : merged) list = normalizeSamples(list);
  merged["CLI"] = ExpandCLISamples(merged["CLI"]);
  merged["HTML"] = ExpandHTMLSamples(merged["HTML"]);

  std::vector<std::string> newExceptions = normalizeSamples(exceptions);
  // Both removal lists belong to the caller and keep these entries, so passing the same vectors
  // again appends them once more.
  simpleRemove.insert(simpleRemove.end(), newExceptions.begin(), newExceptions.end());
  remove.insert(remove.end(), newExceptions.begin(), newExceptions.end());

  // Removal follows expansion, so a single variant can be struck out; removing ";word" alone
  // leaves its variants in force.
  for (auto& [name, list] : merged) {
    list = MergeSlices(list, {}, name == "SIMPLE" ? simpleRemove : remove);
  }
  return BuildSampleSnapshot(std::move(merged), std::move(newExceptions));
}

void MergeAllSamples(const std::vector<std::string>& simpleAdd, std::vector<std::string>& simpleRemove,
                     const std::vector<std::string>& add, std::vector<std::string>& remove,
                     const std::vector<std::string>& exceptions) {
  // The matcher is compiled before the swap, so readers go on with the former snapshot meanwhile,
  // and an exception in the merge leaves it in force.
  PublishSamples(MergeSamples(simpleAdd, simpleRemove, add, remove, exceptions));
}

std::shared_ptr<const SampleSnapshot> CurrentSamples() {
  auto snap = gCurrent.load(std::memory_order_acquire);
  if (snap) return snap;
  // Concurrent first readers wait here while one of them builds the defaults.
  std::call_once(gDefaultOnce, [] {
    std::vector<std::string> none1, none2;
    auto defaults = MergeSamples({}, none1, {}, none2, {});
    std::shared_ptr<const SampleSnapshot> expected;
    // A merge that got there first wins.
    gCurrent.compare_exchange_strong(expected, std::move(defaults));
  });
  // Loads again because the snapshot in force may be the one from a merge, not the defaults built
  // above.
  return gCurrent.load(std::memory_order_acquire);
}

void PublishSamples(std::shared_ptr<const SampleSnapshot> snapshot) {
  // Release pairs with the acquire loads in CurrentSamples. Runs still holding the old snapshot
  // keep it alive through their shared_ptr.
  gCurrent.store(std::move(snapshot), std::memory_order_release);
}

}  // namespace kova
