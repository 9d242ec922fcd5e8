// A connection over its client's cap that sends a request at once is told
// 503 with Retry-After instead of seeing a silent close, without any
// backend work: a client whose cap is held by keep-alive connections learns
// to come back. Only a few such connections wait at a time, each briefly:
// beyond that, or with no whole request head in time, the connection is
// closed unanswered, as before.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>

namespace kova {

struct OverCapAnswer {
  static constexpr size_t kMaxWaiting = 64;
  static constexpr size_t kMaxHead = 8192;
  static constexpr std::chrono::milliseconds kWait{500};
  static constexpr int kRetryAfterSeconds = 1;
};

// Takes the connection over: reads one request head within kWait, answers
// it 503 and closes; closes at once when kMaxWaiting others wait.
void AnswerOverCap(boost::asio::ip::tcp::socket sock);

// Answered with 503 since the start (for the metrics).
size_t OverCapAnswered();

}  // namespace kova
