// The scene that scripts/screenshot photographs: the real window on a real server with a
// session running and two clients connected over loopback, one restoring and one validating.
// Writes the window's picture to the PNG file named by the first argument; the second names
// the scene (session, the default; large, missing, multicast, paused, completed, failed,
// repair, left-behind, close-asks-multicast, close-asks-server).
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPixmap>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <clocale>
#include <cstdio>
#include <memory>
#include <vector>

#include "protocol/control_messages.h"
#include "session/server_configure_support.h"
#include "ui/startup_config.h"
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

// The scenes, each a state the operator meets.
const char* const SceneNames[] = {
    "session",          "large",  "missing", "multicast",   "paused",
    "completed",        "failed", "repair",  "left-behind", "close-asks-multicast",
    "close-asks-server"};

bool knownScene(const QString& name) {
  for (const char* known : SceneNames) {
    if (name == QLatin1String(known)) {
      return true;
    }
  }
  return false;
}

// The screen's picture of the window and of a message box above it, if one shows.
bool saveWindowWithBoxes(QWidget& window, const QString& output) {
  QRect area = window.frameGeometry();
  for (QMessageBox* box : window.findChildren<QMessageBox*>()) {
    if (box->isVisible()) {
      area = area.united(box->frameGeometry());
    }
  }
  QScreen* screen = window.screen();
  const QPixmap picture = screen == nullptr
                              ? window.grab()
                              : screen->grabWindow(0, area.x(), area.y(), area.width(), area.height());
  return picture.save(output);
}

// Two brantis-clients (the program named by BRANTIS_CLIENT) restoring the image to files beside
// it, as they run in a room; they need the private network namespace scripts/screenshot makes.
class RealClients {
 public:
  // dropShare: the share of data datagrams each client throws away, so that it asks for them
  // again (0: none).
  bool start(const QString& folder, uint32_t resolverPort, double dropShare) {
    const QString program = qEnvironmentVariable("BRANTIS_CLIENT");
    if (program.isEmpty()) {
      std::fputs("screenshot: BRANTIS_CLIENT names no brantis-client\n", stderr);
      return false;
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("BRANTIS_PASSWORD"), QStringLiteral("secret"));
    for (int index = 0; index < 2; ++index) {
      auto* client = new QProcess;
      processes_.emplace_back(client);
      client->setProcessEnvironment(environment);
      QStringList arguments{QStringLiteral("--quiet"),
                            QStringLiteral("--server"),
                            QStringLiteral("127.0.0.1"),
                            QStringLiteral("--resolver-port"),
                            QString::number(resolverPort),
                            QStringLiteral("--program"),
                            QStringLiteral("imaging client %1").arg(index + 1)};
      if (dropShare > 0) {
        arguments << QStringLiteral("--test-drop-fraction") << QString::number(dropShare);
      }
      arguments << QStringLiteral("Lab Images") << folder + QStringLiteral("/copy-%1.img").arg(index + 1);
      client->start(program, arguments);
    }
    return true;
  }
  void kill() {
    for (size_t index = 0; index < processes_.size(); ++index) {
      killOne(index);
    }
  }
  void killOne(size_t index) {
    processes_[index]->kill();
    processes_[index]->waitForFinished(5000);
  }
  ~RealClients() { kill(); }

 private:
  std::vector<std::unique_ptr<QProcess>> processes_;
};

// Writes `bytes` of a pattern that is not zeros from the file's start.
bool fillWithData(const QString& path, uint64_t bytes) {
  QFile file(path);
  if (!file.open(QIODevice::ReadWrite)) {
    return false;
  }
  QByteArray block(1 << 20, 0);
  for (int index = 0; index < block.size(); ++index) {
    block[index] = static_cast<char>(index * 131 + 7);
  }
  for (uint64_t written = 0; written < bytes; written += static_cast<uint64_t>(block.size())) {
    if (file.write(block) != block.size()) {
      return false;
    }
  }
  return true;
}

