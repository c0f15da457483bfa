// What the lock analysis must accept and refuse, compiled once a case when the build checks
// the annotations (cmake/ThreadSafetyProbe.cmake): PROBE_CASE 0 holds every lock it uses and
// must compile; each other case misuses one lock and must fail.
#include "multicast/image_file_set.h"
#include "multicast/recast_list.h"
#include "platform/critical_section.h"
#include "platform/mutex.h"
#include "server/spin_gate.h"

namespace {

struct Queue {
  brantis::CriticalSection section;
  int length GUARDED_BY(section) = 0;
};

struct Table : brantis::SpinGate {
  int count GUARDED_BY(this) = 0;
  void add() REQUIRES(this) { ++count; }
  void look() EXCLUDES(this) {}
};

struct Published {
  brantis::Mutex lock;
  int value GUARDED_BY(lock) = 0;
};

// Runs inside its caller's hold of the set, named through the set.
uint32_t countFiles(const brantis::ImageFileSet& files) REQUIRES(files) { return files.fileCount(); }

}  // namespace

int probe(Queue& queue, Table& table, Published& published, brantis::ImageFileSet& files,
          brantis::RecastList& recasts) {
  int seen = 0;
#if PROBE_CASE == 0
  {
    brantis::CriticalSectionHold hold(queue.section);
    ++queue.length;
  }
  if (queue.section.enterAfterWaiters(1)) {
    ++queue.length;
  }
  queue.section.leave();
  if (queue.section.tryEnter()) {
    ++queue.length;
    queue.section.leave();
  }
  {
    brantis::SharedHold hold(table);
    seen += table.count;
  }
  {
    brantis::ExclusiveHold hold(table);
    table.add();
  }
  table.look();
  {
    brantis::MutexHold hold(published.lock);
    seen += published.value;
  }
  {
    const brantis::ImageFileSet::Access image(files, 1);
    image->closeFile();
    seen += static_cast<int>(countFiles(*image) + files.fileCount());
  }
  {
    const brantis::ImageFileSet::ReadAccess image(files);
    seen += static_cast<int>(image->fileCount());
  }
  {
    brantis::CriticalSectionHold hold(recasts.criticalSection);
    seen += static_cast<int>(recasts.count());
  }
#elif PROBE_CASE == 1
  ++queue.length;  // without the queue's hold
#elif PROBE_CASE == 2
  brantis::SharedHold hold(table);
  ++table.count;  // a write under a shared hold
#elif PROBE_CASE == 3
  table.add();  // a function that needs the gate exclusively, without it
#elif PROBE_CASE == 4
  seen += published.value;  // without the mutex
#elif PROBE_CASE == 5
  queue.section.enter();  // entered and never left
#elif PROBE_CASE == 6
  brantis::SharedHold hold(table);
  table.look();  // a function that takes the gate itself, inside a hold
#elif PROBE_CASE == 7
  seen += static_cast<int>(countFiles(files));  // a shared image file set without an Access
#elif PROBE_CASE == 8
  seen += static_cast<int>(recasts.takeFirst());  // the recast list without its lock
#endif
  return seen;
}
