#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "report/attack.h"
#include "screen/checks.h"
#include "screen/form_sanitizer.h"
#include "screen/urlencoded.h"

namespace kova {

Examination examinePath(std::string_view decodedPath, const SampleSnapshot& samples) {
  // The analysers read the path as the backend's router does, from its root.
  const std::string_view whole = decodedPath;
  if (!decodedPath.empty() && decodedPath.front() == '/') decodedPath.remove_prefix(1);
  Examination e;
  e.Vector = "URL";
  const FieldScreen fs = ScreenForField("URL", "", Placement::Path, samples);
  if (!decodedPath.empty() && analyseInto(e, whole, fs.Analysers)) return e;
  if (fs.Samples != nullptr) examineInto(e, decodedPath, true, *fs.Samples);
  return e;
}

NameCounts QueryNameCounts(const UrlPairs& pairs) {
  // A pair whose escapes are all valid decodes the same leniently as
  // strictly; the parser drops the others.
  NameCounts names;
  names.reserve(pairs.size());
  for (const UrlPair& p : pairs) {
    if (!p.BadEscape) names.emplace_back(p.Name, 1);
  }
  std::sort(names.begin(), names.end());
  // Equal names are neighbours now: one entry each, with the count.
  size_t kept = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    if (kept > 0 && names[kept - 1].first == names[i].first) {
      ++names[kept - 1].second;
    } else {
      names[kept++] = names[i];
    }
  }
  names.resize(kept);
  return names;
}

namespace {

// Hashes of every slice of one text, modulo 2^61 - 1 with a base chosen per
// process: a client cannot make names and slices collide on purpose.
class SliceHashes {
 public:
  static constexpr uint64_t kMod = (uint64_t{1} << 61) - 1;

  explicit SliceHashes(std::string_view text) : prefix_(text.size() + 1), power_(text.size() + 1) {
    power_[0] = 1;
    for (size_t i = 0; i < text.size(); ++i) {
      prefix_[i + 1] = add(mul(prefix_[i], base()), static_cast<unsigned char>(text[i]) + 1);
      power_[i + 1] = mul(power_[i], base());
    }
  }
  // The hash of text[from, to).
  uint64_t slice(size_t from, size_t to) const {
    return add(prefix_[to], kMod - mul(prefix_[from], power_[to - from]));
  }
  static uint64_t of(std::string_view s) {
    uint64_t h = 0;
    for (char c : s) h = add(mul(h, base()), static_cast<unsigned char>(c) + 1);
    return h;
  }

 private:
  static uint64_t base() {
    static const uint64_t b = (uint64_t{std::random_device{}()} << 20 | std::random_device{}()) % (kMod - 1000) + 500;
    return b;
  }
  static uint64_t mul(uint64_t a, uint64_t b) {
    __extension__ using Wide = unsigned __int128;
    const Wide p = static_cast<Wide>(a) * b;
    const uint64_t r = static_cast<uint64_t>(p & kMod) + static_cast<uint64_t>(p >> 61);
    return r >= kMod ? r - kMod : r;
  }
  static uint64_t add(uint64_t a, uint64_t b) {
    const uint64_t r = a + b;
    return r >= kMod ? r - kMod : r;
  }

  std::vector<uint64_t> prefix_, power_;
};

// Positions of the text that a rewrite step changed, counted in ranges
// (a Fenwick tree): a slice no step touched still reads as it came.
class ChangedPositions {
 public:
  explicit ChangedPositions(size_t n) : tree_(n + 1) {}
  void mark(size_t at) {
    for (size_t i = at + 1; i < tree_.size(); i += i & (~i + 1)) ++tree_[i];
  }
  // Whether no position of [from, to) was marked.
  bool untouched(size_t from, size_t to) const { return count(to) == count(from); }

 private:
  uint32_t count(size_t end) const {
    uint32_t n = 0;
    for (size_t i = end; i > 0; i -= i & (~i + 1)) n += tree_[i];
    return n;
  }
  std::vector<uint32_t> tree_;
};

}  // namespace

