/*
 * Runs a thread that takes datagrams from the group socket, claims their bytes in the shared held
 * ranges and publishes those with new bytes to the writer's ring. Datagrams are received straight
 * into the ring's free buffers, or, when the socket coalesces them, into a staging area from which
 * they are split and copied; both ways end in processBatch. Announcements and pass ends go into a
 * small locked queue, with an eventfd to wake the control thread. To lose nothing that already
 * arrived, a caller requests a drain and waits for its ticket before calling stop.
 */
#include "client/datagram_receiver.h"

#include <netinet/udp.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

#include "client/group_socket.h"
#include "client/received_datagram.h"
#include "platform/memory.h"
#include "protocol/datagrams.h"

namespace brantis {

namespace {

// The longest the thread waits in one go for datagrams or for room in the ring; a stop or a
// drain wakes it from the first at once, and the writer from the second.
constexpr uint32_t WaitMs = 20;

// The segment size of a coalesced message, from its UDP_GRO control message; 0 when it has
// none (a single datagram).
uint32_t segmentSize(const msghdr& header) {
  // The const_casts only satisfy the CMSG_NXTHDR macro; nothing is written through them.
  for (const cmsghdr* control = CMSG_FIRSTHDR(&header); control != nullptr;
       control = CMSG_NXTHDR(const_cast<msghdr*>(&header), const_cast<cmsghdr*>(control))) {
    if (control->cmsg_level == SOL_UDP && control->cmsg_type == UDP_GRO &&
        control->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int size = 0;
      // Copied bytewise, since the control data need not be aligned for an int.
      std::memcpy(&size, CMSG_DATA(control), sizeof(size));
      return size > 0 ? static_cast<uint32_t>(size) : 0;
    }
  }
  return 0;
}

}  // namespace

DatagramReceiver::~DatagramReceiver() {
  // The thread uses both descriptors and the staging area, so it has to be joined before they go.
  stop();
  if (eventDescriptor_ >= 0) {
    close(eventDescriptor_);
  }
  if (wakeDescriptor_ >= 0) {
    close(wakeDescriptor_);
  }
  release(staging_);
}

bool DatagramReceiver::start(const ReceiverSettings& settings) {
  // A ring buffer must hold the largest datagram because receives write straight into it. A thread
  // that has not been stopped also makes start fail.
  if (thread_.joinable() || settings.ring == nullptr || settings.held == nullptr ||
      settings.packetSize < MinPacketSize ||
      settings.ring->bufferSize() < largestDatagram(settings.packetSize)) {
    return false;
  }
  settings_ = settings;
  receiveSize_ = largestDatagram(settings.packetSize);
  // A xorshift state of 0 stays 0, and dropThisOne would then drop each data datagram at any
  // fraction above 0.
  random_ = settings.dropSeed == 0 ? 0x9E3779B97F4A7C15ull : settings.dropSeed;
  if (eventDescriptor_ < 0) {
    eventDescriptor_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (eventDescriptor_ < 0) {
      return false;
    }
  }
  if (wakeDescriptor_ < 0) {
    wakeDescriptor_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeDescriptor_ < 0) {
      return false;
    }
  }
  coalescing_ = receivesCoalesced(settings.socket);
  if (coalescing_ && staging_ == nullptr) {
    staging_ = static_cast<uint8_t*>(allocate(static_cast<size_t>(StagingMessages) * StagingBytes));
    if (staging_ == nullptr) {
      return false;
    }
  }
  // Messages left in staging by an earlier run must not be taken for new ones.
  stagedCount_ = 0;
  stagedMessage_ = 0;
  stagedOffset_ = 0;
  // Cleared before the thread exists; after an earlier stop it would otherwise leave its loop at
  // once.
  stopping_.store(false);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void DatagramReceiver::stop() {
  if (!thread_.joinable()) {
    return;
  }
  // The flag is set before the wake-up, so the woken thread finds it. Datagrams still in the
  // socket or in staging are not processed any more.
  stopping_.store(true, std::memory_order_release);
  wakeThread();
  thread_.join();
}

void DatagramReceiver::wakeThread() {
  const uint64_t one = 1;
  // A full counter already means "awake"; nothing else can fail on a valid descriptor.
  [[maybe_unused]] const ssize_t written = write(wakeDescriptor_, &one, sizeof(one));
}

void DatagramReceiver::run() {
  while (!stopping_.load(std::memory_order_acquire)) {
    // Done in each round, also in idle ones, so that the end of a busy spell is reported even when
    // no datagrams come in.
    updateBusy();
    // Without a free entry nothing is received; datagrams wait in the socket's buffer, and the
    // kernel drops them only when that is full.
    const uint32_t room = settings_.ring->freeEntries();
    if (room == 0) {
      settings_.ring->waitForSpace(WaitMs);
      continue;
    }
    const uint32_t batch = room < ReceiveBatch ? room : ReceiveBatch;
    if (!coalescing_) {
      receiveBatch(batch);
    } else if (stagedMessage_ < stagedCount_) {
      // Staged messages come first, because the next receive overwrites their buffers.
      processStaged(batch);
    } else {
      receiveStaged();
    }
  }
}

msghdr& DatagramReceiver::prepareMessage(uint32_t index, uint8_t* buffer, uint32_t size) {
  vectors_[index] = iovec{buffer, size};
  msghdr& header = messages_[index].msg_hdr;
  // Built afresh for each receive, as the kernel overwrites the name length, control length and
  // flags with its results.
  header = msghdr{};
  header.msg_name = &senders_[index];
  header.msg_namelen = sizeof(senders_[index]);
  header.msg_iov = &vectors_[index];
  header.msg_iovlen = 1;
  messages_[index].msg_len = 0;
  return header;
}

void DatagramReceiver::receiveBatch(uint32_t room) {
  // Read before the receive: when the socket then turns out empty, everything that was in it
  // when this drain was asked for has been taken.
  const uint64_t ticket = drainRequested_.load(std::memory_order_acquire);
  for (uint32_t index = 0; index < room; ++index) {
    prepareMessage(index, settings_.ring->producerEntry(index).buffer, receiveSize_);
  }
  // Datagram i lands in the buffer of free entry i. The entries stay with this thread until
  // processBatch publishes them, so those it does not need are simply used again.
  const int received = recvmmsg(settings_.socket, messages_, room, MSG_DONTWAIT, nullptr);
  if (received <= 0) {
    waitAfterNothing(received, ticket);
    return;
  }
  for (uint32_t index = 0; index < static_cast<uint32_t>(received); ++index) {
    const msghdr& header = messages_[index].msg_hdr;
    batch_[index] = BatchDatagram{settings_.ring->producerEntry(index).buffer, messages_[index].msg_len,
                                  (header.msg_flags & MSG_TRUNC) != 0,
                                  header.msg_namelen != 0 && sentByServer(senders_[index], settings_.server)};
  }
  processBatch(batch_, static_cast<uint32_t>(received), true);
}

void DatagramReceiver::receiveStaged() {
  // As in receiveBatch: read before the receive.
  const uint64_t ticket = drainRequested_.load(std::memory_order_acquire);
  for (uint32_t index = 0; index < StagingMessages; ++index) {
    msghdr& header =
        prepareMessage(index, staging_ + static_cast<size_t>(index) * StagingBytes, StagingBytes);
    header.msg_control = controls_[index];
    // The room for control data has to be given anew each time; without it the kernel could not
    // report the segment size.
    header.msg_controllen = sizeof(controls_[index]);
  }
  const int received = recvmmsg(settings_.socket, messages_, StagingMessages, MSG_DONTWAIT, nullptr);
  if (received <= 0) {
    // This receive starts only once all staged messages were processed, so an empty socket
    // completes a drain here as well.
    waitAfterNothing(received, ticket);
    return;
  }
  for (uint32_t index = 0; index < static_cast<uint32_t>(received); ++index) {
    const msghdr& header = messages_[index].msg_hdr;
    staged_[index] =
        StagedMessage{messages_[index].msg_len, segmentSize(header), (header.msg_flags & MSG_TRUNC) != 0,
                      header.msg_namelen != 0 && sentByServer(senders_[index], settings_.server)};
  }
  stagedCount_ = static_cast<uint32_t>(received);
  stagedMessage_ = 0;
  stagedOffset_ = 0;
}

void DatagramReceiver::processStaged(uint32_t room) {
  // Every datagram of a message is what a receive of it alone would have given: the last may
  // be shorter, one larger than a receive buffer is truncated, and so is one the receive cut.
  uint32_t count = 0;
  // A message may be split over several calls, with stagedOffset_ marking where to go on. For 3500
  // bytes in segments of 1472 and room for 2, this call takes 1472 + 1472 and stops at offset
  // 2944; the next takes the last 556.
  while (count < room && stagedMessage_ < stagedCount_) {
    const StagedMessage& message = staged_[stagedMessage_];
    const uint32_t left = message.length - stagedOffset_;
    // Segment size 0 means a single datagram, so the whole message is taken. An empty message
    // still gives one datagram of length 0 and is passed over.
    const uint32_t length = message.segment != 0 && message.segment < left ? message.segment : left;
    const bool last = stagedOffset_ + length == message.length;
    batch_[count++] =
        BatchDatagram{staging_ + static_cast<size_t>(stagedMessage_) * StagingBytes + stagedOffset_, length,
                      length > receiveSize_ || (last && message.truncated), message.fromServer};
    stagedOffset_ += length;
    if (last) {
      ++stagedMessage_;
      stagedOffset_ = 0;
    }
  }
  processBatch(batch_, count, false);
}

void DatagramReceiver::waitAfterNothing(int received, uint64_t ticket) {
  // errno is read before any other call can change it. A count of 0 is treated like an empty
  // socket.
  const int error = received < 0 ? errno : EAGAIN;
  if (error == EINTR) {
    return;
  }
  // Any other failure (memory, say) loses what the socket held; it is recast like any loss.
  if ((error == EAGAIN || error == EWOULDBLOCK) && drainDone_.load(std::memory_order_acquire) < ticket) {
    {
      // Stored under the lock, or a waiter could test the old value, miss the notification and
      // sleep on until its time-out.
      std::lock_guard<std::mutex> hold(drainLock_);
      drainDone_.store(ticket, std::memory_order_release);
    }
    drainChanged_.notify_all();
  }
  SocketWaitEntry entries[2] = {{settings_.socket, SocketWaitReadable, 0},
                                {wakeDescriptor_, SocketWaitReadable, 0}};
  if (waitForSockets(entries, 2, static_cast<int32_t>(WaitMs)) > 0 && entries[1].revents != 0) {
    uint64_t value = 0;
    // Resets the counter; left readable, it would end each later wait at once.
    [[maybe_unused]] const ssize_t taken = read(wakeDescriptor_, &value, sizeof(value));
  }
}

// inRing: datagram i is in the buffer of producer entry i, and entries swap buffers; else the
// datagrams are elsewhere and the new ones are copied into the entries.
void DatagramReceiver::processBatch(const BatchDatagram* datagrams, uint32_t count, bool inRing) {
  // A data datagram that goes on to be claimed: its place in the batch and the image bytes it
  // carries.
  struct Kept {
    uint32_t index;
    uint64_t position;
    uint64_t length;
  };
  Kept kept[ReceiveBatch];
  uint32_t keptCount = 0;
  // Each datagram yields at most one event or one kept entry, so arrays of ReceiveBatch suffice
  // for both.
  GroupEvent events[ReceiveBatch];
  uint32_t eventCount = 0;
  uint64_t foreign = 0;
  uint64_t ignored = 0;
  uint64_t dropped = 0;

  for (uint32_t index = 0; index < count; ++index) {
    const BatchDatagram& received = datagrams[index];
    if (!received.fromServer) {
      ++foreign;
      continue;
    }
    const ReceivedDatagram datagram =
        classifyDatagram(received.bytes, received.length, received.truncated, settings_.imageSize);
    switch (datagram.verdict) {
      case DatagramVerdict::Data:
        // Dropped before the claim, so its bytes stay missing and have to be recast as after a
        // real loss.
        if (dropThisOne()) {
          ++dropped;
        } else {
          kept[keptCount++] = Kept{index, datagram.position, datagram.length};
        }
        break;
      case DatagramVerdict::Announcement:
        events[eventCount++] = GroupEvent{GroupEventKind::Announcement, datagram.position, datagram.length};
        break;
      case DatagramVerdict::PassEnd:
        events[eventCount++] = GroupEvent{GroupEventKind::PassEnd, datagram.position, 0};
        break;
      case DatagramVerdict::Truncated:
      case DatagramVerdict::Malformed:
      case DatagramVerdict::OutsideImage:
        ++ignored;
        break;
    }
  }

  uint32_t pieceCounts[ReceiveBatch];
  ByteRange pieces[ReceiveBatch][MaxPiecesPerDatagram];
  if (keptCount != 0) {
    // One lock for the whole batch, held only for the claims, keeps the control thread's wait for
    // the ranges short.
    std::lock_guard<std::mutex> hold(settings_.held->lock);
    for (uint32_t index = 0; index < keptCount; ++index) {
      pieceCounts[index] = settings_.held->ranges.claim(kept[index].position, kept[index].length,
                                                        pieces[index], MaxPiecesPerDatagram);
    }
  }

  // Move the datagrams with new bytes to the front of the batch, swapping buffers (or copy
  // them there), so that the published entries follow each other and every other buffer is
  // free for the next batch.
  uint32_t published = 0;
  uint64_t newBytes = 0;
  for (uint32_t index = 0; index < keptCount; ++index) {
    // No pieces means that it brings no new bytes, as with a repeated datagram; its buffer is left
    // for reuse.
    if (pieceCounts[index] == 0) {
      continue;
    }
    RingEntry& target = settings_.ring->producerEntry(published);
    if (!inRing) {
      std::memcpy(target.buffer, datagrams[kept[index].index].bytes, DataHeaderSize + kept[index].length);
    } else if (kept[index].index != published) {
      // If only datagrams 0 and 5 bring new bytes, entry 5 swaps buffers with entry 1. The target
      // is never ahead of the datagram, so the buffer swapped away is one no longer needed.
      std::swap(settings_.ring->producerEntry(kept[index].index).buffer, target.buffer);
    }
    target.pieceCount = pieceCounts[index];
    for (uint32_t piece = 0; piece < pieceCounts[index]; ++piece) {
      const ByteRange& part = pieces[index][piece];
      // The offset counts from the start of the buffer, header included. If a datagram holds
      // positions 10000 to 11000 and only 10400 onwards is new, the piece starts at 10400, at
      // offset DataHeaderSize + 400, with 600 bytes.
      target.pieces[piece] =
          WritePiece{part.start, static_cast<uint32_t>(DataHeaderSize + (part.start - kept[index].position)),
                     static_cast<uint32_t>(part.end - part.start)};
      newBytes += part.end - part.start;
    }
    ++published;
  }
  settings_.ring->publish(published);
  // Posted after the claims, so when the control thread learns of a pass end, the held ranges
  // already include the data taken ahead of it.
  if (eventCount != 0) {
    postEvents(events, eventCount);
  }

  datagrams_.fetch_add(count, std::memory_order_relaxed);
  foreign_.fetch_add(foreign, std::memory_order_relaxed);
  ignored_.fetch_add(ignored, std::memory_order_relaxed);
  dataDatagrams_.fetch_add(keptCount + dropped, std::memory_order_relaxed);
  dropped_.fetch_add(dropped, std::memory_order_relaxed);
  newData_.fetch_add(published, std::memory_order_relaxed);
  newBytes_.fetch_add(newBytes, std::memory_order_relaxed);
  // Recasts are not told apart by their content: while they are awaited, each datagram with new
  // bytes counts as one.
  if (recastAwaited_.load(std::memory_order_relaxed)) {
    recastData_.fetch_add(published, std::memory_order_relaxed);
  }
}

// Two marks keep the reports from flickering. With highWater 3000 and lowWater 1000, busy is
// reported at a depth of 3000 and its end only at 1000; in between nothing changes. The callback
// runs on the receive thread, so time spent in it delays receiving.
void DatagramReceiver::updateBusy() {
  if (settings_.highWater == 0 || settings_.reportBusy == nullptr) {
    return;
  }
  const uint32_t depth = settings_.ring->depth();
  const bool busy = busy_.load(std::memory_order_relaxed);
  if (!busy && depth >= settings_.highWater) {
    busy_.store(true, std::memory_order_relaxed);
    busyReports_.fetch_add(1, std::memory_order_relaxed);
    settings_.reportBusy(settings_.busyContext, true);
  } else if (busy && depth <= settings_.lowWater) {
    busy_.store(false, std::memory_order_relaxed);
    settings_.reportBusy(settings_.busyContext, false);
  }
}

void DatagramReceiver::postEvents(const GroupEvent* events, uint32_t count) {
  uint64_t lost = 0;
  {
    std::lock_guard<std::mutex> hold(eventLock_);
    for (uint32_t index = 0; index < count; ++index) {
      // A full queue keeps the older events and only counts the new ones as lost.
      if (eventCount_ == EventCapacity) {
        ++lost;
      } else {
        events_[eventCount_++] = events[index];
      }
    }
  }
  eventsLost_.fetch_add(lost, std::memory_order_relaxed);
  const uint64_t one = 1;
  // The descriptor only wakes the control thread; a full counter is still readable.
  [[maybe_unused]] const ssize_t written = write(eventDescriptor_, &one, sizeof(one));
}

uint32_t DatagramReceiver::takeEvents(GroupEvent* out, uint32_t capacity) {
  uint64_t value = 0;
  // The descriptor is reset before the queue is read. An event posted in between at worst causes
  // one look at an empty queue; in the reverse order its wake-up could be wiped out.
  [[maybe_unused]] const ssize_t got = read(eventDescriptor_, &value, sizeof(value));
  std::lock_guard<std::mutex> hold(eventLock_);
  const uint32_t taken = eventCount_ < capacity ? eventCount_ : capacity;
  std::memcpy(out, events_, sizeof(GroupEvent) * taken);
  // The events left over move to the front and keep their order.
  std::memmove(events_, events_ + taken, sizeof(GroupEvent) * (eventCount_ - taken));
  eventCount_ -= taken;
  if (eventCount_ != 0) {
    // Still some left: keep the descriptor readable for the next look.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(eventDescriptor_, &one, sizeof(one));
  }
  return taken;
}

uint64_t DatagramReceiver::requestDrain() {
  // fetch_add gives the former count, so after four requests the next ticket is 5. The wake-up
  // follows, so that a sleeping thread starts a receive that sees it.
  const uint64_t ticket = drainRequested_.fetch_add(1, std::memory_order_acq_rel) + 1;
  wakeThread();
  return ticket;
}

bool DatagramReceiver::waitDrained(uint64_t ticket, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> hold(drainLock_);
  // One empty receive can settle several tickets, hence >=. The result is false when the time runs
  // out, for instance because datagrams keep coming and the socket is not found empty.
  return drainChanged_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                                [&] { return drainDone_.load(std::memory_order_acquire) >= ticket; });
}

