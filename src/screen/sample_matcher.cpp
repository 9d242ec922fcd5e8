#include "screen/sample_matcher.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "util/helpers.h"

namespace kova {
namespace {

// States up to this depth get full 256-entry rows: the scan spends nearly
// all its time there (about 4,000 states, 4 MB with the built-in
// catalogues); deeper rows would cost memory for little gain.
constexpr uint32_t kDenseDepth = 4;

constexpr std::string_view kSimple = "SIMPLE";

std::atomic<bool> accelerateWhenBusy{false};

}  // namespace

bool acceptOccurrence(std::string_view u, size_t p, size_t n) {
  const auto* b = reinterpret_cast<const unsigned char*>(u.data());
  if (p >= 1 && isASCIILetterByCharCode(b[p]) && isASCIILetterByCharCode(b[p - 1])) return false;
  const size_t e = p + n;
  if (e < u.size() && isASCIILetterByCharCode(b[e - 1]) && isASCIILetterByCharCode(b[e])) return false;
  return true;
}

std::shared_ptr<const SampleMatcher> SampleMatcher::Build(const SampleMap& catalogues,
                                                          const std::vector<std::string>& exceptions) {
  auto m = std::shared_ptr<SampleMatcher>(new SampleMatcher());

  // Unique samples and, for each, the catalogue entries that hold it.
  std::unordered_map<std::string_view, uint32_t> ids;
  std::vector<std::vector<Use>> usesOf;
  std::vector<std::string_view> unique;
  uint32_t cat = 0;
  for (const auto& [name, list] : catalogues) {
    m->catalogueNames_.push_back(name);
    m->simpleCatalogue_.push_back(name == kSimple ? 1 : 0);
    for (uint32_t i = 0; i < list.size(); ++i) {
      if (list[i].empty()) continue;
      auto [it, inserted] = ids.try_emplace(list[i], static_cast<uint32_t>(unique.size()));
      if (inserted) {
        unique.push_back(list[i]);
        usesOf.emplace_back();
      }
      usesOf[it->second].push_back(Use{cat, i});
    }
    ++cat;
  }
  std::vector<uint8_t> isException(unique.size(), 0);
  for (const std::string& e : exceptions) {
    if (e.empty()) continue;
    auto [it, inserted] = ids.try_emplace(e, static_cast<uint32_t>(unique.size()));
    if (inserted) {
      unique.push_back(e);
      usesOf.emplace_back();
      isException.push_back(0);
    }
    isException[it->second] = 1;
  }

  // Patterns in byte order, so that the trie can be built by appending.
  std::vector<uint32_t> order(unique.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return unique[a] < unique[b]; });
  m->patterns_.reserve(order.size());
  m->useStart_.reserve(order.size() + 1);
  for (uint32_t id : order) {
    m->patterns_.emplace_back(unique[id]);
    m->useStart_.push_back(static_cast<uint32_t>(m->uses_.size()));
    m->maxLen_ = std::max(m->maxLen_, m->patterns_.back().size());
    m->uses_.insert(m->uses_.end(), usesOf[id].begin(), usesOf[id].end());
    m->exception_.push_back(isException[id]);
  }
  m->useStart_.push_back(static_cast<uint32_t>(m->uses_.size()));

  // Trie with first-child/next-sibling links. In sorted insertion a shared
  // prefix always continues through the most recently added child.
  struct Raw {
    uint32_t firstChild = 0, lastChild = 0, next = 0;
    int32_t pattern = -1;
    uint8_t label = 0;
  };
  std::vector<Raw> raw(1);
  for (uint32_t pid = 0; pid < m->patterns_.size(); ++pid) {
    uint32_t n = 0;
    for (unsigned char c : m->patterns_[pid]) {
      const uint32_t last = raw[n].lastChild;
      if (last != 0 && raw[last].label == c) {
        n = last;
        continue;
      }
      const auto child = static_cast<uint32_t>(raw.size());
      raw.push_back(Raw{0, 0, 0, -1, c});
      if (last == 0) {
        raw[n].firstChild = child;
      } else {
        raw[last].next = child;
      }
      raw[n].lastChild = child;
      n = child;
    }
    raw[n].pattern = static_cast<int32_t>(pid);
  }

