#include "ui/window/progress_worker.h"

#include "session/multicast_server.h"

namespace brantis {

uint32_t progressPercentOf(uint64_t position, uint64_t total) {
  if (total == 0) {
    return 0;
  }
  if (position >= total) {
    return 100;
  }
  return static_cast<uint32_t>(static_cast<double>(position) / static_cast<double>(total) * 100.0);
}

ProgressWorker::ProgressWorker(MulticastServer& server, ProgressView& view) : server_(server), view_(view) {}

ProgressWorker::~ProgressWorker() { stop(); }

bool ProgressWorker::restart() {
  stop();
  if (!wake_.isValid()) {
    return false;
  }
  return progressThread.start(entry, this);
}

void ProgressWorker::stop() {
  // The stop bit ends the wait at once; a worker of an earlier multicast would otherwise run
  // on as long as the next multicast does.
  progressThread.stop([this] { wake_.signal(StopBit); }, [this] { wake_.drain(); });
}

void ProgressWorker::entry(void* owner) { static_cast<ProgressWorker*>(owner)->run(); }

void ProgressWorker::run() {
  progressThread.waitUntilStarted(1);
  const uint64_t total = server_.progressSnapshot(ProgressScan::Scan).total;
  while (server_.isMulticastRunning()) {
    const uint64_t position = server_.progressSnapshot(ProgressScan::None).position;
    view_.showProgress(progressPercentOf(position, total));
    if (isStopRequest(wake_.wait(IntervalMs))) {
      break;
    }
  }
  view_.endProgress();
  progressThread.markFinished();
}

}  // namespace brantis