// Exit during the multicast: photographs its first question, or (secondQuestion) the one that
// follows Yes to it, and answers No, which keeps the program.
int photographQuestions(MainWindow& window, const QString& output, bool secondQuestion) {
  bool saved = false;
  int seen = 0;
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible()) {
      return;
    }
    ++seen;
    if (secondQuestion && seen == 1) {
      box->button(QMessageBox::Yes)->click();
      return;
    }
    settle([] { return false; }, 300);
    saved = saveWindowWithBoxes(window, output);
    look.stop();
    box->button(QMessageBox::No)->click();
  });
  look.start(50);
  QTimer::singleShot(0, &window,
                     [&window] { window.findChild<QPushButton*>(QStringLiteral("control2"))->click(); });
  settle([&] { return !look.isActive(); }, WaitBoundMs);
  look.stop();
  return saved ? 0 : 1;
}

// scene: session (the window at its described size, two clients ready), large (the same, made
// larger), missing (the image is not there: the refusal); multicast (two brantis-clients, under
// way), paused, completed, failed (the clients killed mid-multicast).
int photograph(const QString& output, const QString& sceneName) {
  constexpr uint64_t GiB = 1024ull * 1024 * 1024;
  const bool repairs = sceneName == QStringLiteral("repair");
  const bool leaves = sceneName == QStringLiteral("left-behind");
  const bool asks = sceneName.startsWith(QStringLiteral("close-asks-"));
  const bool ends = sceneName == QStringLiteral("completed") || repairs || leaves;
  const bool multicasts = sceneName != QStringLiteral("session") && sceneName != QStringLiteral("large") &&
                          sceneName != QStringLiteral("missing");
  // Sparse files: a large image without the disk space; a small one for a multicast that ends.
  const std::vector<uint64_t> sizes =
      ends ? std::vector<uint64_t>{48 * 1024 * 1024} : std::vector<uint64_t>{4 * GiB, 3 * GiB / 2};
  TestImage image(sizes, QStringLiteral("workstation-2026"));
  // The clients ask only for what is not zeros: data at the image's start gives the multicast
  // something to send (all of the small image; enough of the large one to last past the picture).
  if (multicasts && !fillWithData(image.firstFile(), ends ? sizes[0] : 128u << 20)) {
    std::fputs("screenshot: the image's data could not be written\n", stderr);
    return 1;
  }
  WindowUnderTest scene(sceneName == QStringLiteral("missing") ? image.firstFile() + QStringLiteral("-gone")
                                                               : image.firstFile());
  // Slow enough that a multicast of the large image is still under way when photographed.
  // A repair and a client that leaves midway want a multicast that takes a few seconds.
  setPacketDelay(scene.server(), repairs || leaves ? 0.0001 : ends ? 0.0 : 0.00005);
  if (multicasts) {
    // In the scene's own namespace: the clients look the session up on the usual port.
    SessionSettings settings;
    settings.given = SettingsResolverPort;
    settings.resolverPort = DefaultResolverPort;
    if (scene.server().configure(settings) != SettingsOutcome::Stored) {
      std::fputs("screenshot: the resolver's port could not be set\n", stderr);
      return 1;
    }
  }
  scene.window().show();
  if (sceneName == QStringLiteral("missing")) {
    settle([&] { return !scene.window().findChildren<QMessageBox*>().isEmpty(); }, WaitBoundMs);
    settle([] { return false; }, 500);
    return saveWindowWithBoxes(scene.window(), output) ? 0 : 1;
  }
  if (!settle([&] { return scene.server().isSessionRunning() && scene.server().settingsView().tcpPort != 0; },
              WaitBoundMs)) {
    std::fputs("screenshot: the server did not start\n", stderr);
    return 1;
  }
  ClientList& clients = scene.window().clientList();
  const auto bothReady = [&] {
    return clients.topLevelItemCount() == 2 && clients.topLevelItem(0)->text(1) == textOf(TextReady) &&
           clients.topLevelItem(1)->text(1) == textOf(TextReady);
  };
  RealClients real;
  std::unique_ptr<RawClient> restoring;
  std::unique_ptr<RawClient> validating;
  if (multicasts) {
    if (!real.start(QFileInfo(image.firstFile()).absolutePath(), DefaultResolverPort, repairs ? 0.3 : 0) ||
        !settle(bothReady, WaitBoundMs)) {
      std::fputs("screenshot: the clients did not become ready\n", stderr);
      return 1;
    }
  } else {
    restoring = std::make_unique<RawClient>(scene.server().settingsView().tcpPort);
    validating = std::make_unique<RawClient>(scene.server().settingsView().tcpPort);
    if (!restoring->joinReady("Lab Images", "secret", OperationRestore, "imaging client 1.0") ||
        !validating->requestSessionInformation("Lab Images") || !validating->sendSimple(MsgAcknowledge) ||
        !validating->authenticate("secret", OperationValidate, "imaging client 1.0") ||
        !validating->sendSimple(MsgReady)) {
      std::fputs("screenshot: the clients could not join\n", stderr);
      return 1;
    }
    settle(bothReady, WaitBoundMs);
  }
  clients.sortOnColumn(0);
  clients.topLevelItem(0)->setSelected(true);
  if (sceneName == QStringLiteral("large")) {
    scene.window().resize(scene.window().minimumSize() * 3 / 2);
  }
  if (multicasts) {
    scene.button(MainWindow::MulticastId)->click();
    if (repairs) {
      // Photographed once what the clients threw away goes out again, with its rate known.
      const auto repairing = [&] {
        const QString line = scene.window().statusLine();
        return line.startsWith(QStringLiteral("Repairing")) ||
               (line.startsWith(QStringLiteral("Resending")) && line.contains(QStringLiteral(" a second, ")));
      };
      if (!settle(repairing, WaitBoundMs)) {
        std::fprintf(stderr, "screenshot: no repair was seen; the status line: %s\n",
                     qPrintable(scene.window().statusLine()));
        return 1;
      }
      settle([] { return false; }, 300);
      return scene.window().grab().save(output) ? 0 : 1;
    }
    if (leaves) {
      // The second client is gone a quarter of the way; the first stays to the end.
      settle([&] { return scene.window().progressBar().value() >= 25; }, WaitBoundMs);
      real.killOne(1);
    }
    if (asks) {
      // Asked once the multicast is under way: its first sample is in the status line.
      settle([&] { return scene.server().isMulticastRunning() && scene.window().progressBar().value() > 0; },
             WaitBoundMs);
      return photographQuestions(scene.window(), output, sceneName == QStringLiteral("close-asks-server"));
    }
    settle([&] { return ends && !scene.server().isMulticastRunning(); }, ends ? WaitBoundMs : 3000);
    if (leaves) {
      settle([&] { return scene.window().statusLine().startsWith(QStringLiteral("Multicast ")); },
             WaitBoundMs);
    }
    if (sceneName == QStringLiteral("paused")) {
      scene.button(MainWindow::PauseId)->click();
    } else if (sceneName == QStringLiteral("failed")) {
      real.kill();
      settle([&] { return !scene.server().isMulticastRunning(); }, WaitBoundMs);
    } else if (ends) {
      // The clients leave once they hold the image.
      settle(
          [&] {
            return clients.topLevelItemCount() == 2 &&
                   clients.topLevelItem(1)->text(1) == QStringLiteral("Done");
          },
          WaitBoundMs);
    }
  }
  settle([] { return false; }, 600);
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
  if (!brantis::knownScene(sceneName)) {
    std::fprintf(
        stderr,
        "screenshot: no scene \"%s\" (session, large, missing, multicast, paused, completed, failed, repair, "
        "left-behind, close-asks-multicast, close-asks-server)\n",
        qPrintable(sceneName));
    return 2;
  }
  return brantis::photograph(output, sceneName);
}