  // Breadth-first numbering: the children of a state get consecutive ids
  // and shallow states come first.
  std::vector<uint32_t> bfs{0};
  std::vector<uint32_t> depth{0};
  bfs.reserve(raw.size());
  depth.reserve(raw.size());
  auto& nodes = m->nodes_;
  nodes.resize(raw.size());
  for (size_t i = 0; i < bfs.size(); ++i) {
    const Raw& r = raw[bfs[i]];
    Node& node = nodes[i];
    node.pattern = r.pattern;
    node.label = r.label;
    node.firstChild = static_cast<uint32_t>(bfs.size());
    for (uint32_t c = r.firstChild; c != 0; c = raw[c].next) {
      bfs.push_back(c);
      depth.push_back(depth[i] + 1);
      ++node.childCount;
    }
  }
  raw.clear();
  raw.shrink_to_fit();

  // Bytes that no sample holds all lead back to the root: they share class
  // 0, and the other bytes get a class each, so the rows are short enough
  // to stay in the cache.
  std::fill(std::begin(m->byteClass_), std::end(m->byteClass_), uint16_t{0});
  uint32_t classes = 1;
  for (size_t i = 1; i < nodes.size(); ++i) {
    uint16_t& c = m->byteClass_[nodes[i].label];
    if (c == 0) c = static_cast<uint16_t>(classes++);
  }
  m->classCount_ = classes;
  m->denseCount_ = static_cast<uint32_t>(std::upper_bound(depth.begin(), depth.end(), kDenseDepth) - depth.begin());
  m->dense_.assign(static_cast<size_t>(m->denseCount_) * classes, 0);

  // Parents, recorded in one pass over the child ranges.
  std::vector<uint32_t> parent(nodes.size(), 0);
  for (uint32_t s = 0; s < nodes.size(); ++s) {
    for (uint32_t k = 0; k < nodes[s].childCount; ++k) parent[nodes[s].firstChild + k] = s;
  }
  // The root row: its children, every other byte stays at the root.
  for (uint32_t k = 0; k < nodes[0].childCount; ++k) {
    m->dense_[m->byteClass_[nodes[nodes[0].firstChild + k].label]] = nodes[0].firstChild + k;
  }
  // In breadth-first order every failure state is shallower than its state,
  // so its row (or its failure links) is complete when needed.
  for (uint32_t s = 1; s < nodes.size(); ++s) {
    Node& node = nodes[s];
    const uint32_t p = parent[s];
    node.fail = (p == 0) ? 0 : m->step(nodes[p].fail, node.label);
    const Node& f = nodes[node.fail];
    node.out = f.pattern >= 0 ? node.fail : f.out;
    if (s < m->denseCount_) {
      uint32_t* row = &m->dense_[static_cast<size_t>(s) * classes];
      const uint32_t* failRow = &m->dense_[static_cast<size_t>(node.fail) * classes];
      std::copy(failRow, failRow + classes, row);
      for (uint32_t k = 0; k < node.childCount; ++k) {
        row[m->byteClass_[nodes[node.firstChild + k].label]] = node.firstChild + k;
      }
    }
  }
  // The rows hold codes (a dense state's row offset, so the scan needs no
  // multiplication), and transitions into a state that ends a sample carry
  // a flag, so the scan looks at a state's record only when there is
  // something to report.
  m->denseLimit_ = m->denseCount_ * classes;
  for (uint32_t& t : m->dense_) t = m->codeOf(t) | (m->hasOutput(t) ? kOutputFlag : 0);

  // A reload that left the samples as they were keeps the faster scan.
  if (accelerateWhenBusy.load(std::memory_order_relaxed)) {
    if (auto db = LiteralDatabase::Remembered(m->patterns_)) {
      std::lock_guard lock(m->accelerateMu_);
      m->attachLiterals(std::move(db));
    }
  }
  return m;
}

