/*
 * Forwards a multicast's sampled figures, then its end, from the sampler to the view.
 */
#include "ui/window/progress_worker.h"

namespace brantis {

ProgressWorker::ProgressWorker(MulticastServer& server, ProgressView& view)
    : view_(view),
      source_(server),
      sampler_(source_, *this, SamplerSettings{ProgressScan::Scan, SamplingEnd::WithTheMulticast}) {}

// Stopped first, so no sample calls back into a half-destroyed object.
ProgressWorker::~ProgressWorker() { sampler_.stop(); }

void ProgressWorker::takeProgress(const ProgressFigures& figures) { view_.showProgress(figures); }

void ProgressWorker::progressEnded() { view_.endProgress(); }

}  // namespace brantis
