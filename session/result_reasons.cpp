#include "session/result_reasons.h"

namespace brantis {

Verdict judgeMulticast(Result result, bool stopAsked) {
  if (result == Result::Complete) {
    return Verdict::Completed;
  }
  return result == Result::StoppedOrAlone && stopAsked ? Verdict::Stopped : Verdict::Failed;
}

const char* verdictWord(Verdict verdict) {
  switch (verdict) {
    case Verdict::Completed:
      return "completed";
    case Verdict::Stopped:
      return "stopped";
    case Verdict::Failed:
      break;
  }
  return "failed";
}

const char* resultReason(Result result, bool stopAsked) {
  switch (result) {
    case Result::Complete:
      return "the image was sent to its end";
    case Result::StoppedOrAlone:
      return stopAsked ? "stopped by the operator"
                       : "no ready client was left, or the multicast could not be set up";
    case Result::OutOfMemory:
      return "out of memory";
    case Result::ReadFailed:
      return "a file of the image could not be read";
    case Result::SendFailed:
      return "a datagram could not be sent to the group";
    case Result::FileUnreadable:
      return "a file of the image cannot be opened";
    case Result::FileMissing:
      return "a file of the image is missing";
    case Result::CloseFailed:
      return "a file of the image could not be closed";
    case Result::NoName:
      return "the image has no file name";
    case Result::OutsideRange:
      return "a position to send lay outside the range being sent";
    case Result::ImageChanged:
      return "a file of the image changed during the multicast";
    case Result::NoFileOpen:
      return "no file of the image was open";
    case Result::NothingRead:
      break;
  }
  return "the multicast ended with an error";
}

}  // namespace brantis