uint32_t SampleMatcher::gotoChild(uint32_t s, unsigned char c) const {
  const Node& n = nodes_[s];
  const uint32_t end = n.firstChild + n.childCount;
  for (uint32_t k = n.firstChild; k < end; ++k) {
    if (nodes_[k].label == c) return k;
  }
  return 0;
}

uint32_t SampleMatcher::step(uint32_t s, unsigned char c) const {
  while (s >= denseCount_) {
    if (uint32_t t = gotoChild(s, c)) return t;
    s = nodes_[s].fail;
  }
  const uint32_t t = dense_[static_cast<size_t>(s) * classCount_ + byteClass_[c]] & ~kOutputFlag;
  // While the matcher is built the rows still hold plain states.
  return denseLimit_ == 0 ? t : stateOf(t);
}

bool SampleMatcher::Accelerate() const {
  std::lock_guard lock(accelerateMu_);
  if (literalsOwned_) return true;
  auto db = LiteralDatabase::Compile(patterns_);
  if (!db) return false;
  attachLiterals(std::move(db));
  return true;
}

void SampleMatcher::attachLiterals(std::shared_ptr<const LiteralDatabase> db) const {
  literalsOwned_ = std::move(db);
  literals_.store(literalsOwned_.get(), std::memory_order_release);
  accelerationAsked_.store(true, std::memory_order_relaxed);
}

void SampleMatcher::AccelerateWhenBusy(bool on) { accelerateWhenBusy.store(on, std::memory_order_relaxed); }

void SampleMatcher::countScan(size_t n) const {
  if (n < kCountedBytes || accelerationAsked_.load(std::memory_order_relaxed) ||
      !accelerateWhenBusy.load(std::memory_order_relaxed)) {
    return;
  }
  if (countedBytes_.fetch_add(n, std::memory_order_relaxed) + n < kAccelerateAfterBytes) return;
  if (!accelerationAsked_.exchange(true)) CompileLiteralsInBackground(weak_from_this());
}

