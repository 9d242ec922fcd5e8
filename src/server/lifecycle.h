// The graceful stop: once draining, connections are closed after the answer
// in hand, and the stopper waits for the requests in flight.
#pragma once

#include <chrono>

namespace kova {

void BeginDrain();
bool Draining();

// Waits until no request is in flight or timeout has passed; true when none
// is left.
bool WaitForRequests(std::chrono::steady_clock::duration timeout);

}  // namespace kova
