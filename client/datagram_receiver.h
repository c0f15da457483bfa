// The receive thread: takes the group's datagrams in batches of up to 64 (recvmmsg) straight
// into the write ring's buffers, keeps only what the server sent, claims the new bytes in the
// held ranges once per batch, and hands the data to the writer thread and the announcements
// and ends of pass to the control thread. On a socket with UDP GRO on it takes coalesced
// messages (up to 64 KiB of one sender's datagrams back to back) into staging buffers instead,
// cuts them into their datagrams and copies the new ones into ring entries. It reports Busy
// when the writer falls behind (the ring fills past its high-water mark) and Not busy once it
// has caught up (low-water mark).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "client/held_ranges.h"
#include "client/write_ring.h"
#include "platform/socket.h"

namespace brantis {

constexpr uint32_t ReceiveBatch = 64;
// Coalesced messages taken per receive, and the bytes staged for each: the largest UDP
// payload (65507 over IPv4) with room to spare. Sixteen carry up to some 700 datagrams of the
// default size per system call, eleven times a plain batch, in 1 MiB that is still in the
// cache when its datagrams are copied into the ring; 64 of them (4 MiB, out of the cache
// before the copy) would save only about one system call per thousand datagrams more.
constexpr uint32_t StagingMessages = 16;
constexpr uint32_t StagingBytes = 65536;

enum class GroupEventKind : uint8_t { Announcement, PassEnd };

// Announcement: position = range start, length = range length. End of pass: position.
struct GroupEvent {
  GroupEventKind kind;
  uint64_t position;
  uint64_t length;
};

// Called on the receive thread when the busy state changes; sends Busy or Not busy.
using BusyReport = void (*)(void* context, bool busy);

struct ReceiverSettings {
  Socket socket = InvalidSocket;  // the group socket, non-blocking
  sockaddr_storage server{};      // datagrams from other addresses are ignored
  uint64_t imageSize = 0;
  // The session's packet size. Datagrams up to largestDatagram(packetSize) are taken; larger
  // ones are truncated and ignored.
  uint32_t packetSize = 0;
  SharedHeldRanges* held = nullptr;
  WriteRing* ring = nullptr;  // buffers of at least largestDatagram(packetSize) bytes
  uint32_t highWater = 0;     // ring depth at which Busy is reported
  uint32_t lowWater = 0;      // ring depth at or below which Not busy follows
  BusyReport reportBusy = nullptr;
  void* busyContext = nullptr;
  // Test setting: this share of the server's data datagrams is thrown away as if lost,
  // chosen by a generator seeded with dropSeed.
  double dropFraction = 0;
  uint64_t dropSeed = 0;
};

// Counted per datagram: a coalesced message counts as the datagrams it carries.
struct ReceiverCounts {
  uint64_t datagrams;      // every datagram received, whatever it was
  uint64_t foreign;        // from an address other than the server's
  uint64_t ignored;        // truncated, malformed, or outside the image
  uint64_t dataDatagrams;  // the server's data datagrams inside the image
  uint64_t newData;        // ... of those, the ones that brought bytes not held before
  uint64_t newBytes;
  uint64_t recastData;   // new-data datagrams that arrived while a recast was awaited
  uint64_t dropped;      // thrown away by the test setting
  uint64_t eventsLost;   // markers that found the event queue full (the server repeats them)
  uint64_t busyReports;  // times Busy was reported
};

class DatagramReceiver {
 public:
  static constexpr uint32_t EventCapacity = 64;

  DatagramReceiver() = default;
  ~DatagramReceiver();
  DatagramReceiver(const DatagramReceiver&) = delete;
  DatagramReceiver& operator=(const DatagramReceiver&) = delete;

  // False when the event descriptors, the staging buffers (a socket with UDP GRO on) or the
  // thread could not be had.
  bool start(const ReceiverSettings& settings);
  // Ends the thread (waking it from its wait for datagrams) and joins it; what it published
  // stays in the ring.
  void stop();

  // Readable while group events wait; takeEvents empties it.
  int eventDescriptor() const { return eventDescriptor_; }
  // Moves up to `capacity` waiting events, oldest first, into `out`; the number moved.
  uint32_t takeEvents(GroupEvent* out, uint32_t capacity);

