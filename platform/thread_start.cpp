#include "platform/thread_start.h"

#include <thread>

namespace brantis {

bool startThread(ThreadBody body, void* owner) {
  if (body == nullptr) {
    return false;
  }
  // std::thread reports a refused creation by throwing; the core wants a result.
  try {
    std::thread(body, owner).detach();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace brantis
