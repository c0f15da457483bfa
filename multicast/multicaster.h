// The multicast thread and everything it owns: the passes steered by the clients' instructions,
// the group socket with its packet buffer and batch, the recast list and the range being sent.
// The session thread hands it ranges and recast positions through the operations below.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>

#include "multicast/datagram_batch.h"
#include "multicast/image_file_set.h"
#include "multicast/multicast_reports.h"
#include "multicast/multicast_roll.h"
#include "multicast/multicast_settings.h"
#include "multicast/pace_control.h"
#include "multicast/recast_list.h"
#include "platform/socket.h"
#include "protocol/result.h"
#include "server/client_table.h"
#include "server/event_flags.h"
#include "server/thread_control.h"
#include "support/grow_array.h"

namespace brantis {

// Bits of the multicast thread's flags, signalled by the instructions handler.
constexpr uint32_t MulticastRangeBit = 0x8;
constexpr uint32_t MulticastWaitBit = 0x10;
constexpr uint32_t MulticastDoneBit = 0x100;

class Multicaster {
 public:
  // The table, the set, the settings and the reports belong to the owner and outlive this.
  Multicaster(ClientTable& clientTable, ImageFileSet& imageFiles, const MulticastSettings& configuration,
              MulticastReports& reporting);
  ~Multicaster();
  Multicaster(const Multicaster&) = delete;
  Multicaster& operator=(const Multicaster&) = delete;

  // The owner's. start starts the thread; false when it could not be created. stop wakes a
  // running thread, waits until it finished and, when it reports that it is done, until that
  // report returned.
  bool start();
  void stop();
  bool isRunning() const { return multicastThread.isRunning(); }
  // True while a stop of the thread is under way: from its request until the thread finished.
  bool isStopping() const { return multicastThread.stopping.load() != 0; }

  // The session thread's, as it handles the clients' messages.
  //
  // A client's instructions in answer to request `sequence`: false, with nothing stored, when
  // that is not the request the multicast thread waits on (a late answer). Otherwise the range
  // from start (length bytes, cut at the last position) becomes the one to send and the
  // multicast thread is woken: to send it, to end (start EndOfSeries, length 0: nothing more is
  // needed) or to wait longer (length 0). A range or the end takes InstructionsPending from
  // every ready client of `table`: the multicast's own table, whose gate the caller holds
  // shared (named here so that the lock analysis sees the hold).
  bool takeInstructions(ClientTable& table, uint32_t sequence, uint64_t start, uint64_t length)
      REQUIRES_SHARED(table);
  // The range of the pass being sent: start, then end (exclusive).
  struct PassRange {
    uint64_t start;
    uint64_t end;
  };
  PassRange passRange() const;
  // Counted up with every announcement: the bounds on a client's recast requests start again
  // when it moves.
  uint32_t currentPass() const { return passNumber.load(std::memory_order_acquire); }
  // A client began a series of recast requests and will wait for its notice.
  void noteRecastWaiting() { recastWaiting.store(true, std::memory_order_release); }
  // Lists a position to send again, named by a client at counter time `now`; the service
  // waits for a second after the latest one before it sends.
  void listRecast(uint64_t position, int64_t now);

  // The front-ends', through the server; any thread. pause is true when it paused a running
  // multicast that was not paused; resume is true when it cleared a pause.
  bool pause();
  bool resume() { return paused.exchange(false); }
  bool isPaused() const { return paused.load(); }
  // Result of the multicast that ended last (Complete: the image was sent to the end).
  Result lastResult() const { return lastMulticastResult.load(); }
  // The roll call of the multicast that finished last.
  RollCall lastRollCall() const { return roll.lastRollCall(); }
  // The stream's position in the range being sent (where it stopped, once it ended).
  uint64_t streamPosition() const { return sendPosition.load(); }
  // The passes of the running (or last) multicast, counted from 1; how far its passes reached;
  // the positions listed for a recast, and the recasts it sent. Any thread; each value is read on its own.
  uint32_t passesThisMulticast() const { return passCount.load(std::memory_order_acquire); }
  uint64_t furthestPassEnd() const { return passReach.load(std::memory_order_acquire); }
  uint32_t listedRecasts() const { return recastList.looksListed(); }
  uint64_t recastsSentThisMulticast() const { return recastsSent.load(std::memory_order_relaxed); }

 private:
  // The tests reach the thread's own state and helpers through it.
  friend class MulticasterPeer;
  class KeepAliveWhileHeld;
  struct PassMark {
    uint64_t clientId;
    uint32_t lostCount;
    uint32_t waitCount;
  };

  static void threadEntry(void* owner);
  // The thread's body and its pass control; Complete to go on.
  void runMulticast();
  uint8_t* preparePacketBuffer();
  // A multicast that ran to its end is complete only when no file of the image changed.
  Result finalVerdict(Result result);
  void logImageProblem(Result result);
  // Queues the result to every ready client, closes the group socket and ends every client's
  // part in this multicast.
  void finishWithClients(Result result);
  // The passes, from the first instructions to the answer that nothing more is needed or to
  // the first failure; the multicast's result.
  Result runPasses();
  Result requestInstructions();
  Result checkpoint(bool endOfPass);
  Result holdWhileClientsNeedIt(KeepAliveWhileHeld& keepAlive);
  Result awaitPassEndAcknowledgements();
  int64_t acknowledgeBound() const;
  bool anyReadyClientOwesAck();
  void dropStalledRecastSeries();
  void askForAcknowledgements();
  Result serveRecasts();
  void tellRecastWaiters();
  // Notes in the roll the ready clients that left since the last look, at the stream's
  // position, and reports each (the multicast thread, holding no lock).
  void noteDepartures();
  void reportDepartures();