namespace {

// Step by step, in place: the first "&name=" becomes " name=", then the
// first "name=" becomes "name_ ". Each step searches the text, so the cost
// is values times length: kept for queries where that product is small.
std::string rewriteQueryStepByStep(std::string_view rawQuery, const NameCounts& names, size_t values) {
  std::string text;
  text.reserve(rawQuery.size() + values);
  text.assign(rawQuery);
  std::string needle;
  for (const auto& [name, count] : names) {
    if (name.empty() || name.find(' ') != std::string_view::npos) continue;
    needle.assign("&").append(name).append("=");
    const std::string_view bare = std::string_view(needle).substr(1);
    for (size_t i = 0; i < count; ++i) {
      if (const size_t at = text.find(needle); at != std::string::npos) text[at] = ' ';
      if (const size_t at = text.find(bare); at != std::string::npos) {
        text[at + name.size()] = '_';
        text.insert(at + name.size() + 1, 1, ' ');
      }
    }
  }
  if (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// Byte comparisons the step-by-step rewrite may cost before the one-pass
// build is the cheaper one (bench/check_request_bench, BM_BenignGET). Each
// value of a name searches the text twice for a needle of the name's length
// plus two, and a search costs at most the needle's length a byte of text.
constexpr size_t kStepByStepComparisons = 1 << 20;

}  // namespace

std::string rewriteQueryForExamination(std::string_view rawQuery, const NameCounts& names) {
  const size_t perByte = kStepByStepComparisons / std::max<size_t>(rawQuery.size(), 1);
  size_t values = 0, cost = 0;
  for (const auto& [name, count] : names) {
    values += count;
    cost += count * 2 * (name.size() + 2);
    if (cost > perByte) return rewriteQueryInOnePass(rawQuery, names);
  }
  return rewriteQueryStepByStep(rawQuery, names, values);
}

std::string rewriteQueryInOnePass(std::string_view rawQuery, const NameCounts& names) {
  // "a=1&b=2" reads "a_ 1 b_ 2": names and values stay apart, and a pair
  // separator next to a value cannot join it into a sample. Name after name,
  // once per value: the first "&name=" becomes " name=", then the first
  // "name=" becomes "name_ ", wherever it falls (inside a value too).
  //
  // Done without searching the text once per value. A step changes a "&"
  // into " ", or an "=" into "_" followed by an inserted " ". For a name
  // without a space no step can make a new occurrence of "&name=" or
  // "name=" (a changed "_" always has the inserted space after it), so the
  // occurrences a name can take are the ones the text had at the start,
  // less those a step has touched since, in order. They are found once for
  // all names: every "=" is looked up as the end of a name of each length
  // the names have. A name holding a space is never found in a query as it
  // comes from a request (its space was written "+" or "%20"); it is left
  // alone rather than matched against the spaces the steps made.
  const size_t n = rawQuery.size();
  std::string text(rawQuery);
  std::vector<uint8_t> spaceAfter(n, 0);
  ChangedPositions changed(n);

  // The names in one open-addressed table keyed by hash and length, and
  // the lengths they have: each "=" is looked up once per length.
  struct Slot {
    uint64_t key = 0;
    uint32_t name = 0;
    bool used = false;
  };
  const auto keyOf = [](uint64_t hash, size_t len) {
    return hash ^ (static_cast<uint64_t>(len) * 0x9E3779B97F4A7C15ull);
  };
  size_t capacity = 16;
  while (capacity < names.size() * 2) capacity *= 2;
  std::vector<Slot> table;
  std::vector<size_t> lengths;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string_view name = names[i].first;
    if (name.empty() || name.find(' ') != std::string_view::npos || name.size() >= n) continue;
    if (table.empty()) table.resize(capacity);
    const uint64_t key = keyOf(SliceHashes::of(name), name.size());
    size_t at = key & (capacity - 1);
    while (table[at].used) at = (at + 1) & (capacity - 1);
    table[at] = {key, static_cast<uint32_t>(i), true};
    lengths.push_back(name.size());
  }
  std::sort(lengths.begin(), lengths.end());
  lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());

