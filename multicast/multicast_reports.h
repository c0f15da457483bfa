// How a multicast tells its owner what happened: the state changes the front-ends show and the
// notice that a multicast meant to end the program is done, and each ready client that left.
#pragma once

#include <cstdint>

namespace brantis {

struct Departure;

enum StateChange : int32_t {
  ServerStarted = 1,
  ServerStopped = 2,
  MulticastStarted = 3,
  MulticastStopped = 4,
  MulticastPaused = 5,
  MulticastResumed = 6,
};

class MulticastReports {
 public:
  virtual ~MulticastReports() = default;

  // Run on the reporting thread (session or multicast thread, or the front-end's own for 5
  // and 6); implementations must hand over and return without waiting for their front-end.
  // onMulticastDone runs on the multicast thread after it counts as finished, when
  // exitWhenDone is set; it must not stop the multicast itself (the stop waits for it).
  virtual void onStateChange(int32_t code) = 0;
  virtual void onMulticastDone() = 0;
  // Runs on the multicast thread, holding no lock, once for each ready client it finds gone
  // (left, or dropped) before Multicast finished was sent; the roll keeps it for the verdict
  // whether or not a front-end reports it here.
  virtual void onReadyClientLeft(const Departure& departure) { static_cast<void>(departure); }
};

}  // namespace brantis
