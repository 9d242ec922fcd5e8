#include "screen/literal_database.h"

#include <fmt/format.h>
#include <hs/hs.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <thread>

#include "screen/sample_matcher.h"

namespace kova {
namespace {

// Each thread scans with its own scratch space, grown to fit every database
// the thread has used. Databases are told apart by serial number, as a new
// one may be given the address of one freed.
struct ThreadScratch {
  hs_scratch_t* scratch = nullptr;
  uint64_t fitted = 0;
  ~ThreadScratch() { hs_free_scratch(scratch); }
};

std::atomic<uint64_t> lastSerial{0};

hs_scratch_t* scratchFor(std::initializer_list<const hs_database_t*> dbs, uint64_t serial) {
  thread_local ThreadScratch t;
  if (t.fitted != serial) {
    for (const hs_database_t* db : dbs) {
      if (db != nullptr && hs_alloc_scratch(db, &t.scratch) != HS_SUCCESS) return nullptr;
    }
    t.fitted = serial;
  }
  return t.scratch;
}

// The bytes that mark a pattern: ASCII punctuation but for the comma, the
// full stop, the hyphen, "+" and "%", which plain text and form encoding
// hold everywhere.
constexpr std::string_view kMarkedBytes = "!\"#$&'()*/:;<=>?@[\\]^_`{|}~";

// The same as a class for the database that finds them.
std::string markedClass() {
  std::string c = "[";
  for (char b : kMarkedBytes) c += fmt::format("\\x{:02x}", static_cast<unsigned char>(b));
  return c + "]";
}

bool isMarked(std::string_view pattern) { return pattern.find_first_of(kMarkedBytes) != std::string_view::npos; }

struct ScanContext {
  LiteralDatabase::OnMatch onMatch;
  void* context;
  size_t offset = 0;                              // of the scanned stretch in the text
  const std::vector<bool>* onlyMarked = nullptr;  // in a stretch: the plain ones were found already
};

int onEvent(unsigned int id, unsigned long long /*from*/, unsigned long long to, unsigned int /*flags*/, void* ctx) {
  auto* c = static_cast<ScanContext*>(ctx);
  if (c->onlyMarked == nullptr || (*c->onlyMarked)[id]) c->onMatch(c->context, id, c->offset + static_cast<size_t>(to));
  return 0;
}

bool scan(const hs_database_t* db, std::string_view text, size_t offset, hs_scratch_t* scratch, ScanContext& c) {
  c.offset = offset;
  return hs_scan(db, text.data(), static_cast<unsigned>(text.size()), 0, scratch, onEvent, &c) == HS_SUCCESS;
}

hs_database_t* compileLiterals(const std::vector<const char*>& exprs, const std::vector<size_t>& lengths,
                               const std::vector<unsigned>& ids) {
  if (exprs.empty()) return nullptr;
  const std::vector<unsigned> flags(exprs.size(), 0);
  hs_database_t* db = nullptr;
  hs_compile_error_t* error = nullptr;
  if (hs_compile_lit_multi(exprs.data(), flags.data(), ids.data(), lengths.data(), static_cast<unsigned>(exprs.size()),
                           HS_MODE_BLOCK, nullptr, &db, &error) != HS_SUCCESS) {
    hs_free_compile_error(error);
    return nullptr;
  }
  return db;
}

// Compiles on one thread of its own, the most recent request first.
class BackgroundCompiler {
 public:
  static BackgroundCompiler& get() {
    // Never destroyed: the thread may still be compiling at exit.
    static auto* c = new BackgroundCompiler();
    return *c;
  }

  void request(std::weak_ptr<const SampleMatcher> m) {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(m));
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    wake_.notify_one();
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "kova-literals");
    // Compiling only speeds up later scans: it must not take CPU from them.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
    for (;;) {
      std::shared_ptr<const SampleMatcher> m;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return !pending_.empty(); });
        m = pending_.back().lock();
        pending_.pop_back();
      }
      if (!m) continue;
      m->Accelerate();
      m.reset();
      // The compile's working memory (about 180 MB for the built-in
      // catalogues) goes back to the system rather than staying in the heap.
      malloc_trim(0);
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<std::weak_ptr<const SampleMatcher>> pending_;
  bool started_ = false;
};

// The database compiled last and its patterns. Never destroyed, as a
// scan may still be running at exit.
struct LastCompiled {
  std::mutex mu;
  std::vector<std::string> patterns;
  std::shared_ptr<const LiteralDatabase> db;
};

LastCompiled& lastCompiled() {
  static auto* last = new LastCompiled();
  return *last;
}

}  // namespace

std::shared_ptr<const LiteralDatabase> LiteralDatabase::Remembered(const std::vector<std::string>& patterns) {
  LastCompiled& last = lastCompiled();
  std::lock_guard lock(last.mu);
  return last.db && last.patterns == patterns ? last.db : nullptr;
}

