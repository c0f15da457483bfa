// The words every front-end uses for how a multicast ended: its verdict and the reason of its
// result, one table for the JSON events (whose readers rely on the words, docs/events.md), the
// log's verdict line and the window's status line alike.
#pragma once

#include "protocol/result.h"

namespace brantis {

enum class Verdict { Completed, Stopped, Failed };

// Result 1 ends a multicast the operator stopped and one that no client was left for alike:
// the operator's request tells them apart.
Verdict judgeMulticast(Result result, bool stopAsked);

// "completed", "stopped" or "failed".
const char* verdictWord(Verdict verdict);

// Why a multicast ended with the result, in a few words ("the image was sent to its end").
// stopAsked matters to result 1 alone, as it does to the verdict.
const char* resultReason(Result result, bool stopAsked);

}  // namespace brantis
