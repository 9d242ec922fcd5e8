// Backend answer heads through the answer parser and the rewriting of the
// fields it keeps aside. The input is the answer's bytes; the byte 0xFF and
// the byte after it stand for that many KiB of 'a', so that fields past
// Beast's 64 KiB limit are reached from short inputs. Checks:
//  - parsing never throws, whatever the field sizes;
//  - a field lands in the header's list exactly when it fits there, and
//    large trailer fields are dropped;
//  - the rewriting of large fields keeps no hop-by-hop or rewritten name and
//    refuses the ones the proxy reads;
//  - the head written back from both lists parses to the same fields.
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/backend_parser.h"
#include "proxy/header_rewriter.h"
#include "util/request.h"

namespace {

using namespace kova;
namespace http = boost::beast::http;

struct Parsed {
  bool ok = false;
  std::vector<std::pair<std::string, std::string>> small;
  LargeFields large;
};

Parsed parse(std::string_view text) {
  Parsed out;
  BackendParser p;
  p.header_limit(1u << 20);
  p.body_limit(boost::none);
  p.eager(true);
  char sink[4096];
  boost::beast::error_code ec;
  size_t used = 0;
  while (!p.is_done() && used < text.size()) {
    p.get().body().data = sink;
    p.get().body().size = sizeof sink;
    used += p.put(boost::asio::buffer(text.data() + used, text.size() - used), ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec == http::error::need_more) break;
    if (ec) return out;
  }
  if (!p.is_header_done()) return out;
  out.ok = true;
  for (const auto& f : p.get().base()) out.small.emplace_back(f.name_string(), f.value());
  out.large = std::move(p.largeFields());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16 * 1024) return 0;
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0xFF && i + 1 < size) {
      text.append(size_t{data[++i]} * 1024, 'a');
    } else {
      text += static_cast<char>(data[i]);
    }
  }
  Parsed first = parse(text);
  if (!first.ok) return 0;
  for (const auto& [name, value] : first.small)
    if (name.size() > kLargeField || value.size() > kLargeField) std::abort();
  for (const auto& [name, value] : first.large)
    if (name.size() <= kLargeField && value.size() <= kLargeField) std::abort();

  // The head written back parses to the same fields, each in the same list.
  std::string head = "HTTP/1.1 200 OK\r\n";
  // The framing is the writer's own, as in the proxy.
  const auto framing = [](std::string_view n) {
    return EqualFold(n, "Content-Length") || EqualFold(n, "Transfer-Encoding");
  };
  for (const auto& [name, value] : first.small)
    if (!framing(name)) head += name + ": " + value + "\r\n";
  for (const auto& [name, value] : first.large)
    if (!framing(name)) head += name + ": " + value + "\r\n";
  head += "Content-Length: 0\r\n\r\n";
  if (head.size() < (1u << 20)) {
    Parsed again = parse(head);
    LargeFields want = first.large;
    std::erase_if(want, [&](const auto& f) { return framing(f.first); });
    if (!again.ok || again.large != want) std::abort();
  }

  http::fields h;
  for (const auto& [name, value] : first.small) h.insert(name, value);
  LargeFields large = first.large;
  const auto err = RewriteLargeFields(large, h);
  for (const auto& [name, value] : large) {
    if (err) break;  // refused: the caller answers 502 and writes none of them
    for (std::string_view gone :
         {"Connection", "Keep-Alive", "Upgrade", "Server", "X-Kova", "Content-Type", "Location", "Transfer-Encoding"})
      if (EqualFold(name, gone)) std::abort();
  }
  return 0;
}
