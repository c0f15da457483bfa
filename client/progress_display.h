// The receiver's progress and summary lines: a bar with bytes, rate, recasts and the time
// still to go for a terminal, the same without the bar for a log, and the one summary line
// that ends a run, or the same summary as one JSON object.
#pragma once

#include <cstddef>

#include "client/client_session.h"

namespace brantis {

constexpr unsigned ProgressBarWidth = 24;

// Always terminated; cut when the capacity is too small.
void formatProgress(char* out, size_t capacity, const ProgressSnapshot& progress, bool withBar);

// Room for the summary line with the largest figures, the bytes not asked for and a copy
// verified on the media with its digest.
constexpr size_t SummaryCapacity = 512;

// Bytes, seconds, MB/s, datagrams lost and recast, bytes fetched over TCP.
void formatSummary(char* out, size_t capacity, const SessionReport& report, TargetMode mode);

// The exit status's name in the summary object ("success", "refused", ...).
const char* exitStatusName(ExitStatus status);
// The summary's name for how the copy was verified.
const char* verificationName(Verification verification);

// The summary as one JSON object with its line end: the outcome, the exit status and its name,
// the figures of the summary line and the multicast's result (null when no Multicast finished
// came). Allocated (release() it); null when memory ran out.
char* newSummaryJson(const SessionReport& report, TargetMode mode, size_t* length);

}  // namespace brantis
