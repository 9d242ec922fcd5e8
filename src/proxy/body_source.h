// A request body that has not been read yet: the front server hands it to
// the backend client, which pulls it piece by piece while forwarding, so a
// body that no check needs never sits in memory whole.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>

#include "util/result.h"

namespace kova {

class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to cap bytes into buf; 0 at the end of the body.
  virtual boost::asio::awaitable<Result<size_t>> Read(char* buf, size_t cap) = 0;
};

}  // namespace kova
