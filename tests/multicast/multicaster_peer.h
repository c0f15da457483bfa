// The way in to the multicast thread's own state and helpers, for the tests and the
// benchmarks that drive one step of it (one datagram, one checkpoint, one recast service)
// without the thread, or look at what a handler stored for it.
#pragma once

#include <atomic>
#include <cstdint>

#include "multicast/multicaster.h"

namespace brantis {

// Binds one reference to each piece of a multicaster's state and forwards each call straight to
// it, holding no state of its own. A write through any peer therefore changes the multicaster
// itself, and several peers on one multicaster see the same values. The peer takes no lock, and
// the multicaster must outlive it.
class MulticasterPeer {
 public:
  explicit MulticasterPeer(Multicaster& multicast)
      : multicast_(multicast),
        multicastThread(multicast.multicastThread),
        multicastEvents(multicast.multicastEvents),
        recastList(multicast.recastList),
        lastRecastRequestTime(multicast.lastRecastRequestTime),
        recastWaiting(multicast.recastWaiting),
        passNumber(multicast.passNumber),
        rangeStart(multicast.rangeStart),
        rangeEnd(multicast.rangeEnd),
        rangeRemaining(multicast.rangeRemaining),
        sendPosition(multicast.sendPosition),
        instructionSequence(multicast.instructionSequence),
        paused(multicast.paused),
        lastMulticastResult(multicast.lastMulticastResult),
        lastAnnounceTime(multicast.lastAnnounceTime),
        multicastSocket(multicast.multicastSocket),
        activePacketSize(multicast.activePacketSize),
        activePacketDelayTicks(multicast.activePacketDelayTicks),
        packetBuffer(multicast.packetBuffer),
        dataBatch(multicast.dataBatch),
        interfacePinned(multicast.interfacePinned),
        localAddresses(multicast.localAddresses) {}

  bool openGroupSocket() { return multicast_.openGroupSocket(); }
  // Leaves the stream's place to the caller: the batching test adds `*sent` to sendPosition
  // itself, 4392 + 1464 = 5856.
  Result sendDataDatagram(uint32_t* sent) { return multicast_.sendDataDatagram(sent); }
  Result flushDataBatch() { return multicast_.flushDataBatch(); }
  bool sendAnnouncement() { return multicast_.sendAnnouncement(); }
  bool sendPassEnd() { return multicast_.sendPassEnd(); }
  Result checkpoint(bool endOfPass) { return multicast_.checkpoint(endOfPass); }
  Result serveRecasts() { return multicast_.serveRecasts(); }

 private:
  Multicaster& multicast_;

 public:
  ThreadControl& multicastThread;
  EventFlags& multicastEvents;
  RecastList& recastList;
  std::atomic<int64_t>& lastRecastRequestTime;
  std::atomic<bool>& recastWaiting;
  std::atomic<uint32_t>& passNumber;
  std::atomic<uint64_t>& rangeStart;
  std::atomic<uint64_t>& rangeEnd;
  // Kept in step with rangeEnd and sendPosition by whoever sets them: 20000 - 4392 = 15608 for the
  // whole image, 5608 once rangeEnd is cut to 10000.
  std::atomic<uint64_t>& rangeRemaining;
  std::atomic<uint64_t>& sendPosition;
  std::atomic<uint32_t>& instructionSequence;
  std::atomic<bool>& paused;
  std::atomic<Result>& lastMulticastResult;
  int64_t& lastAnnounceTime;
  Socket& multicastSocket;
  uint32_t& activePacketSize;
  // At zero, with dataBatch reserved, datagrams gather in the batch instead of leaving one by one.
  uint32_t& activePacketDelayTicks;
  // A reference to the pointer itself, so a buffer allocated or nulled here is the multicaster's
  // own.
  uint8_t*& packetBuffer;
  DatagramBatch& dataBatch;
  bool& interfacePinned;
  GrowArray<sockaddr_storage>& localAddresses;
};

}  // namespace brantis
