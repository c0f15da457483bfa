// The headless server's control socket: a Unix stream socket on which root, the server's
// user and the members of one group give the operator's commands to a running server, as
// standard input gives them. Each connection sends one command line and reads one answer:
// a first line saying how it went ("ok", "failed", "refused", "busy" or "error: why"), then
// the command's reply, then the server ends the connection. The console loop drives it with
// its own wait, so the commands run on the loop's thread like those of standard input.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "console/control_reply.h"
#include "platform/socket.h"

namespace brantis {

// Runs one command line (without its line end) and gathers what it says.
class ControlCommands {
 public:
  virtual void runControlLine(const char* line, size_t length, ControlReply& reply) = 0;

 protected:
  ~ControlCommands() = default;
};

class ControlSocket {
 public:
  // Connections served at once; one more is answered "busy" and closed.
  static constexpr uint32_t MaxConnections = 4;
  // The longest command line, its line end included.
  static constexpr size_t LineLimit = 1024;
  // From the connection's accept to the answer's last byte: a peer that sends nothing, or
  // reads nothing, is closed after this.
  static constexpr uint32_t ConnectionLimitMs = 5000;
  // The entries addWaits fills at most.
  static constexpr uint32_t WaitCount = MaxConnections + 1;
  // After an accept that found no descriptor (the open-file limit), the listener is not
  // waited on for this long, so that a connection the server cannot take yet does not keep
  // the loop awake.
  static constexpr uint32_t AcceptPauseMs = 100;
  // The socket's mode: the owner and the group may connect.
  static constexpr mode_t SocketMode = 0660;

  ControlSocket() = default;
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  // Makes the socket at path, mode 0660, given to the group groupName (null: the file keeps
  // the group it is made with, and whoever the file's group is later may connect). A socket
  // left at path by a server that is gone (nothing answers on it) is replaced; anything else
  // there is refused. False with the reason in message (one line, no program name).
  bool open(const char* path, const char* groupName, char* message, size_t capacity);
  // Ends every connection, closes the socket and removes its file if it is still this one's.
  void close();
  bool isOpen() const { return listener_ >= 0; }

  // Appends the entries to wait on (at most WaitCount) and returns how many; serve takes the
  // same entries back after the wait.
  uint32_t addWaits(SocketWaitEntry* entries);
  // Milliseconds until the first connection's time is up; -1 with no connection.
  int32_t waitLimitMs() const;
  // Takes what the wait reported: new connections, command lines, answers to write, and ends
  // the connections whose time is up.
  void serve(const SocketWaitEntry* entries, ControlCommands& commands);

  // Connections open now (for the tests).
  uint32_t connectionCount() const;

 private:
  struct Connection {
    int descriptor = -1;
    uint64_t deadline = 0;
    bool answering = false;
    char line[LineLimit];
    size_t lineLength = 0;
    const char* status = nullptr;
    size_t sent = 0;
    ControlReply reply;
  };

  void accept();
  // The lines about connections turned away for one reason: at most one per LogSpacingMs,
  // the others counted.
  struct TurnAwayLines {
    uint64_t last = 0;
    uint32_t unlogged = 0;
  };

  void turnAway(int descriptor, const char* answer, TurnAwayLines& lines, const char16_t* why, uint32_t uid,
                uint32_t gid);
  // Whether the line is due (then *unlogged says how many were passed over since the last).
  static bool lineDue(TurnAwayLines& lines, uint32_t* unlogged);
  uint32_t controlGroup() const;
  void readLine(Connection& connection, ControlCommands& commands);
  void answer(Connection& connection, const char* status);
  void writeAnswer(Connection& connection);
  void end(Connection& connection);

  int listener_ = -1;
  char* path_ = nullptr;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool groupGiven_ = false;
  gid_t group_ = 0;
  uid_t serverUid_ = 0;
  Connection connections_[MaxConnections];
  // Which connection each entry after the listener's stands for, as addWaits made them.
  uint32_t waitSlots_[MaxConnections] = {};
  uint32_t waitedConnections_ = 0;
  bool listenerWaited_ = false;
  TurnAwayLines refusedLines_;
  TurnAwayLines busyLines_;
  TurnAwayLines pauseLines_;
  // In counter ticks: until when the listener is not waited on (0: it is).
  uint64_t acceptPausedUntil_ = 0;
  static constexpr uint32_t LogSpacingMs = 10000;
};

}  // namespace brantis
