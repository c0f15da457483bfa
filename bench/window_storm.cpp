// The window thread under a storm of client events, as a fast multicast to clients that lose
// a fifth of its datagrams makes them (each recast request is one event): a producer thread
// queues the events through the core's real path as fast as it can, while a probe thread
// posts a call to the window thread every few milliseconds and notes how long each waited.
// Prints the storm's length, how long the window took to show the last state, and the
// probe's latencies (median, 99th percentile, largest). A plain timing program, offscreen:
//   build/bench/window_storm [EVENTS [SECONDS]]   (default 85000 events spread over 3 s)
#include <netinet/in.h>

#include <QApplication>
#include <QMetaObject>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/memory.h"
#include "server/client_events.h"
#include "server/log.h"
#include "server/window_messages.h"
#include "ui/client_columns.h"
#include "ui/texts.h"
#include "ui/window/client_list.h"
#include "ui/window/gui_server.h"
#include "ui/window/log_relay.h"
#include "ui/window/main_window.h"

namespace brantis {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int ProbeIntervalMs = 5;
constexpr uint64_t FirstClientId = 1;
constexpr uint64_t ClientCount = 2;

void postEvent(uint32_t code, uint64_t clientId, uint32_t lost) {
  ClientSnapshot snapshot{};
  snapshot.code = code;
  snapshot.clientId = clientId;
  snapshot.lostCount = lost;
  if (code == ClientAdded) {
    auto* address = reinterpret_cast<sockaddr_in*>(&snapshot.peerAddress);
    address->sin_family = AF_INET;
    address->sin_port = htons(static_cast<uint16_t>(50000 + clientId));
    address->sin_addr.s_addr = htonl(0xC0000205);
  }
  postClientSnapshot(snapshot);
}

double milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

int runStorm(uint32_t events, double seconds) {
  installTextLookup(lookupText);
  LogRelay log;
  auto* server = new (std::nothrow) GuiServer(&log);
  if (server == nullptr || !server->created()) {
    return 1;
  }
  auto* window = new (std::nothrow) MainWindow(*server, log, false);
  if (window == nullptr) {
    return 1;
  }
  window->show();
  for (uint64_t client = 0; client < ClientCount; ++client) {
    postEvent(ClientAdded, FirstClientId + client, 0);
  }
  const QString lastLost = QString::number(events / ClientCount);

  std::mutex latencyLock;  // guards latencies: the window thread appends, main reads at the end
  std::vector<double> latencies;
  std::atomic<bool> stormDone{false};
  std::atomic<bool> probing{true};
  Clock::time_point stormStart = Clock::now();
  Clock::time_point stormEnd = stormStart;

  std::thread producer([&] {
    stormStart = Clock::now();
    // In steps of a hundred events, each at its place in the storm's time.
    const auto span = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (uint32_t event = 0; event < events; ++event) {
      if (event % 100 == 0) {
        std::this_thread::sleep_until(stormStart + span * event / events);
      }
      postEvent(RecastCounted, FirstClientId + event % ClientCount, event / ClientCount + 1);
    }
    stormEnd = Clock::now();
    stormDone.store(true);
  });
  std::thread probe([&] {
    while (probing.load()) {
      const Clock::time_point posted = Clock::now();
      QMetaObject::invokeMethod(
          window,
          [&latencyLock, &latencies, posted] {
            const std::lock_guard<std::mutex> hold(latencyLock);
            latencies.push_back(milliseconds(Clock::now() - posted));
          },
          Qt::QueuedConnection);
      std::this_thread::sleep_for(std::chrono::milliseconds(ProbeIntervalMs));
    }
  });

  // Until the window shows the last count in both rows, or a minute at most.
  ClientList& clients = window->clientList();
  const Clock::time_point limit = Clock::now() + std::chrono::seconds(60);
  bool shown = false;
  while (!shown && Clock::now() < limit) {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    shown = stormDone.load() && clients.topLevelItemCount() == static_cast<int>(ClientCount);
    for (int row = 0; shown && row < clients.topLevelItemCount(); ++row) {
      shown = clients.topLevelItem(row)->text(ColumnLost) == lastLost;
    }
  }
  const Clock::time_point shownAt = Clock::now();
  probing.store(false);
  producer.join();
  probe.join();
  QApplication::processEvents();

  std::vector<double> sorted;
  {
    const std::lock_guard<std::mutex> hold(latencyLock);
    sorted = latencies;
  }
  std::sort(sorted.begin(), sorted.end());
  const auto at = [&sorted](double fraction) {
    return sorted.empty()
               ? 0.0
               : sorted[std::min(sorted.size() - 1, static_cast<size_t>(fraction * sorted.size()))];
  };
  std::printf("events %u, storm %.0f ms, last state shown after %.0f ms%s\n", events,
              milliseconds(stormEnd - stormStart), milliseconds(shownAt - stormStart),
              shown ? "" : " (not shown)");
  std::printf("window thread latency over %zu probes: median %.1f ms, p99 %.1f ms, max %.1f ms\n",
              sorted.size(), at(0.5), at(0.99), sorted.empty() ? 0.0 : sorted.back());

  delete window;
  delete server;
  return shown ? 0 : 1;
}

}  // namespace
}  // namespace brantis

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static char name[] = "window_storm";
  static char* toolkitArguments[] = {name, nullptr};
  static int toolkitCount = 1;
  QApplication application(toolkitCount, toolkitArguments);
  const long events = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 85000;
  const double seconds = argc > 2 ? std::strtod(argv[2], nullptr) : 3.0;
  if (events <= 0 || events > 100000000 || !(seconds >= 0 && seconds <= 600)) {
    std::fputs("usage: window_storm [EVENTS [SECONDS]]\n", stderr);
    return 2;
  }
  return brantis::runStorm(static_cast<uint32_t>(events), seconds);
}
