#include "client/client_session.h"

#include <cstring>
#include <mutex>

#include "client/hole_repair.h"
#include "client/manifest_fetch.h"
#include "client/media_verification.h"
#include "client/multicast_passes.h"
#include "client/session_handshake.h"
#include "client/session_state.h"
#include "protocol/result.h"

namespace brantis {

namespace {

ExitStatus finish(SessionState& session) {
  session.receiver.waitDrained(session.receiver.requestDrain(), DrainWaitMs);
  session.receiver.stop();
  session.writer.stop();
  if (session.writer.error() != 0) {
    session.say(MessageKind::Error, "cannot %s %s: %s",
                session.settings.mode == TargetMode::Restore ? "write" : "read", session.settings.target,
                strerror(session.writer.error()));
    return ExitTargetError;
  }
  const uint32_t result = session.report.multicastResult;
  if (result != 0) {
    session.say(MessageKind::Warning, "the multicast ended with result %u", result);
  }
  // Holes are fetched over the connection only after a multicast that ran to its end. One that
  // was stopped or failed ends the session here: a room of clients each pulling the rest of the
  // image over its own connection is not what an operator who stopped it asked for.
  ExitStatus status = result == 0 ? fetchHoles(session) : ExitSuccess;
  if (status == ExitSuccess && result == 0) {
    status = settleVerification(session);
  }
  if (status == ExitSuccess && result == 0) {
    status = verifyOnMedia(session);
  }
  session.noteProgress(true);
  // The checker reads through TARGET's descriptor: it ends before the descriptor does.
  session.verifier.stop();
  const int error = session.target.finish();
  if (error != 0 && status == ExitSuccess) {
    session.say(MessageKind::Error, "cannot flush %s: %s", session.settings.target, strerror(error));
    status = ExitTargetError;
  }
  if (session.target.mismatchedBytes() != 0 && (status == ExitSuccess || status == ExitIncomplete)) {
    session.say(MessageKind::Error, "%s differs from the image in %llu bytes, the first at position %llu",
                session.settings.target, static_cast<unsigned long long>(session.target.mismatchedBytes()),
                static_cast<unsigned long long>(session.target.firstMismatch()));
    return ExitMismatch;
  }
  // After a failed multicast, a fetch that could not make up for it is that failure's doing.
  if (status != ExitSuccess) {
    return (status == ExitIncomplete || status == ExitServerGone) && result != 0 ? ExitMulticastFailed
                                                                                 : status;
  }
  // A file of the image changed while it was sent: a copy that looks complete may mix the
  // old bytes with the new.
  if (result == codeOf(Result::ImageChanged)) {
    session.say(MessageKind::Error,
                "the image changed on the server while it was sent: what %s holds cannot be trusted",
                session.settings.target);
    return ExitMulticastFailed;
  }
  std::lock_guard<std::mutex> hold(session.held.lock);
  if (!session.held.ranges.complete()) {
    session.say(MessageKind::Error, "the image is incomplete: %llu bytes are missing",
                static_cast<unsigned long long>(session.held.ranges.missingBytes()));
    return result != 0 ? ExitMulticastFailed : ExitIncomplete;
  }
  return ExitSuccess;
}

ExitStatus run(SessionState& session) {
  if (session.settings.sessionName == nullptr || session.settings.target == nullptr) {
    session.say(MessageKind::Error, "no session name or no TARGET given");
    return ExitUsage;
  }
  ExitStatus status = runHandshake(session);
  if (status == ExitSuccess) status = startThreads(session);
  if (status == ExitSuccess) status = receiveMulticast(session);
  if (status == ExitSuccess) status = finish(session);
  if (session.report.transferStarted) {
    session.report.seconds = secondsSince(session.readyTime);
    {
      std::lock_guard<std::mutex> hold(session.held.lock);
      session.report.heldBytes = session.held.ranges.heldBytes();
    }
    session.report.counts = session.receiver.counts();
    session.report.recast = session.report.counts.recastData;
    session.report.mismatchedBytes = session.target.mismatchedBytes();
    session.report.firstMismatch = session.target.firstMismatch();
  }
  return status;
}

}  // namespace

ExitStatus runClientSession(const ClientSettings& settings, SessionReport* report) {
  *report = SessionReport{};
  ExitStatus status = ExitFailure;
  {
    SessionState session(settings, report);
    status = run(session);
  }
  report->status = status;
  return status;
}

}  // namespace brantis