  // A drain: every datagram that was in the socket when requestDrain returned has been taken
  // and its bytes claimed once waitDrained(ticket) returns true. requestDrain wakes the thread
  // from its wait for datagrams, so an idle socket is found empty at once.
  uint64_t requestDrain();
  bool waitDrained(uint64_t ticket, uint32_t timeoutMs);

  // While set, new data counts as recast data.
  void setRecastAwaited(bool awaited) { recastAwaited_.store(awaited, std::memory_order_relaxed); }

  ReceiverCounts counts() const;
  bool busy() const { return busy_.load(std::memory_order_relaxed); }

 private:
  // One datagram of a batch, wherever its bytes are.
  struct BatchDatagram {
    const uint8_t* bytes;
    uint32_t length;
    bool truncated;   // larger than the session's largest datagram, or cut by the receive
    bool fromServer;  // sent from the server's address
  };
  // A coalesced message in its staging buffer; segment 0: one datagram, not coalesced.
  struct StagedMessage {
    uint32_t length;
    uint32_t segment;
    bool truncated;
    bool fromServer;
  };

  void run();
  // Message `index` of the next receive, into `size` bytes at buffer, its sender's address
  // kept; no control data.
  msghdr& prepareMessage(uint32_t index, uint8_t* buffer, uint32_t size);
  void receiveBatch(uint32_t room);
  void receiveStaged();
  void processStaged(uint32_t room);
  void processBatch(const BatchDatagram* datagrams, uint32_t count, bool inRing);
  void waitAfterNothing(int received, uint64_t ticket);
  // Ends the thread's wait for datagrams (a stop, a drain).
  void wakeThread();
  void updateBusy();
  void postEvents(const GroupEvent* events, uint32_t count);
  bool dropThisOne();

  ReceiverSettings settings_;
  uint32_t receiveSize_ = 0;  // largestDatagram(settings_.packetSize)
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  int eventDescriptor_ = -1;
  // Readable once a stop or a drain was asked for; the thread waits on it beside the socket.
  int wakeDescriptor_ = -1;

  // Preallocated for one batch: the message headers, their single buffers and senders, and
  // the datagrams as processBatch takes them.
  mmsghdr messages_[ReceiveBatch];
  iovec vectors_[ReceiveBatch];
  sockaddr_storage senders_[ReceiveBatch];
  BatchDatagram batch_[ReceiveBatch];

  // The coalesced path, only on a socket with UDP GRO on: StagingMessages buffers of
  // StagingBytes, each message's UDP_GRO control message, and the messages of the last
  // receive. Datagrams from stagedMessage_ at stagedOffset_ on have not been processed yet;
  // they wait there while the ring is full, and the socket is read again only once none is
  // left, so nothing the system delivered is lost for want of ring entries.
  bool coalescing_ = false;
  uint8_t* staging_ = nullptr;
  alignas(cmsghdr) uint8_t controls_[StagingMessages][CMSG_SPACE(sizeof(int))];
  StagedMessage staged_[StagingMessages];
  uint32_t stagedCount_ = 0;
  uint32_t stagedMessage_ = 0;
  uint32_t stagedOffset_ = 0;

  // Guards the event queue; taken by the receive thread once per batch that carried a
  // marker, and by the control thread to take the events.
  std::mutex eventLock_;
  GroupEvent events_[EventCapacity];
  uint32_t eventCount_ = 0;

  // Guards nothing but the drain hand-over's wait.
  std::mutex drainLock_;
  std::condition_variable drainChanged_;
  std::atomic<uint64_t> drainRequested_{0};
  std::atomic<uint64_t> drainDone_{0};

  std::atomic<bool> recastAwaited_{false};
  std::atomic<bool> busy_{false};
  uint64_t random_ = 0;

  std::atomic<uint64_t> datagrams_{0};
  std::atomic<uint64_t> foreign_{0};
  std::atomic<uint64_t> ignored_{0};
  std::atomic<uint64_t> dataDatagrams_{0};
  std::atomic<uint64_t> newData_{0};
  std::atomic<uint64_t> newBytes_{0};
  std::atomic<uint64_t> recastData_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> eventsLost_{0};
  std::atomic<uint64_t> busyReports_{0};
};

}  // namespace brantis
