// SIGINT and SIGTERM reach the window thread as requests to stop, one for each signal, instead
// of ending the process; the window then ends as its Exit does without asking.
#include "ui/window/stop_signals.h"

#include <signal.h>

#include <QSignalSpy>
#include <QTest>

#include "ui/window/client_list.h"
#include "ui/window/main_window.h"
#include "window_test_support.h"

namespace brantis {

class StopSignalsTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() { StopSignals::blockInThisThread(); }

  void eachSignalBecomesOneStopRequest() {
    StopSignals stopSignals;
    QVERIFY(stopSignals.watch());
    QSignalSpy requests(&stopSignals, &StopSignals::stopRequested);
    // raise() sends to this thread, where both are blocked: they wait for the descriptor.
    QCOMPARE(raise(SIGTERM), 0);
    QTRY_COMPARE_WITH_TIMEOUT(requests.count(), 1, WaitBoundMs);
    QCOMPARE(requests.at(0).at(0).toInt(), SIGTERM);
    QCOMPARE(raise(SIGINT), 0);
    QTRY_COMPARE_WITH_TIMEOUT(requests.count(), 2, WaitBoundMs);
    QCOMPARE(requests.at(1).at(0).toInt(), SIGINT);
  }

  void aStopRequestClosesTheWindowWithoutAQuestionWhileClientsAreConnected() {
    TestImage image({4096});
    WindowUnderTest test(image.firstFile());
    std::unique_ptr<RawClient> client;
    QVERIFY(showWithConnectedClient(test, client));

    StopSignals stopSignals;
    QVERIFY(stopSignals.watch());
    QObject::connect(&stopSignals, &StopSignals::stopRequested, &test.window(),
                     &MainWindow::closeWithoutAsking);
    QSignalSpy closed(&test.window(), &MainWindow::closed);
    QuestionAnswerer tripwire(QMessageBox::No);
    QCOMPARE(raise(SIGTERM), 0);
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, WaitBoundMs);
    QVERIFY(!tripwire.answered());
  }
};

}  // namespace brantis

QTEST_MAIN(brantis::StopSignalsTest)
#include "stop_signals_test.moc"
