#include "screen/literal_database.h"

#include <hs/hs.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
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

hs_scratch_t* scratchFor(const hs_database* db, uint64_t serial) {
  thread_local ThreadScratch t;
  if (t.fitted != serial) {
    if (hs_alloc_scratch(db, &t.scratch) != HS_SUCCESS) return nullptr;
    t.fitted = serial;
  }
  return t.scratch;
}

struct ScanContext {
  LiteralDatabase::OnMatch onMatch;
  void* context;
};

int onEvent(unsigned int id, unsigned long long /*from*/, unsigned long long to, unsigned int /*flags*/, void* ctx) {
  auto* c = static_cast<ScanContext*>(ctx);
  c->onMatch(c->context, id, static_cast<size_t>(to));
  return 0;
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
  std::vector<unsigned> flags(patterns.size(), 0), ids;
  exprs.reserve(patterns.size());
  lengths.reserve(patterns.size());
  ids.reserve(patterns.size());
  for (const std::string& p : patterns) {
    exprs.push_back(p.data());
    lengths.push_back(p.size());
    ids.push_back(static_cast<unsigned>(ids.size()));
  }
  hs_database_t* db = nullptr;
  hs_compile_error_t* error = nullptr;
  if (hs_compile_lit_multi(exprs.data(), flags.data(), ids.data(), lengths.data(), static_cast<unsigned>(exprs.size()),
                           HS_MODE_BLOCK, nullptr, &db, &error) != HS_SUCCESS) {
    hs_free_compile_error(error);
    return nullptr;
  }
  std::shared_ptr<const LiteralDatabase> compiled(new LiteralDatabase(db));
  LastCompiled& last = lastCompiled();
  std::lock_guard lock(last.mu);
  last.patterns = patterns;
  last.db = compiled;
  return compiled;
}

LiteralDatabase::LiteralDatabase(hs_database* db) : db_(db), serial_(++lastSerial) {}

LiteralDatabase::~LiteralDatabase() { hs_free_database(db_); }

bool LiteralDatabase::Scan(std::string_view text, OnMatch onMatch, void* context) const {
  if (text.size() > UINT32_MAX) return false;
  hs_scratch_t* scratch = scratchFor(db_, serial_);
  if (scratch == nullptr) return false;
  ScanContext c{onMatch, context};
  return hs_scan(db_, text.data(), static_cast<unsigned>(text.size()), 0, scratch, onEvent, &c) == HS_SUCCESS;
}

void CompileLiteralsInBackground(std::weak_ptr<const SampleMatcher> matcher) {
  BackgroundCompiler::get().request(std::move(matcher));
}

}  // namespace kova