  // Every occurrence of every name followed by "=", as (name, position of
  // the "="), then grouped by name with the positions in order.
  std::vector<std::pair<uint32_t, uint32_t>> hits;
  if (!table.empty()) {
    const SliceHashes hashes(rawQuery);
    for (size_t e = rawQuery.find('='); e != std::string_view::npos; e = rawQuery.find('=', e + 1)) {
      for (const size_t len : lengths) {
        if (len > e) break;
        const uint64_t key = keyOf(hashes.slice(e - len, e), len);
        for (size_t at = key & (capacity - 1); table[at].used; at = (at + 1) & (capacity - 1)) {
          const Slot& slot = table[at];
          if (slot.key == key && rawQuery.substr(e - len, len) == names[slot.name].first)
            hits.emplace_back(slot.name, static_cast<uint32_t>(e));
        }
      }
    }
  }
  // A counting sort keeps each name's positions in text order.
  std::vector<uint32_t> start(names.size() + 1, 0);
  for (const auto& h : hits) ++start[h.first + 1];
  for (size_t i = 0; i < names.size(); ++i) start[i + 1] += start[i];
  std::vector<uint32_t> ends(hits.size());
  {
    std::vector<uint32_t> fill(start.begin(), start.end() - 1);
    for (const auto& h : hits) ends[fill[h.first]++] = h.second;
  }

  for (size_t i = 0; i < names.size(); ++i) {
    const size_t first = start[i], last = start[i + 1];
    if (first == last) continue;
    const size_t len = names[i].first.size();
    // An occurrence passed over or taken stays unusable: no step undoes
    // another, so each cursor only moves forward.
    size_t a = first, b = first;
    for (size_t k = 0; k < names[i].second; ++k) {
      for (; a < last; ++a) {
        const size_t e = ends[a];
        if (e >= len + 1 && text[e - len - 1] == '&' && changed.untouched(e - len - 1, e + 1)) {
          text[e - len - 1] = ' ';
          changed.mark(e - len - 1);
          ++a;
          break;
        }
      }
      for (; b < last; ++b) {
        const size_t e = ends[b];
        if (changed.untouched(e - len, e + 1)) {
          text[e] = '_';
          spaceAfter[e] = 1;
          changed.mark(e);
          ++b;
          break;
        }
      }
      if (a == last && b == last) break;
    }
  }