  // Sending to the group (the multicast thread only). sendDataDatagram sends one paced data
  // datagram from the set's position and reports the image bytes it carried in *sent; at
  // packet delay 0 the datagram joins dataBatch instead, which goes out when it is full and
  // at flushDataBatch (before the thread holds the stream, pauses or sends anything else).
  // sendToGroup returns the largest count one send took, 0 when nothing went out, -1 when a
  // send failed.
  bool openGroupSocket();
  Result sendDataDatagram(uint32_t* sent);
  Result flushDataBatch();
  // Counts a hand-off of the set's lock that ran out its bound; logs the count every 10 s.
  void noteHandOffLapse();
  int32_t sendToGroup(const uint8_t* bytes, uint32_t length);
  bool sendAnnouncement();
  bool sendPassEnd();

  // Adaptive pacing (the multicast thread only, and only when the setting is on): a pass is
  // cut to what the pace allows before it is announced, the clients' counts are marked when
  // it begins, and when every client has acknowledged its end, their losses set the pace of
  // the next one. waitForPacedBatch holds a batch until its time has come; startPacing
  // begins a multicast at full speed (or the packet delay).
  void startPacing();
  void limitPassForPacing();
  void markPassForPacing();
  void judgePassForPacing();
  void waitForPacedBatch();
  void notePacedDatagram();

  ClientTable& clients;
  ImageFileSet& files;
  const MulticastSettings& settings;
  MulticastReports& reports;

  ThreadControl multicastThread;
  EventFlags multicastEvents;

  // Shared with the session thread, which lists the positions clients name.
  RecastList recastList;
  std::atomic<int64_t> lastRecastRequestTime{0};
  // Set by the session thread when a client starts waiting for a recast, so that the
  // multicast thread walks the clients to tell them only while someone waits.
  std::atomic<bool> recastWaiting{false};
  // Counted up by the multicast thread with every announcement, so that the session thread
  // knows when the bounds on a client's recast requests start again.
  std::atomic<uint32_t> passNumber{0};
  // For the front-ends, written by the multicast thread: the passes of this multicast, and
  // where the furthest of the passes before the current one ended, so that a pass starting
  // below it is a repair.
  std::atomic<uint32_t> passCount{0};
  std::atomic<uint64_t> passReach{0};
  // The recast datagrams of this multicast, counted by the multicast thread as they go out.
  std::atomic<uint64_t> recastsSent{0};
  // When the multicast thread last asked every ready client for an acknowledgement (an
  // announcement or a pass end), and how long one may owe it.
  std::atomic<int64_t> acknowledgeAskedAt{0};

  // The range being multicast: written by the instructions handler on the session thread,
  // consumed by the multicast thread after it was signalled.
  std::atomic<uint64_t> rangeStart{0};
  std::atomic<uint64_t> rangeEnd{0};
  std::atomic<uint64_t> rangeRemaining{0};
  std::atomic<uint64_t> sendPosition{0};
  std::atomic<uint32_t> instructionSequence{0};

  // Set and cleared by the front-ends through the server, read by the multicast thread.
  std::atomic<bool> paused{false};
  // Who took part in the running multicast and who left; its last roll call for the front-ends.
  MulticastRoll roll;
  // Result of the multicast that ended last (Complete: the image was sent to the end).
  std::atomic<Result> lastMulticastResult{Result::Complete};
  // Non-zero while the multicast thread is inside onMulticastDone: the thread has already
  // marked itself finished, so stop waits on this before the object may go.
  std::atomic<uint32_t> doneNotifications{0};

  // The multicast thread's own.
  int64_t lastAnnounceTime = 0;
  // Where the furthest pass of this multicast ended; published as passReach at the next one.
  uint64_t coveredEnd = 0;
  sockaddr_storage multicastGroup{};
  Socket multicastSocket = InvalidSocket;
  // The packet size and delay in force during a multicast, copied when it starts: packetBuffer
  // holds this many bytes whatever the configuration does meanwhile.
  uint32_t activePacketSize = 0;
  uint32_t activePacketDelayTicks = 0;
  // The adaptive pacing setting in force during a multicast, copied when it starts likewise.
  bool pacingAdaptively = false;
  uint8_t* packetBuffer = nullptr;
  // Usable only during a multicast at packet delay 0.
  DatagramBatch dataBatch;
  // The hand-offs of the set's lock in which a waiting taker was not in within the bound,
  // since the last line about them, and when that line was logged.
  uint32_t handOffLapses = 0;
  uint64_t handOffLapseLogTime = 0;
  bool interfacePinned = false;
  GrowArray<sockaddr_storage> localAddresses{ClientTableGrowStep};

  // Adaptive pacing's state: the pace, when the next paced batch may leave, the pass's data
  // datagrams and the counter ticks of its first and latest one, and every ready client's
  // counts when the pass began.
  PaceControl pace;
  uint64_t nextBatchDue = 0;
  uint64_t passDatagrams = 0;
  uint64_t passFirstSend = 0;
  uint64_t passLatestSend = 0;
  GrowArray<PassMark> passMarks{ClientTableGrowStep};
  GrowArray<PassReport> passReports{ClientTableGrowStep};
};

}  // namespace brantis