std::vector<SampleHit> SampleMatcher::Match(std::string_view u, bool useSimple, bool firstOnly, bool* excepted) const {
  struct Raw {
    uint32_t pattern;
    uint32_t pos;
  };
  // Occurrences as the scan reports them. While they are few they are kept
  // and sorted by sample below. Once there are kDenseRaw of them and the
  // scan reports them in text order (one stretch, or the database), each is
  // judged as it comes, against the state of its sample: the next free
  // position (occurrences of a sample must not overlap) and how many it has
  // had accepted; only the first kHitsPerSample accepted are kept. So a
  // text dense with occurrences costs memory by the samples, not by its
  // size.
  constexpr size_t kDenseRaw = 8192;
  std::vector<Raw> raw;
  struct PatternState {
    uint32_t nextFree = 0;
    uint32_t accepted = 0;
  };
  std::vector<PatternState> state;  // per pattern, once dense
  std::vector<Raw> kept;            // accepted occurrences, once dense
  bool dense = false;
  const auto judge = [&](uint32_t pid, uint32_t p) {
    PatternState& st = state[pid];
    const size_t len = patterns_[pid].size();
    if (exception_[pid] && excepted != nullptr) *excepted = true;
    if (p < st.nextFree) return;
    st.nextFree = static_cast<uint32_t>(p + len);
    if (st.accepted >= kHitsPerSample || !acceptOccurrence(u, p, len)) return;
    ++st.accepted;
    kept.push_back(Raw{pid, p});
  };
  const auto becomeDense = [&] {
    dense = true;
    state.assign(patterns_.size(), PatternState{});
    for (const Raw& r : raw) judge(r.pattern, r.pos);
    raw.clear();
    raw.shrink_to_fit();
  };
  // Records one occurrence reported in text order.
  const auto report = [&](uint32_t pid, uint32_t p) {
    if (dense) return judge(pid, p);
    raw.push_back(Raw{pid, p});
    if (raw.size() >= kDenseRaw) becomeDense();
  };
  // The database reports the same occurrences as the automaton, by end
  // offset: per sample in position order, which is all the steps below
  // rely on.
  const LiteralDatabase* literals = literals_.load(std::memory_order_acquire);
  if (literals == nullptr) countScan(u.size());
  using Report = decltype(report);
  struct Collect {
    const Report* onReport;
    const std::string* patterns;
  };
  Collect collect{&report, patterns_.data()};
  const auto onLiteralEnd = [](void* c, uint32_t id, size_t end) {
    auto* into = static_cast<Collect*>(c);
    (*into->onReport)(id, static_cast<uint32_t>(end - into->patterns[id].size()));
  };
  const bool scanned =
      literals != nullptr && u.size() >= kLiteralScanBytes && literals->Scan(u, onLiteralEnd, &collect);
  if (!scanned) {
    raw.clear();
    kept.clear();
    dense = false;
  }
  const auto* text = reinterpret_cast<const unsigned char*>(u.data());
  const uint32_t* denseRows = dense_.data();
  // Moves the state code s over c; true when the new state ends a sample.
  // The common case is one load per byte, whose flag says whether to look
  // further.
  const auto advance = [&](uint32_t& s, unsigned char c) -> bool {
    if (s < denseLimit_) {
      const uint32_t t = denseRows[s + byteClass_[c]];
      s = t & ~kOutputFlag;
      return (t & kOutputFlag) != 0;
    }
    const uint32_t next = step(stateOf(s), c);
    s = codeOf(next);
    return hasOutput(next);
  };
  const auto emit = [&](uint32_t code, size_t i, std::vector<Raw>& out) {
    const uint32_t s = stateOf(code);
    const Node& n = nodes_[s];
    for (uint32_t o = n.pattern >= 0 ? s : n.out; o != 0; o = nodes_[o].out) {
      const auto pid = static_cast<uint32_t>(nodes_[o].pattern);
      out.push_back(Raw{pid, static_cast<uint32_t>(i + 1 - patterns_[pid].size())});
    }
  };
  const auto emitInOrder = [&](uint32_t code, size_t i) {
    const uint32_t s = stateOf(code);
    const Node& n = nodes_[s];
    for (uint32_t o = n.pattern >= 0 ? s : n.out; o != 0; o = nodes_[o].out) {
      const auto pid = static_cast<uint32_t>(nodes_[o].pattern);
      report(pid, static_cast<uint32_t>(i + 1 - patterns_[pid].size()));
    }
  };

  bool streamed = false;
  if (!scanned && u.size() >= kMultiStreamBytes && maxLen_ > 0 && maxLen_ < u.size() / (4 * kStreams)) {
    // kStreams stretches scanned in one loop, so that their chains of
    // dependent loads overlap. The state depends only on the last maxLen_
    // bytes read, so each stretch but the first starts maxLen_ - 1 bytes
    // early from the root and reports only samples that end in its own
    // stretch: every occurrence is reported once, by the stretch it ends in.
    // The stretches report out of text order: a text dense with occurrences
    // is left to the one-stretch scan below, which judges them as they come.
    size_t from[kStreams], start[kStreams], end[kStreams];
    for (size_t k = 0; k < kStreams; ++k) {
      from[k] = u.size() * k / kStreams;
      start[k] = k == 0 ? 0 : from[k] - (maxLen_ - 1);
      end[k] = u.size() * (k + 1) / kStreams;
    }
    static_assert(kStreams == 4);
    std::vector<Raw> found[kStreams];
    uint32_t st[kStreams] = {};
    bool tooMany = false;
    // The common length every stretch has; the rest one by one. The four
    // states are kept in locals so that they stay in registers.
    size_t common = end[0] - start[0];
    for (size_t k = 1; k < kStreams; ++k) common = std::min(common, end[k] - start[k]);
    {
      uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
      const unsigned char* t0 = text + start[0];
      const unsigned char* t1 = text + start[1];
      const unsigned char* t2 = text + start[2];
      const unsigned char* t3 = text + start[3];
      for (size_t i = 0; i < common; ++i) {
        const bool o0 = advance(s0, t0[i]);
        const bool o1 = advance(s1, t1[i]);
        const bool o2 = advance(s2, t2[i]);
        const bool o3 = advance(s3, t3[i]);
        if (o0 | o1 | o2 | o3) [[unlikely]] {
          if (o0) emit(s0, start[0] + i, found[0]);
          if (o1 && start[1] + i >= from[1]) emit(s1, start[1] + i, found[1]);
          if (o2 && start[2] + i >= from[2]) emit(s2, start[2] + i, found[2]);
          if (o3 && start[3] + i >= from[3]) emit(s3, start[3] + i, found[3]);
          if (found[0].size() + found[1].size() + found[2].size() + found[3].size() >= kDenseRaw) {
            tooMany = true;
            break;
          }
        }
      }
      st[0] = s0, st[1] = s1, st[2] = s2, st[3] = s3;
    }
    for (size_t k = 0; k < kStreams && !tooMany; ++k) {
      for (size_t j = start[k] + common; j < end[k]; ++j) {
        if (advance(st[k], text[j]) && j >= from[k]) emit(st[k], j, found[k]);
      }
    }
    size_t total = 0;
    for (size_t k = 0; k < kStreams; ++k) total += found[k].size();
    if (!tooMany && total < kDenseRaw) {
      streamed = true;
      for (size_t k = 0; k < kStreams; ++k) raw.insert(raw.end(), found[k].begin(), found[k].end());
    }
  }
  if (!scanned && !streamed) {
    uint32_t s = 0;
    for (size_t i = 0; i < u.size(); ++i) {
      if (advance(s, text[i])) emitInOrder(s, i);
    }
  }
  std::vector<SampleHit> hits;
  if (raw.empty() && kept.empty()) return hits;

  if (!dense) {
    // Per sample, keep the non-overlapping occurrences left to right (end
    // order equals start order for one sample), then the word rules.
    std::stable_sort(raw.begin(), raw.end(), [](const Raw& a, const Raw& b) { return a.pattern < b.pattern; });
    for (size_t i = 0; i < raw.size();) {
      const uint32_t pid = raw[i].pattern;
      const size_t len = patterns_[pid].size();
      if (exception_[pid] && excepted != nullptr) *excepted = true;
      size_t nextFree = 0, accepted = 0;
      for (; i < raw.size() && raw[i].pattern == pid; ++i) {
        const size_t p = raw[i].pos;
        if (p < nextFree) continue;
        nextFree = p + len;
        if (accepted >= kHitsPerSample || !acceptOccurrence(u, p, len)) continue;
        ++accepted;
        kept.push_back(raw[i]);
      }
    }
  }
  struct Entry {
    uint32_t catalogue, index, pos, pattern;
  };
  std::vector<Entry> entries;
  for (const Raw& r : kept) {
    for (uint32_t k = useStart_[r.pattern]; k < useStart_[r.pattern + 1]; ++k) {
      const Use& use = uses_[k];
      if (!useSimple && simpleCatalogue_[use.catalogue]) continue;
      entries.push_back(Entry{use.catalogue, use.index, r.pos, r.pattern});
    }
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.catalogue != b.catalogue) return a.catalogue < b.catalogue;
    if (a.index != b.index) return a.index < b.index;
    return a.pos < b.pos;
  });
  const size_t keep = firstOnly ? 1 : kHitsPerValue;
  if (entries.size() > keep) entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(keep), entries.end());
  hits.reserve(entries.size());
  for (const Entry& e : entries) hits.push_back(SampleHit{&catalogueNames_[e.catalogue], &patterns_[e.pattern], e.pos});
  return hits;
}

std::vector<SampleHit> ReferenceMatch(const SampleMap& catalogues, std::string_view u, bool useSimple, bool firstOnly) {
  std::vector<SampleHit> hits;
  for (const auto& [name, list] : catalogues) {
    if (name == kSimple && !useSimple) continue;
    for (const auto& sample : list) {
      size_t accepted = 0;
      for (size_t p : substrIndexes(u, sample)) {
        if (!acceptOccurrence(u, p, sample.size())) continue;
        hits.push_back(SampleHit{&name, &sample, p});
        if (firstOnly || hits.size() == SampleMatcher::kHitsPerValue) return hits;
        if (++accepted == SampleMatcher::kHitsPerSample) break;
      }
    }
  }
  return hits;
}

}  // namespace kova