  std::string out;
  out.reserve(n + static_cast<size_t>(std::count(spaceAfter.begin(), spaceAfter.end(), 1)));
  for (size_t i = 0; i < n; ++i) {
    out += text[i];
    if (spaceAfter[i]) out += ' ';
  }
  if (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

namespace {

bool looksLikeJSON(std::string_view v) { return !v.empty() && (v.front() == '{' || v.front() == '['); }

// The pairs an exclusion names are taken out of the query's joint text and
// judged one by one, by the catalogues the exclusions leave them; so are
// the values that are JSON documents, judged string by string.
bool examineQueryApart(Examination& e, std::string_view rawQuery, const UrlPairs& pairs,
                       const SampleSnapshot& samples) {
  std::string kept;
  const bool analysing = AnalysersOn();
  for (const UrlPair& p : pairs) {
    const FieldScreen fs = ScreenForField("URL", p.Name, Placement::Value, samples);
    if (analysing && fs.Samples != nullptr && looksLikeJSON(p.Value)) {
      if (examineInto(e, p.Name, true, *fs.Samples) || examineValueInto(e, p.Value, true, *fs.Samples)) {
        e.Field = std::string(p.Name);
        return true;
      }
    } else if (fs.Samples == &samples) {
      if (!kept.empty()) kept += '&';
      kept.append(rawQuery.substr(p.Begin, p.End - p.Begin));
    } else if (fs.Samples != nullptr) {
      const std::string_view raw = rawQuery.substr(p.Begin, p.End - p.Begin);
      const size_t eq = raw.find('=');
      if (examineInto(e, eq == std::string_view::npos ? raw : raw.substr(eq + 1), true, *fs.Samples)) {
        e.Field = std::string(p.Name);
        return true;
      }
    }
  }
  const UrlPairs keptPairs = SplitUrlPairs(kept);
  return !kept.empty() && examineInto(e, rewriteQueryForExamination(kept, QueryNameCounts(keptPairs)), true, samples);
}

}  // namespace

bool analysePairs(Examination& e, std::string_view check, const UrlPairs& pairs, const SampleSnapshot& samples) {
  for (const UrlPair& p : pairs) {
    const FieldScreen value = ScreenForField(check, p.Name, Placement::Value, samples);
    const FieldScreen name = ScreenForField(check, p.Name, Placement::Name, samples);
    if (analyseInto(e, p.Name, name.Analysers) || analyseInto(e, p.Value, value.Analysers)) {
      e.Field = std::string(p.Name);
      return true;
    }
  }
  return false;
}

Examination examineQuery(std::string_view rawQuery, const UrlPairs& pairs, const SampleSnapshot& samples) {
  Examination e;
  e.Vector = "URL";
  if (rawQuery.empty()) return e;
  if (AnalysersOn() && analysePairs(e, "URL", pairs, samples)) return e;
  const bool apart = HasExclusionsFor("URL") ||
                     (AnalysersOn() &&
                      std::any_of(pairs.begin(), pairs.end(), [](const UrlPair& p) { return looksLikeJSON(p.Value); }));
  if (apart) {
    if (examineQueryApart(e, rawQuery, pairs, samples)) return e;
  } else if (examineInto(e, rewriteQueryForExamination(rawQuery, QueryNameCounts(pairs)), true, samples)) {
    return e;
  }
  return e;
}

Examination examineQuery(std::string_view rawQuery, const SampleSnapshot& samples) {
  return examineQuery(rawQuery, SplitUrlPairs(rawQuery), samples);
}

MaybeError checkGET(Request& r, const ScreenSettings& s) {
  const auto samples = samplesFor(s);
  Examination path = examinePath(r.Path, *samples);
  if (path.Injection) {
    if (MaybeError err = reportFinding(r, path)) return err;
  }
  if (r.RawQuery.empty()) return std::nullopt;

  // The query is split and decoded once, for its examination and its
  // sanitizing alike.
  const UrlPairs pairs = SplitUrlPairs(r.RawQuery);
  Examination query = examineQuery(r.RawQuery, pairs, *samples);
  if (query.Injection) {
    if (MaybeError err = reportFinding(r, query)) return err;
  }
  if (!SanitizerOn()) return std::nullopt;

  // Every pair is sanitized as backends decode it (a bad escape stays as
  // written, the rest is decoded). Only the pairs sanitizing changed are
  // rewritten; the others, repeated names and order included, go on as the
  // client wrote them. A rewrite is reported as suspect.
  // The sanitizer holds no pairs here, only its rules: one serves every query.
  static const FormSanitizer fs = NewFormSanitizer();
  SanitizeRecord record;
  // What sanitizing changed is judged again, as the backend will read it.
  bool assembled = false;
  std::optional<std::string> rebuilt =
      RewriteUrlPairs(r.RawQuery, pairs, [&](const UrlPair& p) -> std::optional<std::pair<std::string, std::string>> {
        // Most pairs hold nothing to change: no copy, no sanitizer run.
        if (assembled || p.Name == "id" || fs.LeavesAsIs(p.Name, p.Value) || !MaySanitize("URL", p.Name))
          return std::nullopt;
        SanitizedPair sp = fs.SanitizeOne(p.Name, p.Value);
        if (!sp.pairChanged) return std::nullopt;
        assembled = examineSanitizedPair(query, sp.name, sp.value, true, *samples);
        record.Changed.push_back(sp.name);
        return std::pair{std::move(sp.name), std::move(sp.value)};
      });
  if (assembled) {
    if (MaybeError err = reportFinding(r, query)) return err;
  }
  if (!record.Changed.empty()) {
    // The report shows every pair as sanitized, the first of each name.
    for (const UrlPair& p : pairs) {
      SanitizedPair sp = fs.SanitizeOne(p.Name, p.Value);
      record.Values.try_emplace(std::move(sp.name), std::move(sp.value));
    }
    Report("URL", r, nullptr, &record);
    r.RawQuery = std::move(*rebuilt);
  }
  return std::nullopt;
}

}  // namespace kova