ReceiverCounts DatagramReceiver::counts() const {
  // The values are loaded one by one, so while the thread runs they may stem from different
  // moments; after stop they belong together.
  return ReceiverCounts{
      datagrams_.load(std::memory_order_relaxed),  foreign_.load(std::memory_order_relaxed),
      ignored_.load(std::memory_order_relaxed),    dataDatagrams_.load(std::memory_order_relaxed),
      newData_.load(std::memory_order_relaxed),    newBytes_.load(std::memory_order_relaxed),
      recastData_.load(std::memory_order_relaxed), dropped_.load(std::memory_order_relaxed),
      eventsLost_.load(std::memory_order_relaxed), busyReports_.load(std::memory_order_relaxed)};
}

bool DatagramReceiver::dropThisOne() {
  if (settings_.dropFraction <= 0) {
    return false;
  }
  // xorshift64*: cheap, and the same seed drops the same datagrams.
  random_ ^= random_ >> 12;
  random_ ^= random_ << 25;
  random_ ^= random_ >> 27;
  const uint64_t value = random_ * 0x2545F4914F6CDD1Dull;
  // The top 53 bits, scaled by 2^-53, give a number from 0 up to but not including 1. A fraction
  // of 0.25 thus drops about one in four, and 1 drops all.
  return static_cast<double>(value >> 11) * 0x1.0p-53 < settings_.dropFraction;
}

}  // namespace brantis
