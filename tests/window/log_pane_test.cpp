// The log pane and the relay that brings it every thread's lines: lines from other threads
// arrive whole and in the order each thread wrote them, a line of the window's own thread
// shows at once and after the lines written before it, the clear button empties the pane,
// and lines written while no pane is attached are dropped.
#include "ui/window/log_pane.h"

#include <QPushButton>
#include <QTest>
#include <thread>
#include <vector>

#include "platform/memory.h"
#include "server/log.h"
#include "ui/window/log_relay.h"
#include "window_test_support.h"

namespace brantis {

class LogPaneTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void linesFromOtherThreadsArriveWholeAndInTheirOrder() {
    WindowUnderTest test;
    constexpr int Threads = 4;
    constexpr int LinesEach = 100;
    std::vector<std::thread> writers;
    for (int writer = 0; writer < Threads; ++writer) {
      writers.emplace_back([writer] {
        for (int line = 0; line < LinesEach; ++line) {
          logMessage(
              u"writer %d line %d of a message long enough to need more than one buffer of the log, "
              u"which starts at one hundred and twenty-eight characters\n",
              writer, line);
        }
      });
    }
    for (std::thread& writer : writers) {
      writer.join();
    }
    QTRY_COMPARE_WITH_TIMEOUT(test.logMessages().size(), Threads * LinesEach, WaitBoundMs);
    int next[Threads] = {};
    for (const QString& message : test.logMessages()) {
      const QStringList words = message.split(QLatin1Char(' '));
      QVERIFY2(words.size() > 4 && words[0] == QStringLiteral("writer"), qPrintable(message));
      QVERIFY(message.endsWith(QStringLiteral("characters")));
      const int writer = words[1].toInt();
      QCOMPARE(words[3].toInt(), next[writer]);
      ++next[writer];
    }
  }

  void aLineOfTheWindowThreadShowsAtOnceAfterTheLinesBeforeIt() {
    WindowUnderTest test;
    std::thread other([] { logMessage(u"from another thread"); });
    other.join();
    // No event has been processed: the other thread's line waits in the relay until now.
    logMessage(u"from the window thread\n");
    QCOMPARE(test.logMessages(), QStringList({"from another thread", "from the window thread"}));
    // Each line got exactly one line feed.
    QCOMPARE(test.logText().count(QLatin1Char('\n')), 2);
  }

  void theClearButtonEmptiesThePaneAndTheNextLineStartsIt() {
    WindowUnderTest test;
    logMessage(u"before\n");
    test.button(MainWindow::ClearLogId)->click();
    QCOMPARE(test.logText(), QString());
    logText(131);
    QVERIFY(test.logText().startsWith(QLatin1Char('[')));
    QCOMPARE(test.logMessages(), QStringList({"Server Stopped."}));
  }

  void linesWithoutAPaneAreDropped() {
    LogRelay relay;
    installLogSink(
        [](void* context, char16_t* line) {
          static_cast<LogRelay*>(context)->add(line);
          release(line);
        },
        &relay);
    std::thread other([] { logMessage(u"nobody reads this\n"); });
    other.join();
    relay.drain();
    LogPane pane(nullptr);
    relay.attach(&pane);
    relay.drain();
    installLogSink(nullptr, nullptr);
    QCOMPARE(pane.toPlainText(), QString());
  }
};

}  // namespace brantis

QTEST_MAIN(brantis::LogPaneTest)
#include "log_pane_test.moc"