std::shared_ptr<const LiteralDatabase> LiteralDatabase::Compile(const std::vector<std::string>& patterns) {
  if (auto db = Remembered(patterns)) return db;
  if (patterns.empty() || hs_valid_platform() != HS_SUCCESS) return nullptr;
  std::vector<const char*> exprs;
  std::vector<size_t> lengths;
  std::vector<unsigned> ids;
  exprs.reserve(patterns.size());
  lengths.reserve(patterns.size());
  ids.reserve(patterns.size());
  std::shared_ptr<LiteralDatabase> compiled(new LiteralDatabase());
  compiled->marked_.resize(patterns.size());
  std::vector<size_t> plain;
  for (size_t i = 0; i < patterns.size(); ++i) {
    exprs.push_back(patterns[i].data());
    lengths.push_back(patterns[i].size());
    ids.push_back(static_cast<unsigned>(i));
    if (isMarked(patterns[i])) {
      compiled->marked_[i] = true;
      compiled->markedReach_ = std::max(compiled->markedReach_, patterns[i].size() - 1);
    } else {
      plain.push_back(i);
    }
  }
  compiled->all_ = compileLiterals(exprs, lengths, ids);
  if (compiled->all_ == nullptr) return nullptr;
  // Without marked patterns, or without plain ones, nothing is gained.
  if (!plain.empty() && plain.size() < patterns.size()) {
    std::vector<const char*> plainExprs;
    std::vector<size_t> plainLengths;
    std::vector<unsigned> plainIds;
    for (size_t i : plain) {
      plainExprs.push_back(exprs[i]);
      plainLengths.push_back(lengths[i]);
      plainIds.push_back(ids[i]);
    }
    compiled->plain_ = compileLiterals(plainExprs, plainLengths, plainIds);
    hs_compile_error_t* error = nullptr;
    if (compiled->plain_ == nullptr ||
        hs_compile(markedClass().c_str(), 0, HS_MODE_BLOCK, nullptr, &compiled->marks_, &error) != HS_SUCCESS) {
      hs_free_compile_error(error);
      return nullptr;
    }
  }
  compiled->serial_ = ++lastSerial;
  LastCompiled& last = lastCompiled();
  std::lock_guard lock(last.mu);
  last.patterns = patterns;
  last.db = compiled;
  return compiled;
}

LiteralDatabase::~LiteralDatabase() {
  hs_free_database(all_);
  hs_free_database(plain_);
  hs_free_database(marks_);
}

bool LiteralDatabase::markedStretches(std::string_view text, hs_scratch* scratch,
                                      std::vector<std::pair<size_t, size_t>>& stretches) const {
  // A scan of a stretch costs about as much as scanning this many more
  // bytes of it; the scan for the plain samples about two fifths of the
  // whole scan. So the stretches are worth it while they cost at most
  // three fifths of the text; the scan for the marked bytes stops as soon
  // as those read so far (give or take a few kilobytes) cost more.
  constexpr size_t kStretchCost = 160;
  constexpr size_t kSlack = 4096;
  struct Collect {
    std::vector<std::pair<size_t, size_t>>* stretches;
    size_t reach, size, cost = 0;
  } c{&stretches, markedReach_, text.size()};
  const auto onMark = [](unsigned int, unsigned long long, unsigned long long to, unsigned int, void* ctx) -> int {
    auto* c = static_cast<Collect*>(ctx);
    const size_t at = static_cast<size_t>(to) - 1;
    const size_t from = at > c->reach ? at - c->reach : 0;
    const size_t end = std::min(c->size, at + c->reach + 1);
    auto& s = *c->stretches;
    if (!s.empty() && from <= s.back().second) {
      c->cost += end - s.back().second;
      s.back().second = end;
    } else {
      c->cost += end - from + kStretchCost;
      s.emplace_back(from, end);
    }
    return c->cost > kSlack + to * 3 / 5 ? 1 : 0;
  };
  if (hs_scan(marks_, text.data(), static_cast<unsigned>(text.size()), 0, scratch, onMark, &c) != HS_SUCCESS) {
    return false;
  }
  return c.cost <= text.size() * 3 / 5;
}

bool LiteralDatabase::Scan(std::string_view text, OnMatch onMatch, void* context) const {
  if (text.size() > UINT32_MAX) return false;
  hs_scratch_t* scratch = scratchFor({all_, plain_, marks_}, serial_);
  if (scratch == nullptr) return false;
  ScanContext c{onMatch, context};
  // Below kSplitBytes the scan for the marked bytes costs more than it can
  // save; with long patterns a few marked bytes' stretches are the text.
  thread_local std::vector<std::pair<size_t, size_t>> stretches;
  stretches.clear();
  if (plain_ == nullptr || text.size() < kSplitBytes || text.size() <= 16 * markedReach_ ||
      !markedStretches(text, scratch, stretches)) {
    return scan(all_, text, 0, scratch, c);
  }
  if (!scan(plain_, text, 0, scratch, c)) return false;
  c.onlyMarked = &marked_;
  for (const auto& [from, to] : stretches) {
    if (!scan(all_, text.substr(from, to - from), from, scratch, c)) return false;
  }
  return true;
}

void CompileLiteralsInBackground(std::weak_ptr<const SampleMatcher> matcher) {
  BackgroundCompiler::get().request(std::move(matcher));
}

}  // namespace kova
