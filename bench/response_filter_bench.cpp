// The answer filter on pages that leak nothing, the common case: the look
// for leaked errors and server banners, the backend address and the CSRF
// field, from a small page to a large one.
#include <benchmark/benchmark.h>

#include <boost/beast/http/fields.hpp>
#include <string>

#include "proxy/response_filter.h"
#include "report/log_manager.h"
#include "util/large_buffers.h"

namespace {

// Large buffers are kept as the server keeps them.
const bool kHeapPolicy = (kova::KeepLargeBuffersInHeap(), true);

// An ordinary page of the given size: a head, then product entries with
// links, classes, prices and prose, and a form.
std::string page(size_t size) {
  std::string out =
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Books - Shop</title>"
      "<link rel=\"stylesheet\" href=\"/static/site.css\"></head><body><header class=\"top\">"
      "<a href=\"/\">Shop</a><nav><a href=\"/books\">Books</a> <a href=\"/music\">Music</a></nav></header>";
  for (int i = 0; out.size() + 300 < size; ++i) {
    out += "<div class=\"item\" id=\"p" + std::to_string(i) + "\"><h2><a href=\"/products/" + std::to_string(1000 + i) +
           "?ref=list\">The Collected Stories, Volume " + std::to_string(i) +
           "</a></h2><p class=\"blurb\">A Selection of short fiction from the last century, with notes "
           "on each author and an Index of places.</p><span class=\"price\">$12.99</span></div>";
  }
  out += "<form method=\"post\" action=\"/cart\"><input name=\"q\"><button>Add</button></form></body></html>";
  if (out.size() < size) out.append(size - out.size(), ' ');
  return out;
}

void BM_FilterCleanPage(benchmark::State& state) {
  kova::DefaultLog().Discard();
  const std::string original = page(static_cast<size_t>(state.range(0)));
  kova::FilterContext ctx;
  ctx.urlPath = "/books";
  ctx.requestHost = "shop.example";
  ctx.backendAddr = "127.0.0.1:8081";
  ctx.csrf = true;
  ctx.csrfField = "<input type=\"hidden\" name=\"kova-csrf\" value=\"abc\">";
  for (auto _ : state) {
    boost::beast::http::fields h;
    std::string body = original;
    auto failure = kova::ModifyResponseBody(h, body, ctx);
    benchmark::DoNotOptimize(failure);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FilterCleanPage)->Arg(170)->Arg(4 << 10)->Arg(64 << 10);

}  // namespace
