// The scene that scripts/screenshot photographs: the real window on a real server with a
// session running and two clients connected over loopback, one restoring and one validating.
// Writes the window's picture to the PNG file named by the first argument; the second names
// the scene (session, the default, or large).
#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QPushButton>
#include <clocale>
#include <cstdio>

#include "protocol/control_messages.h"
#include "ui/texts.h"
#include "ui/window/client_list.h"
#include "ui/window/text_bridge.h"
#include "window_test_support.h"

namespace brantis {
namespace {

// Lets the window work for a while, or until the condition holds.
template <typename Condition>
bool settle(Condition condition, int boundMs) {
  QElapsedTimer clock;
  clock.start();
  while (!condition() && clock.elapsed() < boundMs) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return condition();
}

// scene: "session" (the window at its described size) or "large" (the same, made larger).
int photograph(const QString& output, const QString& sceneName) {
  constexpr uint64_t GiB = 1024ull * 1024 * 1024;
  // Sparse files: a large image without the disk space.
  TestImage image({4 * GiB, 3 * GiB / 2}, QStringLiteral("workstation-2026"));
  WindowUnderTest scene(image.firstFile());
  scene.window().show();
  if (!settle([&] { return scene.server().isSessionRunning() && scene.server().tcpPort.load() != 0; },
              WaitBoundMs)) {
    std::fputs("screenshot: the server did not start\n", stderr);
    return 1;
  }
  RawClient restoring(scene.server().tcpPort.load());
  RawClient validating(scene.server().tcpPort.load());
  if (!restoring.joinReady("Lab Images", "secret", OperationRestore, "imaging client 1.0") ||
      !validating.requestSessionInformation("Lab Images") || !validating.sendSimple(MsgAcknowledge) ||
      !validating.authenticate("secret", OperationValidate, "imaging client 1.0") ||
      !validating.sendSimple(MsgReady)) {
    std::fputs("screenshot: the clients could not join\n", stderr);
    return 1;
  }
  ClientList& clients = scene.window().clientList();
  settle(
      [&] {
        return clients.topLevelItemCount() == 2 && clients.topLevelItem(0)->text(1) == textOf(TextReady) &&
               clients.topLevelItem(1)->text(1) == textOf(TextReady);
      },
      WaitBoundMs);
  clients.sortOnColumn(0);
  clients.topLevelItem(0)->setSelected(true);
  if (sceneName == QStringLiteral("large")) {
    scene.window().resize(scene.window().minimumSize() * 3 / 2);
  }
  settle([] { return false; }, 300);
  if (!scene.window().grab().save(output)) {
    std::fprintf(stderr, "screenshot: %s could not be written\n", qPrintable(output));
    return 1;
  }
  std::printf("%s\n", qPrintable(output));
  return 0;
}

}  // namespace
}  // namespace brantis

int main(int argc, char** argv) {
  static char name[] = "brantis";
  static char* toolkitArguments[] = {name, nullptr};
  static int toolkitCount = 1;
  QApplication application(toolkitCount, toolkitArguments);
  std::setlocale(LC_NUMERIC, "C");
  const QString output = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("brantis-window.png");
  const QString sceneName = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("session");
  if (sceneName != QStringLiteral("session") && sceneName != QStringLiteral("large")) {
    std::fprintf(stderr, "screenshot: no scene \"%s\" (session, large)\n", qPrintable(sceneName));
    return 2;
  }
  return brantis::photograph(output, sceneName);
}
