// The main window as a whole, driven through its real controls: the control states after
// creation and as the server starts and stops, the first show that starts a named session
// (also when minimized), the confirmations, the pause, the progress in the title and the
// status line from the progress worker's figures, and the end of the program after a
// multicast under a negative Auto Start, that no text the window shows holds the password, the
// two questions of a close during a multicast, the repair phase and a new session's cleared line.
#include <QAbstractButton>
#include <QHash>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <functional>

#include "platform/clock.h"
#include "protocol/control_messages.h"
#include "protocol/sha256_digest.h"
#include "server/window_messages.h"
#include "session/scripted_progress_source.h"
#include "ui/texts.h"
#include "ui/window/client_list.h"
#include "ui/window/dialog_units.h"
#include "ui/window/settings_list.h"
#include "ui/window/settings_rules.h"
#include "ui/window/state_indicator.h"
#include "ui/window/text_bridge.h"
#include "window_test_support.h"

namespace brantis {

namespace {

// The raw clients join with this name and the password below. The tests that join a client never
// store either in the server, so both have to match the settings it already holds; change one
// without the other side and joinReady fails.
const char* const SessionName = "Lab Images";
const char* const Password = "secret";

// A sample of a 100-byte image at the given position: the percentage it shows.
ProgressFigures percentOfHundred(uint64_t position) { return ProgressFigures{position, 100, 0, 0, false}; }

// The status line with its times, which follow the clock, as "T".
QString withoutElapsed(const QString& line) {
  // The digits count only when " elapsed" follows them, so a time left stays in the text: "0:03
  // elapsed, 0:07 left" becomes "T elapsed, 0:07 left" and can still be compared.
  static const QRegularExpression elapsed(QStringLiteral(R"((\d+:\d\d) elapsed)"));
  // A verdict's duration is cut together with all that follows it: "to 0 clients in 0:00 (...)"
  // becomes "to 0 clients in T". The opening bracket is part of the pattern, so a duration without
  // one is left as it is.
  static const QRegularExpression took(QStringLiteral(R"( in \d+:\d\d \(.*$)"));
  // replace() changes the string it is called on, so it works on a copy and the caller's line
  // keeps its real times for failure messages.
  return QString(line).replace(elapsed, QStringLiteral("T elapsed")).replace(took, QStringLiteral(" in T"));
}

// Hands the sampler's figures on as the server's progress worker does: as the server's
// signals, emitted on the sampler's thread and queued for the window's.
class SignallingReceiver : public ProgressReceiver {
 public:
  // Keeps a reference to the server and does not own it, so the server has to outlive the
  // receiver.
  explicit SignallingReceiver(GuiServer& server) : server_(server) {}
  // The signal is emitted straight from the calling thread. The window's state is not touched
  // here; its slots run once the window's own thread gets back to its event loop.
  void takeProgress(const ProgressFigures& figures) override { Q_EMIT server_.progressShown(figures); }
  void progressEnded() override { Q_EMIT server_.progressEnded(); }

 private:
  GuiServer& server_;
};

// Kept short because a test waits in real time for the sampler to work through its script.
constexpr uint32_t SampleIntervalMs = 5;

// Runs a sampler over the source until the multicast it scripts ends, its figures reaching the
// window as the server's signals; the status line then, its times as "T". Empty when the
// sampler did not start or end.
QString lineAfterSampling(WindowUnderTest& test, ScriptedSource& source) {
  // Declared before the sampler, which calls it from its thread: locals are destroyed in reverse
  // order, so the sampler is gone before the receiver it refers to.
  SignallingReceiver receiver(test.server());
  ProgressSampler sampler(
      source, receiver, SamplerSettings{ProgressScan::Scan, SamplingEnd::WithTheMulticast, SampleIntervalMs});
  // The spy has to exist before start(). A short script could end before a later spy was
  // connected, and the wait below would then run into its time limit.
  QSignalSpy ended(&test.server(), &GuiServer::progressEnded);
  // qWaitFor runs the event loop while it waits. Blocking here instead would leave the queued
  // figures undelivered, and the status line would never show them. A failed start skips the wait
  // and gives the empty string, which matches none of the lines the callers expect.
  if (!sampler.start() || !QTest::qWaitFor([&ended] { return ended.count() == 1; }, WaitBoundMs)) {
    return QString();
  }
  // The line is read after the sampler has ended, so it shows the last sample of the script. That
  // works because the end of the progress worker leaves the status line standing.
  return withoutElapsed(test.window().statusLine());
}

// Finds a lamp's colour by drawing the widget into an image and reading its middle pixel. grab()
// also draws a widget that is not on screen, so tests can ask before the window is shown. The
// middle is taken from the image's size, not the widget's, because on a scaled display the image
// has more pixels.
QColor lampColour(WindowUnderTest& test, int id) {
  QWidget* lamp = test.control(id);
  const QImage image = lamp->grab().toImage();
  return image.pixelColor(image.width() / 2, image.height() / 2);
}

// The control states of one row of the window's state table.
struct ControlStates {
  // The tests fill this struct by position, so the order of the members matters. {"Start Server",
  // true, false, false, false, false} means that Edit is enabled, the client list, Multicast and
  // Disconnect are disabled, and the server lamp is off.
  QString serverText;
  bool edit;
  bool clients;
  bool multicast;
  bool disconnect;
  bool serverLamp;
};

// Compares the window with one row of states at once, without waiting, so the caller must first
// wait for the change it caused. A failed comparison returns from this helper only: the test is
// marked failed, but the caller runs on unless it asks currentTestFailed().
void expectStates(WindowUnderTest& test, const ControlStates& states) {
  QCOMPARE(test.button(MainWindow::ServerId)->text(), states.serverText);
  QCOMPARE(test.button(MainWindow::EditId)->isEnabled(), states.edit);
  QCOMPARE(test.control(MainWindow::ClientListId)->isEnabled(), states.clients);
  QCOMPARE(test.button(MainWindow::MulticastId)->isEnabled(), states.multicast);
  QCOMPARE(test.button(MainWindow::DisconnectId)->isEnabled(), states.disconnect);
  QCOMPARE(lampColour(test, MainWindow::ServerLampId),
           states.serverLamp ? StateIndicator::onColour() : StateIndicator::offColour());
}

// State-change lines of the log, in the order they were written.
QStringList stateLines(WindowUnderTest& test) {
  QStringList states;
  // Walks the text ids from the first state line to the last and therefore relies on them being
  // consecutive. The texts are trimmed because the messages they are compared with come without
  // their line feed.
  for (uint32_t id = TextServerStarted; id <= TextMulticastResumed; ++id) {
    states << textOf(id).trimmed();
  }
  QStringList found;
  // Walking the log, not the list of states, keeps the order of writing and the repeats: two
  // pauses give two entries. Lines that merely contain a state text, or are a verdict, do not
  // match.
  for (const QString& message : test.logMessages()) {
    if (states.contains(message)) {
      found << message;
    }
  }
  return found;
}

// The click only asks for the start. The button changes its text when the server's notification
// reaches the window, so the helper polls for that text; after it the other controls can be
// checked without a further wait.
void startServer(WindowUnderTest& test) {
  test.button(MainWindow::ServerId)->click();
  QTRY_COMPARE_WITH_TIMEOUT(test.button(MainWindow::ServerId)->text(), textOf(TextStopServer), WaitBoundMs);
}

// A client that is ready for the multicast, with its row in the list.
void joinReadyClient(WindowUnderTest& test, std::unique_ptr<RawClient>& client) {
  // The port is read from the running server, so the session must be up before this is called. The
  // client goes back through a parameter because QVERIFY needs a function that returns void, and
  // the caller must keep it alive: destroying it would end the connection.
  client = std::make_unique<RawClient>(test.server().settingsView().tcpPort);
  QVERIFY(client->joinReady(SessionName, Password, OperationRestore, "raw test client"));
  // The row's text is tested only after the count, since topLevelItem(0) is null in an empty list.
  // The count of exactly one also means that this helper fits just the first client of a window.
  QTRY_VERIFY_WITH_TIMEOUT(test.window().clientList().topLevelItemCount() == 1 &&
                               test.window().clientList().topLevelItem(0)->text(1) == textOf(TextReady),
                           WaitBoundMs);
}

// Every text the window shows a person: its title, labels, buttons, line editors, text panes
// and the cells of its lists and trees.
QStringList shownTexts(QWidget& window) {
  // findChildren searches the whole tree of widgets below the window, so controls nested in frames
  // are covered as well. A new kind of widget that shows text needs a loop of its own here, or the
  // password test will not look at it.
  QStringList texts{window.windowTitle()};
  for (QLabel* label : window.findChildren<QLabel*>()) {
    texts << label->text();
  }
  for (QAbstractButton* button : window.findChildren<QAbstractButton*>()) {
    texts << button->text();
  }
  for (QLineEdit* editor : window.findChildren<QLineEdit*>()) {
    // displayText() is what a person sees: an editor in password mode gives its mask characters,
    // where text() would give the password itself and fail the caller for something that is not on
    // screen.
    texts << editor->displayText();
  }
  for (QPlainTextEdit* pane : window.findChildren<QPlainTextEdit*>()) {
    texts << pane->toPlainText();
  }
  for (QTreeWidget* tree : window.findChildren<QTreeWidget*>()) {
    // The iterator visits nested and hidden rows too, not just the ones in view.
    for (QTreeWidgetItemIterator item(tree); *item != nullptr; ++item) {
      for (int column = 0; column < (*item)->columnCount(); ++column) {
        // Tool tips count as shown text, since a tip can hold more than its cell, as the
        // filename's tip does with the digest.
        texts << (*item)->text(column) << (*item)->toolTip(column);
      }
    }
  }
  return texts;
}

// Needs a running session, and a client that is ready if the multicast is to last. As with the
// server button, the changed text is the sign that the notification has arrived.
void startMulticast(WindowUnderTest& test) {
  test.button(MainWindow::MulticastId)->click();
  QTRY_COMPARE_WITH_TIMEOUT(test.button(MainWindow::MulticastId)->text(), textOf(TextStopMulticast),
                            WaitBoundMs);
}

// Shows the window, which starts its session, lets one client become ready and starts the
// multicast to it.
void multicastToOneReadyClient(WindowUnderTest& test, std::unique_ptr<RawClient>& client) {
  // Starts the session only when the window was built with an image named; without one the next
  // wait runs out and the test fails.
  test.window().show();
  QTRY_COMPARE_WITH_TIMEOUT(test.button(MainWindow::ServerId)->text(), textOf(TextStopServer), WaitBoundMs);
  joinReadyClient(test, client);
  // A failed check inside joinReadyClient left only that function. Going on without a ready client
  // would add a second, misleading failure, so the test's state is asked here, and callers of this
  // helper ask it again for the same reason.
  if (QTest::currentTestFailed()) {
    return;
  }
  startMulticast(test);
}

// A 64 KiB image multicast to one ready client, the window showing it.
struct OneClientMulticast {
  // The order of these members matters. The window is built from the image's file, so the image
  // must come first; on destruction the client goes first, then the window with its server, and
  // the image's files last, when nothing serves them any more.
  TestImage image{{65536}};
  WindowUnderTest test{image.firstFile()};
  std::unique_ptr<RawClient> client;

  // False (the test failed) when the multicast did not start.
  bool start() {
    // The helper cannot return a result, because the checks in it need a void function, so success
    // is read from the test's own state.
    multicastToOneReadyClient(test, client);
    return !QTest::currentTestFailed();
  }
};

}  // namespace

// Qt Test runs the private slots one after another, and a slot whose name ends in _data supplies
// the rows for the one it is named after. The test functions build their own windows and servers,
// so none depends on what another left behind. Waits go through the QTRY macros, which keep the
// event loop running, because notifications from the server's threads arrive through it.
class MainWindowTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void controlsAfterCreationLetOnlyTheSettingsBeWorkedOn() {
    WindowUnderTest test;
    // The text is written out here, where later tests ask textOf() for it, so that a changed
    // wording is noticed at least once.
    expectStates(test, {QStringLiteral("Start Server"), true, false, false, false, false});
    QVERIFY(test.control(MainWindow::SettingsListId)->isEnabled());
    QVERIFY(!test.button(MainWindow::PauseId)->isEnabled());
    QCOMPARE(test.button(MainWindow::PauseId)->text(), QStringLiteral("||"));
    QCOMPARE(lampColour(test, MainWindow::MulticastLampId), StateIndicator::offColour());
    QCOMPARE(test.window().windowTitle(), QStringLiteral("Halvorn Brantis"));
    // The label is found by its object name, which is "control" followed by the control's number.
    // The Exit case of the closing test finds its button as "control2" in the same way.
    QCOMPARE(test.window().findChild<QLabel*>(QStringLiteral("control1018"))->text(),
             QStringLiteral("Brantis x64\nVersion 1.15"));
  }

  void everyControlSitsInItsDialogRectangleAndTakesItsOwnClicks() {
    WindowUnderTest test;
    // Dialog units depend on the font, so the expected pixels are worked out from the window's own
    // font. Fixed pixel numbers would hold on one machine's font and fail on another's.
    const DialogUnits units(test.window().font());
    QCOMPARE(test.window().size(), units.toPixels(515, 359));
    struct Rectangle {
      int id;
      QRect rect;
    };
    // Each entry is a control's number and its x, y, width and height in dialog units. The numbers
    // are written out, not taken from MainWindow's constants, so a changed constant shows up as a
    // missing or misplaced control.
    const Rectangle rectangles[] = {
        {1004, units.toPixels(12, 19, 226, 116)}, {1006, units.toPixels(12, 136, 86, 12)},
        {1015, units.toPixels(254, 47, 248, 88)}, {1008, units.toPixels(254, 136, 59, 12)},
        {1012, units.toPixels(317, 136, 59, 12)}, {1007, units.toPixels(380, 136, 59, 12)},
        {2, units.toPixels(443, 136, 59, 12)},    {1001, units.toPixels(12, 172, 490, 168)},
        {1002, units.toPixels(12, 341, 86, 12)},  {1005, units.toPixels(12, 152, 490, 6)},
        {1017, units.toPixels(492, 38, 10, 8)},   {1016, units.toPixels(255, 40, 10, 6)},
    };
    for (const Rectangle& expected : rectangles) {
      QWidget* control = test.control(expected.id);
      // Checked first because the lines below use the pointer; the message tells which number was
      // not found.
      QVERIFY2(control != nullptr, qPrintable(QStringLiteral("control %1").arg(expected.id)));
      QCOMPARE(control->geometry(), expected.rect);
      QCOMPARE(control->property("controlId").toInt(), expected.id);
      // No frame lies over a control: a click in its middle reaches it.
      QWidget* hit = test.window().childAt(expected.rect.center());
      // childAt gives the innermost widget at the point, which for a list or a text pane is its
      // viewport and not the control itself. A descendant is therefore accepted as well; an
      // unrelated widget or none at all fails.
      QVERIFY2(hit == control || control->isAncestorOf(hit),
               qPrintable(QStringLiteral("click on %1").arg(expected.id)));
    }
  }

  void aLargerWindowGivesItsRoomToTheListsAndTheLogAndCutsNoState() {
    WindowUnderTest test;
    // Has to come before the resize: Qt holds back the resize event of a hidden widget until it is
    // shown, so the controls would not be laid out anew.
    test.window().show();
    const DialogUnits units(test.window().font());
    const QSize minimum = units.toPixels(515, 359);
    QCOMPARE(test.window().minimumSize(), minimum);
    struct Growth {
      int id;
      QSize gain;
    };
    // 300 more pixels of width and 240 of height: a third of each to the settings and the upper
    // row, the rest to the log and the clients; buttons keep their sizes.
    const Growth growths[] = {
        {MainWindow::SettingsListId, {100, 80}}, {MainWindow::LogPaneId, {200, 80}},
        {MainWindow::ClientListId, {300, 160}},  {MainWindow::ProgressBarId, {300, 0}},
        {MainWindow::ServerId, {0, 0}},          {MainWindow::ExitId, {0, 0}},
        {MainWindow::DisconnectId, {0, 0}},      {MainWindow::PauseId, {0, 0}},
    };
    // The geometry at the smallest size, taken before the resize. It serves twice: to measure the
    // gains and to check the way back.
    QHash<int, QRect> before;
    for (const Growth& growth : growths) {
      before[growth.id] = test.control(growth.id)->geometry();
    }
    test.window().resize(minimum + QSize(300, 240));
    for (const Growth& growth : growths) {
      QWidget* control = test.control(growth.id);
      QCOMPARE(control->size() - before[growth.id].size(), growth.gain);
      QVERIFY2(test.window().rect().contains(control->geometry()),
               qPrintable(QStringLiteral("control %1 inside the window").arg(growth.id)));
      QWidget* hit = test.window().childAt(control->geometry().center());
      QVERIFY2(hit == control || control->isAncestorOf(hit),
               qPrintable(QStringLiteral("click on %1").arg(growth.id)));
    }
    // Exit keeps its size but moves with the right edge of the log. The distance between the two
    // edges at the smallest size is added, so the check holds even if rounding of dialog units set
    // them a pixel apart.
    QCOMPARE(test.control(MainWindow::ExitId)->geometry().right() +
                 (before[MainWindow::LogPaneId].right() - before[MainWindow::ExitId].right()),
             test.control(MainWindow::LogPaneId)->geometry().right());

    // Back at the smallest size the rectangles must be exactly the old ones: positions follow from
    // the window's size alone, and rounding must not add up over several resizes.
    test.window().resize(minimum);
    for (const Growth& growth : growths) {
      QCOMPARE(test.control(growth.id)->geometry(), before[growth.id]);
    }

    QVERIFY(test.window().settingsList().header()->stretchLastSection());
  }

  void startAndStopServerFollowTheNotifications() {
    WindowUnderTest test;
    TestImage image({4096});
    // Replaces the file dialog, which would wait for a person and block the test.
    // browseImageFile() calls this function and takes its result as the chosen file. The window is
    // never shown here, so the server starts by the button and not by the first show.
    test.window().settingsList().setImageFileChooser(
        [&](QWidget*, const QString&) { return image.firstFile(); });
    test.window().settingsList().browseImageFile();
    startServer(test);
    expectStates(test, {textOf(TextStopServer), false, true, true, true, true});
    QVERIFY(test.logText().contains(QStringLiteral("] Server Started.\n")));

    // A question box runs inside click(), so its answerer must be in place before the click. This
    // one expects no question; should one come, it answers No, so the test does not hang, and
    // answered() tells of it.
    QuestionAnswerer tripwire(QMessageBox::No);
    test.button(MainWindow::ServerId)->click();
    QTRY_COMPARE_WITH_TIMEOUT(test.button(MainWindow::ServerId)->text(), textOf(TextStartServer),
                              WaitBoundMs);
    QVERIFY2(!tripwire.answered(), "no client and no multicast: nothing to ask");
    expectStates(test, {textOf(TextStartServer), true, false, false, false, false});
    QCOMPARE(stateLines(test), QStringList({"Server Started.", "Server Stopped."}));
  }

  void theFilenameTipTellsTheImageDigestOnceTheServerKnowsIt() {
    WindowUnderTest test;
    TestImage image({4096, 1000});
    // The row is fetched once and used to the end of the test, through the choice of an image, the
    // start and the stop. The settings list must therefore update its rows in place and not build
    // new ones.
    QTreeWidgetItem* row = test.window().settingsList().rowOf(SettingFilename);
    test.window().settingsList().showAllSettings();
    QVERIFY2(row->toolTip(1).isEmpty(), "no image: no tip and no digest");
    test.window().settingsList().setImageFileChooser(
        [&](QWidget*, const QString&) { return image.firstFile(); });
    test.window().settingsList().browseImageFile();
    QCOMPARE(row->toolTip(1), row->text(1));

    startServer(test);
    char digest[Sha256HexCapacity];
    // The digest is not there as soon as the server has started. imageDigestText() returns false
    // until it is known, so the test polls it, and the buffer may be read only after it returned
    // true.
    QTRY_VERIFY_WITH_TIMEOUT(test.server().imageDigestText(digest), WaitBoundMs);
    // Two hexadecimal characters for each byte: a SHA-256 digest of 32 bytes gives 64.
    QCOMPARE(strlen(digest), 2 * Sha256::Size);
    // The digest is the one the server reports, not one worked out here: the test ties the tip to
    // the server's answer and leaves the correctness of the digest to others.
    const QString withDigest =
        row->text(1) + QStringLiteral("\nImage digest: ") + QString::fromLatin1(digest);

    // Stopped, the server still knows the digest of the image it served.
    QuestionAnswerer tripwire(QMessageBox::No);
    test.button(MainWindow::ServerId)->click();
    QTRY_COMPARE_WITH_TIMEOUT(test.button(MainWindow::ServerId)->text(), textOf(TextStartServer),
                              WaitBoundMs);
    QCOMPARE(row->toolTip(1), withDigest);
  }

  void theFirstShowStartsTheServerWhenAnImageIsNamed() {
    TestImage image({1000, 500});
    WindowUnderTest test(image.baseName());
    // Naming an image in the constructor starts nothing; this check separates the constructor's
    // part from that of show() below.
    QVERIFY(!test.server().isSessionRunning());
    test.window().show();
    QTRY_COMPARE_WITH_TIMEOUT(test.button(MainWindow::ServerId)->text(), textOf(TextStopServer), WaitBoundMs);
    QVERIFY(test.server().isSessionRunning());
    // The settings were shown at the same time.
    QVERIFY(test.window().settingsList().rowOf(SettingFilename)->text(1).startsWith(image.baseName()));
  }

  void aMinimizedStartRunsTheFirstShowAllTheSame() {
    TestImage image({1000});
    WindowUnderTest test(image.firstFile());
    test.window().showMinimized();
    // Asked without a wait: a minimized show must count as the first show at once. The packet size
    // checked at the end tells that the settings list was filled too, although nobody could see
    // it.
    QVERIFY(test.window().shownOnce());
    QTRY_VERIFY_WITH_TIMEOUT(test.server().isSessionRunning(), WaitBoundMs);
    QCOMPARE(test.window().settingsList().rowOf(SettingPacketSize)->text(1), QStringLiteral("1472"));
  }

  // "problem" chooses the set-up in the test below, and "reason" is a part of the text the message
  // box must contain. A new row with a new problem needs its own branch there, or it runs with a
  // good image and fails waiting for a box.
  void aSessionThatCannotServeIsRefusedAtTheFirstShowWithTheReasonShown_data() {
    QTest::addColumn<QString>("problem");
    QTest::addColumn<QString>("reason");
    QTest::newRow("empty image") << "empty"
                                 << "holds no bytes: nothing to image";
    QTest::newRow("missing image") << "missing"
                                   << "not found: nothing to image";
    QTest::newRow("TCP port out of range") << "port"
                                           << "The TCP port 99999 is not a port";
    // Each of the 31 characters is above U+00FF, so the name goes out as UTF-8, two bytes each.
    QTest::newRow("session name beyond a client's request") << "name"
                                                            << "The session name takes 62 bytes, more than "
                                                               "the 61 a client's request carries: no client "
                                                               "could join the session. Fix: shorten the "
                                                               "session name to at most 61 bytes";
  }

  void aSessionThatCannotServeIsRefusedAtTheFirstShowWithTheReasonShown() {
    QFETCH(QString, problem);
    QFETCH(QString, reason);
    // One file of 0 bytes for the empty image and of 4096 for the others, so that in the other
    // rows the image cannot be the reason for the refusal.
    TestImage image({problem == QStringLiteral("empty") ? 0u : 4096u});
    // The added ending names a file that was never made, while the real image stays in place
    // beside it.
    WindowUnderTest test(problem == QStringLiteral("missing") ? image.firstFile() + QStringLiteral(".gone")
                                                              : image.firstFile());
    if (problem == QStringLiteral("port")) {
      SessionSettings settings;
      settings.given = SettingsTcpPort;
      settings.tcpPort = 99999;
      // configure() stores even a port above 65535 without complaint; the refusal comes from the
      // start of the session. Both settings have to be made before show(), which starts it.
      QCOMPARE(test.server().configure(settings), SettingsOutcome::Stored);
    }
    if (problem == QStringLiteral("name")) {
      // applySetting takes a pointer to writable characters, so the name is a string of its own
      // and not a literal.
      std::u16string name(31, u'\u0142');
      applySetting(test.server(), SettingSessionName, name.data());
    }
    test.window().show();
    QMessageBox* shown = nullptr;
    // The box does not block the test, so it is looked for among the window's children. The macro
    // evaluates its whole expression again at each try, and so runs the function anew until a
    // visible box is found. Boxes that are not visible are passed over.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
          for (QMessageBox* box : test.window().findChildren<QMessageBox*>()) {
            if (box->isVisible()) {
              shown = box;
            }
          }
          return shown != nullptr;
        }(),
        WaitBoundMs);
    QVERIFY2(shown->text().contains(reason), qPrintable(shown->text()));
    QVERIFY(test.logText().contains(QStringLiteral("] Abort: ")));
    QVERIFY(!test.logText().contains(QStringLiteral("Server Started.")));
    QVERIFY(!test.server().isSessionRunning());
    QCOMPARE(test.button(MainWindow::ServerId)->text(), QStringLiteral("Start Server"));
    QCOMPARE(lampColour(test, MainWindow::ServerLampId), StateIndicator::offColour());
    // Closes the box before the window is destroyed, so the test leaves no open dialog behind.
    shown->button(QMessageBox::Ok)->click();
  }

  void aSessionWithoutAPasswordStartsAndTheLogSaysThatAnyoneCanJoin() {
    TestImage image({4096});
    WindowUnderTest test(image.firstFile());
    // A writable array, because applySetting does not take a constant string. It is applied before
    // show(), since the session starts there with the settings it then finds.
    char16_t none[] = u"";
    applySetting(test.server(), SettingPassword, none);
    test.window().show();
    QTRY_COMPARE_WITH_TIMEOUT(test.button(MainWindow::ServerId)->text(), textOf(TextStopServer), WaitBoundMs);
    QVERIFY2(test.logMessages().contains(
                 QStringLiteral("Warning: No password is set: anyone on the network can join the session.")),
             qPrintable(test.logText()));
    QCOMPARE(test.window().settingsList().rowOf(SettingPassword)->text(1), QString());
  }

  void withoutAnImageTheFirstShowStartsNothing() {
    WindowUnderTest test;
    test.window().show();
    QVERIFY(QTest::qWaitForWindowExposed(&test.window()));
    QCOMPARE(test.window().settingsList().rowOf(SettingMulticastAddress)->text(1),
             QStringLiteral("239.198.10.10"));
    // Nothing signals that a session did not start, so the test gives a wrong start some time to
    // show itself before it looks.
    QTest::qWait(50);
    QVERIFY(!test.server().isSessionRunning());
    QCOMPARE(test.button(MainWindow::ServerId)->text(), QStringLiteral("Start Server"));
  }

  void stoppingTheServerWithAClientAsksAndOnlyNoKeepsItRunning() {
    TestImage image({4096});
    WindowUnderTest test(image.firstFile());
    test.window().show();
    QTRY_VERIFY_WITH_TIMEOUT(test.server().isSessionRunning() && test.server().settingsView().tcpPort != 0,
                             WaitBoundMs);
    QTRY_COMPARE_WITH_TIMEOUT(test.button(MainWindow::ServerId)->text(), textOf(TextStopServer), WaitBoundMs);
    // The client only connects and does not join. A bare connection already has a row in the list
    // and is enough for the question to be asked.
    RawClient client(test.server().settingsView().tcpPort);
    QVERIFY(client.connected());
    QTRY_COMPARE_WITH_TIMEOUT(test.window().clientList().topLevelItemCount(), 1, WaitBoundMs);

    {
      // The block ends this answerer before the one for Yes is made, so just one of them is there
      // when the second question comes.
      QuestionAnswerer no(QMessageBox::No);
      test.button(MainWindow::ServerId)->click();
      QVERIFY(no.answered());
      QCOMPARE(no.question(), textOf(TextConfirmStopServer));
    }
    // A stop that was wrongly begun would need a moment to take effect; without this pause the
    // next check could pass too early.
    QTest::qWait(50);
    QVERIFY(test.server().isSessionRunning());

    QuestionAnswerer yes(QMessageBox::Yes);
    test.button(MainWindow::ServerId)->click();
    QVERIFY(yes.answered());
    QTRY_COMPARE_WITH_TIMEOUT(test.button(MainWindow::ServerId)->text(), textOf(TextStartServer),
                              WaitBoundMs);
    // Stopping drops every client, and each drop removes its row.
    QTRY_COMPARE_WITH_TIMEOUT(test.window().clientList().topLevelItemCount(), 0, WaitBoundMs);
  }

  void exitWithAClientConnectedAsksAsStopServerDoes() {
    TestImage image({4096});
    WindowUnderTest test(image.firstFile());
    std::unique_ptr<RawClient> client;
    QVERIFY(showWithConnectedClient(test, client));
    // The closed signal stands for the end of the program here. Its count tells a refused close,
    // 0, from an accepted one, 1, and would also show a close announced twice.
    QSignalSpy closed(&test.window(), &MainWindow::closed);

    {
      QuestionAnswerer no(QMessageBox::No);
      QTest::keyClick(&test.window(), Qt::Key_Escape);
      QVERIFY(no.answered());
      QCOMPARE(no.question(), textOf(TextConfirmStopServer));
    }
    QVERIFY(test.window().isVisible());
    QCOMPARE(closed.count(), 0);
    QVERIFY(test.server().isSessionRunning());

    QuestionAnswerer yes(QMessageBox::Yes);
    test.window().close();
    QVERIFY(yes.answered());
    QCOMPARE(closed.count(), 1);
  }

  void exitWithoutClientsAsksNothing() {
    TestImage image({4096});
    WindowUnderTest test(image.firstFile());
    test.window().show();
    // The session must be running before Exit is clicked. Otherwise the test would show only that
    // a stopped server asks nothing, and not that a running one without clients does the same.
    QTRY_VERIFY_WITH_TIMEOUT(test.server().isSessionRunning(), WaitBoundMs);
    QSignalSpy closed(&test.window(), &MainWindow::closed);
    QuestionAnswerer tripwire(QMessageBox::No);
    test.button(MainWindow::ExitId)->click();
    QCOMPARE(closed.count(), 1);
    QVERIFY(!tripwire.answered());
  }

  void pauseAndResumeDuringAMulticastAreLoggedInOrder() {
    TestImage image({65536});
    WindowUnderTest test(image.firstFile());
    std::unique_ptr<RawClient> client;
    multicastToOneReadyClient(test, client);
    if (QTest::currentTestFailed()) {
      return;
    }
    QPushButton* pause = test.button(MainWindow::PauseId);
    QVERIFY(pause->isEnabled());
    QCOMPARE(lampColour(test, MainWindow::MulticastLampId), StateIndicator::onColour());

    pause->click();
    // Checked straight after the click: pausing works within the click, unlike starting and
    // stopping, which are announced later. The button then offers the resume sign.
    QVERIFY(test.server().isPaused());
    QCOMPARE(pause->text(), QStringLiteral("\u00BB"));
    pause->click();
    QVERIFY(!test.server().isPaused());
    QCOMPARE(pause->text(), QStringLiteral("||"));
    pause->click();
    QVERIFY(test.server().isPaused());

    // Stopping a paused multicast clears the pause first.
    QuestionAnswerer yes(QMessageBox::Yes);
    test.button(MainWindow::MulticastId)->click();
    QVERIFY(yes.answered());
    QCOMPARE(yes.question(), textOf(TextConfirmStopMulticast));
    // Looked at before the wait for the end, so it shows that the confirmed stop itself clears the
    // pause and not the end of the multicast.
    QVERIFY(!test.server().isPaused());
    QTRY_COMPARE_WITH_TIMEOUT(test.button(MainWindow::MulticastId)->text(), textOf(TextStartMulticast),
                              WaitBoundMs);
    QVERIFY(!pause->isEnabled());
    QCOMPARE(pause->text(), QStringLiteral("||"));
    QCOMPARE(lampColour(test, MainWindow::MulticastLampId), StateIndicator::offColour());

    QStringList lines = stateLines(test);
    // The last resume is logged only while the multicast thread had not yet ended.
    const QStringList expected = {"Server Started.",    "Multicast Started.", "Multicast Paused.",
                                  "Multicast Resumed.", "Multicast Paused.",  "Multicast Resumed.",
                                  "Multicast Stopped."};
    QStringList withoutLastResume = expected;
    // Counted from 0, entry 5 is the second "Multicast Resumed.", the one written while stopping.
    // The first, entry 3, answers a click and must be there in both orders.
    withoutLastResume.removeAt(5);
    QVERIFY2(lines == expected || lines == withoutLastResume, qPrintable(lines.join(QLatin1Char('|'))));
  }

  void theVerdictCountsTheClientsThatStayedAndNamesTheOneThatLeft() {
    TestImage image({65536});
    WindowUnderTest test(image.firstFile());
    test.window().show();
    QTRY_COMPARE_WITH_TIMEOUT(test.button(MainWindow::ServerId)->text(), textOf(TextStopServer), WaitBoundMs);
    // The order of joining matters: this client becomes ready first and is therefore the one the
    // server asks first. With the two swapped, the wait for its request below would fail.
    auto leaver = std::make_unique<RawClient>(test.server().settingsView().tcpPort);
    QVERIFY(leaver->joinReady(SessionName, Password, OperationRestore, "leaver"));
    auto stayer = std::make_unique<RawClient>(test.server().settingsView().tcpPort);
    QVERIFY(stayer->joinReady(SessionName, Password, OperationRestore, "stayer"));
    // Both must count as ready before the start, or the multicast might begin with one client and
    // the verdict could not say "1 of 2".
    QTRY_COMPARE_WITH_TIMEOUT(test.server().progressSnapshot(ProgressScan::None).readyCount, 2u, WaitBoundMs);
    startMulticast(test);
    // The first ready client is asked first; it leaves instead of answering, and the next one
    // is asked in its place.
    QVERIFY(leaver->awaitInstructionsRequest() >= 0);
    leaver->closeNow();
    // The result is wider than the 32-bit sequence number so that a negative value can mean that
    // no request came. It is checked before the cast, which would turn -1 into a large
    // valid-looking number.
    const int64_t sequence = stayer->awaitInstructionsRequest();
    QVERIFY(sequence >= 0);
    QVERIFY(stayer->answerNothingMore(static_cast<uint32_t>(sequence)));
    QTRY_VERIFY_WITH_TIMEOUT(test.window().statusLine().startsWith(
                                 QStringLiteral("Multicast completed: 64 KiB to 1 of 2 clients in ")),
                             WaitBoundMs);
    // The duration in the middle of the verdict follows the clock, so its start and its end are
    // compared separately. The one who left is named with address, name and progress; it never
    // confirmed anything and stands at 0 %.
    QVERIFY2(test.window().statusLine().endsWith(
                 QStringLiteral("; 1 left before the end: 127.0.0.1 (leaver) at 0 %.")),
             qPrintable(test.window().statusLine()));
    QVERIFY(test.logMessages().contains(test.window().statusLine()));
  }

  // "ending" chooses how the multicast is brought to its end, "verdict" is the start of the status
  // line afterwards, up to the part that varies, and "rowAfter" is the state the client's row must
  // finally show.
  void theStatusLineFollowsTheMulticastAndEndsWithItsVerdict_data() {
    QTest::addColumn<QString>("ending");
    QTest::addColumn<QString>("verdict");
    QTest::addColumn<QString>("rowAfter");
    QTest::newRow("completed") << "complete"
                               << "Multicast completed: 64 KiB to 1 client in "
                               << "Done";
    QTest::newRow("stopped") << "stop"
                             << "Multicast stopped by the operator after "
                             << "Failed";
    QTest::newRow("failed") << "leave"
                            << "Multicast failed after "
                            << "Failed";
  }

  void theStatusLineFollowsTheMulticastAndEndsWithItsVerdict() {
    QFETCH(QString, ending);
    QFETCH(QString, verdict);
    QFETCH(QString, rowAfter);
    TestImage image({65536});
    WindowUnderTest test(image.firstFile());
    std::unique_ptr<RawClient> client;
    multicastToOneReadyClient(test, client);
    if (QTest::currentTestFailed()) {
      return;
    }
    // The bytes sent and the times vary from run to run, so only the size of the image and the
    // count of ready clients are compared.
    QTRY_VERIFY_WITH_TIMEOUT(test.window().statusLine().contains(QStringLiteral(" of 64 KiB (")) &&
                                 test.window().statusLine().endsWith(QStringLiteral("1 of 1 client ready")),
                             WaitBoundMs);
    test.button(MainWindow::PauseId)->click();
    QVERIFY(test.window().statusLine().startsWith(QStringLiteral("Paused: ")));
    test.button(MainWindow::PauseId)->click();
    QVERIFY(!test.window().statusLine().startsWith(QStringLiteral("Paused")));

    if (ending == QStringLiteral("complete")) {
      // A multicast completes when its client answers a request by saying that it needs nothing
      // more; the answer must carry the sequence number of that request.
      const int64_t sequence = client->awaitInstructionsRequest();
      QVERIFY(sequence >= 0);
      QVERIFY(client->answerNothingMore(static_cast<uint32_t>(sequence)));
    } else if (ending == QStringLiteral("stop")) {
      QuestionAnswerer yes(QMessageBox::Yes);
      test.button(MainWindow::MulticastId)->click();
      QVERIFY(yes.answered());
    } else {
      client->closeNow();
    }
    QTRY_VERIFY_WITH_TIMEOUT(test.window().statusLine().startsWith(verdict), WaitBoundMs);
    if (ending == QStringLiteral("leave")) {
      QVERIFY(test.window().statusLine().contains(
          QStringLiteral("no ready client was left, or the multicast could not be set up (result 1)")));
    }
    // The log has the described line, then the verdict.
    const QStringList messages = test.logMessages();
    const qsizetype stopped = messages.indexOf(QStringLiteral("Multicast Stopped."));
    // Guards both lookups: indexOf gives -1 when the line is missing, and at() must not be called
    // beyond the last message.
    QVERIFY(stopped >= 0 && stopped + 1 < messages.size());
    QCOMPARE(messages.at(stopped + 1), test.window().statusLine());

    // A client that took part keeps its row when it leaves, until the next multicast.
    if (client->connected()) {
      client->closeNow();
    }
    ClientList& clients = test.window().clientList();
    // Two refresh intervals give the list at least one chance to remove the row wrongly. Checking
    // at once would pass even if the next refresh dropped it.
    QTest::qWait(2 * ClientList::RefreshIntervalMs);
    QCOMPARE(clients.topLevelItemCount(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(clients.topLevelItem(0)->text(1), rowAfter, WaitBoundMs);
    // Disconnect Client clears a finished row.
    clients.topLevelItem(0)->setSelected(true);
    // The button works on the selected row, hence the selection just before it. The row goes
    // within the click, so no wait is needed.
    test.button(MainWindow::DisconnectId)->click();
    QCOMPARE(clients.topLevelItemCount(), 0);
  }

  void thePauseButtonDoesNothingWithoutAMulticast() {
    WindowUnderTest test;
    // Called directly, because without a multicast the button is disabled and a click on it would
    // never reach the function.
    test.window().togglePause();
    QVERIFY(!test.server().isPaused());
    QVERIFY(stateLines(test).isEmpty());
  }

  // Exit, Esc and the close box during a multicast ask to stop it, then to stop the server:
  // No to the first keeps everything, No to the second stops only the multicast and keeps the
  // server, its clients and the window; Yes to both ends the program. The verdict of the kept
  // server's multicast goes with its next session.
  void closingDuringAMulticastAsksToStopItThenToStopTheServer() {
    using Answers = QList<QMessageBox::StandardButton>;
    const QString stopMulticast = textOf(TextConfirmStopMulticast);
    const QString stopServer = textOf(TextConfirmStopServer);
    // The answers are used in the order of the questions, so each list of answers is as long as
    // its list of questions. A No to the first question ends the matter, which is why the first
    // case has one of each.
    const struct {
      const char* how;
      std::function<void(MainWindow&)> close;
      Answers answers;
      QStringList questions;
      bool programEnds;
      bool multicastRuns;
    } cases[] = {
        {"Exit, No", [](MainWindow& window) { window.findChild<QPushButton*>("control2")->click(); },
         Answers{QMessageBox::No}, QStringList{stopMulticast}, false, true},
        {"Esc, Yes then No", [](MainWindow& window) { QTest::keyClick(&window, Qt::Key_Escape); },
         Answers{QMessageBox::Yes, QMessageBox::No}, QStringList{stopMulticast, stopServer}, false, false},
        {"the close box, Yes then Yes", [](MainWindow& window) { window.close(); },
         Answers{QMessageBox::Yes, QMessageBox::Yes}, QStringList{stopMulticast, stopServer}, true, false},
    };
    for (const auto& entry : cases) {
      const QString how = QString::fromLatin1(entry.how);
      // Built anew for each case, since a case may end with its window closed or its multicast
      // stopped. Leaving the loop body destroys it, also through continue.
      OneClientMulticast multicast;
      if (!multicast.start()) {
        // The reason for the failure is already recorded, so the test just ends.
        return;
      }
      WindowUnderTest& test = multicast.test;
      QSignalSpy closed(&test.window(), &MainWindow::closed);
      {
        QuestionAnswerer answerer(entry.answers);
        entry.close(test.window());
        QVERIFY2(answerer.questions() == entry.questions, qPrintable(how + answerer.questions().join(u'|')));
      }
      QVERIFY2(closed.count() == (entry.programEnds ? 1 : 0), qPrintable(how));
      QVERIFY2(test.window().isVisible() != entry.programEnds, qPrintable(how));
      if (entry.programEnds) {
        continue;
      }
      QVERIFY2(test.server().isSessionRunning(), qPrintable(how));
      if (entry.multicastRuns) {
        QVERIFY2(test.server().isMulticastRunning(), qPrintable(how));
        continue;
      }
      QTRY_VERIFY_WITH_TIMEOUT(
          test.window().statusLine().startsWith(QStringLiteral("Multicast stopped by the operator after ")),
          WaitBoundMs);
      QCOMPARE(test.button(MainWindow::MulticastId)->text(), textOf(TextStartMulticast));
      // The stop ended the multicast alone: the client is still connected and counted, which is
      // also why the stop of the server below asks its question again.
      QVERIFY2(multicast.client->connected() && test.server().connectedClientCount() == 1, qPrintable(how));

      // The verdict stays while the server is stopped; Start Server begins a new session
      // without it.
      {
        QuestionAnswerer yes(QMessageBox::Yes);
        test.button(MainWindow::ServerId)->click();
        QCOMPARE(yes.question(), stopServer);
      }
      QTRY_COMPARE_WITH_TIMEOUT(test.button(MainWindow::ServerId)->text(), textOf(TextStartServer),
                                WaitBoundMs);
      QVERIFY(test.window().statusLine().startsWith(QStringLiteral("Multicast stopped by the operator")));
      startServer(test);
      QCOMPARE(test.window().statusLine(), QString());
    }
  }

  void aNegativeAutoStartClosesTheWindowWithoutAQuestionWhenTheMulticastEnds() {
    TestImage image({65536});
    // With -1 a single ready client is enough to start the multicast, and the window closes when
    // it ends. The test clicks neither Multicast nor Exit.
    WindowUnderTest test(image.firstFile(), -1);
    QSignalSpy closed(&test.window(), &MainWindow::closed);
    QuestionAnswerer tripwire(QMessageBox::No);
    test.window().show();
    QTRY_COMPARE_WITH_TIMEOUT(test.button(MainWindow::ServerId)->text(), textOf(TextStopServer), WaitBoundMs);
    RawClient client(test.server().settingsView().tcpPort);
    QVERIFY(client.joinReady(SessionName, Password, OperationRestore, "raw test client"));
    // One ready client starts the multicast by itself; the answer ends it.
    const int64_t sequence = client.awaitInstructionsRequest();
    QVERIFY(sequence >= 0);
    QVERIFY(client.answerNothingMore(static_cast<uint32_t>(sequence)));
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, WaitBoundMs);
    QVERIFY(!test.window().isVisible());
    QVERIFY(!tripwire.answered());
  }

  void thePasswordShowsNowhereInTheWindowDuringASession() {
    TestImage image({64 * 1024});
    WindowUnderTest test(image.firstFile());
    test.window().show();
    QTRY_COMPARE_WITH_TIMEOUT(test.button(MainWindow::ServerId)->text(), textOf(TextStopServer), WaitBoundMs);
    std::unique_ptr<RawClient> client;
    joinReadyClient(test, client);
    startMulticast(test);
    // Collected while the multicast runs, when the log, the client's row, the status line and the
    // settings are filled. A window without a session would have little in which the password
    // could turn up.
    const QStringList texts = shownTexts(test.window()) << test.logText();
    // The settings list is among what was looked at: its password row shows the mask.
    QVERIFY(texts.contains(QStringLiteral("*************")));
    for (const QString& text : texts) {
      QVERIFY2(!text.contains(QString::fromLatin1(Password)), qPrintable(text));
    }
  }

  void theTitleShowsTheProgressAndIsSetOnlyWhenThePercentChanges() {
    WindowUnderTest test;
    QSignalSpy titles(&test.window(), &QWidget::windowTitleChanged);
    // Emitted on the window's own thread, so the slots run within the call and the results can be
    // checked without a wait.
    Q_EMIT test.server().progressShown(percentOfHundred(42));
    QCOMPARE(test.window().windowTitle(), QStringLiteral("42% - Halvorn Brantis"));
    QCOMPARE(test.window().progressBar().value(), 42);
    Q_EMIT test.server().progressShown(percentOfHundred(42));
    QCOMPARE(titles.count(), 1);
    Q_EMIT test.server().progressShown(percentOfHundred(43));
    QCOMPARE(titles.count(), 2);
    Q_EMIT test.server().progressEnded();
    QCOMPARE(test.window().windowTitle(), QStringLiteral("Halvorn Brantis"));
    QCOMPARE(test.window().progressBar().value(), 0);
    // Forgotten at the end: the next multicast's first figure shows even when it is the same.
    Q_EMIT test.server().progressShown(percentOfHundred(43));
    QCOMPARE(test.window().windowTitle(), QStringLiteral("43% - Halvorn Brantis"));
  }

  void theStatusLineShowsTheSamplesTheWorkerHandsOverFromItsThread() {
    WindowUnderTest test;
    // Only the window is told of a start; the server behind it stays idle. The line is thus tested
    // without a network or a client.
    test.window().applyStateChange(MulticastStarted);
    // The idle server has no ready client and no pause: the line can have them only from the
    // samples, which reach the window as the server's queued signals.
    ScriptedSource source({{250, 0, 2, false, {}}, {600, 0, 3, true, {}}}, 2);
    // The last sample wins: 600 of 1,000 bytes is 60%, with 3 clients ready and the pause set. "3
    // of 0" is right here, because the ready count comes from the sample and the number of
    // connected clients from the idle server.
    QCOMPARE(
        lineAfterSampling(test, source),
        QStringLiteral("Paused: 600 bytes of 1,000 bytes (60%), T elapsed, 3 of 0 clients ready; resends of "
                       "missed data still go out"));
    test.window().applyStateChange(MulticastStopped);
    QVERIFY2(test.window().statusLine().startsWith(
                 QStringLiteral("Multicast completed: 1,000 bytes to 0 clients in ")),
             qPrintable(test.window().statusLine()));
  }

  // Each multicast's line shows its own worker's figures: the worker of the next one may hand
  // its first before the start is announced, the one before may hand its last after the end.
  void theStatusLineKeepsEachMulticastToItsOwnFigures() {
    WindowUnderTest test;
    MainWindow& window = test.window();
    GuiServer& server = test.server();
    // Whatever the line says before any step is what the first steps are measured against, so its
    // wording is not fixed here.
    const QString idle = window.statusLine();
    // Half of 1 MiB at 2,000,000 bytes a second: 2,000,000 / 1,048,576 shows as 1.9 MiB/s, and the
    // 524,288 bytes left take about 0.26 seconds, shown as "0:00 left".
    const ProgressFigures half{512 * 1024, 1024 * 1024, 2000000, 2, false};
    const ProgressFigures whole{1024 * 1024, 1024 * 1024, 2000000, 2, false};
    // Its rate is 0, so the line for it has neither a rate nor a time left. The 64 KiB of 128 KiB
    // make 50% again, so the sizes and the ready count tell it from the earlier sample.
    const ProgressFigures next{64 * 1024, 128 * 1024, 0, 1, false};
    // The steps build on each other and cannot be reordered. The next worker's first sample must
    // leave the verdict alone and yet be kept, for the next start shows it at once. After that
    // worker's end the figure is forgotten, so the last start begins at 0 bytes.
    const struct {
      const char* step;
      std::function<void()> act;
      QString line;  // empty: the line is as it was
    } steps[] = {
        {"started without a sample", [&] { window.applyStateChange(MulticastStarted); },
         QStringLiteral("0 bytes of 0 bytes (0%), T elapsed, 0 of 0 clients ready")},
        {"a sample", [&] { Q_EMIT server.progressShown(half); },
         QStringLiteral("512 KiB of 1 MiB (50%), 1.9 MiB/s, T elapsed, 0:00 left, 2 of 0 clients ready")},
        {"paused", [&] { window.applyStateChange(MulticastPaused); },
         QStringLiteral(
             "Paused: 512 KiB of 1 MiB (50%), T elapsed, 2 of 0 clients ready; resends of missed data "
             "still go out")},
        {"resumed", [&] { window.applyStateChange(MulticastResumed); },
         QStringLiteral("512 KiB of 1 MiB (50%), 1.9 MiB/s, T elapsed, 0:00 left, 2 of 0 clients ready")},
        {"stopped", [&] { window.applyStateChange(MulticastStopped); },
         QStringLiteral("Multicast completed: 1 MiB to 0 clients in T")},
        {"the worker's last sample after the end", [&] { Q_EMIT server.progressShown(whole); }, QString()},
        {"the worker ends", [&] { Q_EMIT server.progressEnded(); }, QString()},
        {"the next worker's first sample", [&] { Q_EMIT server.progressShown(next); }, QString()},
        {"the next start", [&] { window.applyStateChange(MulticastStarted); },
         QStringLiteral("64 KiB of 128 KiB (50%), T elapsed, 1 of 0 clients ready")},
        {"stopped again", [&] { window.applyStateChange(MulticastStopped); },
         QStringLiteral("Multicast completed: 128 KiB to 0 clients in T")},
        {"that worker ends", [&] { Q_EMIT server.progressEnded(); }, QString()},
        {"a start whose worker has not sampled yet", [&] { window.applyStateChange(MulticastStarted); },
         QStringLiteral("0 bytes of 0 bytes (0%), T elapsed, 0 of 0 clients ready")},
    };
    // Carries the line from step to step. A step without a line of its own is compared with the
    // one before it, which is how a late sample that changes the text is caught.
    QString expected = idle;
    for (const auto& step : steps) {
      step.act();
      if (!step.line.isEmpty()) {
        expected = step.line;
      }
      QVERIFY2(withoutElapsed(window.statusLine()) == expected,
               qPrintable(QStringLiteral("%1: %2").arg(QString::fromLatin1(step.step), window.statusLine())));
    }
  }

  // A pass that resends what clients missed says so, with what it has left and a time left
  // from its own rate: the first pass went at 10 MB/s, the repair goes at 100 bytes a second.
  void theStatusLineNamesTheRepairPhaseWithItsOwnTimeLeft() {
    WindowUnderTest test;
    test.window().applyStateChange(MulticastStarted);
    // The passes as the script reports them: the first runs from 0 to 1000, the second repairs
    // from 200 to 1000 and has one client waiting.
    const PassProgress first{1, 0, 1000, false, 0, 0};
    const PassProgress repair{2, 200, 1000, true, 0, 1};
    // The script gives its sample times in counter ticks, and this many make a second. The first
    // two samples lie a ten-thousandth of a second apart, so 1000 bytes then mean 10 MB/s.
    const uint64_t second = CounterFrequency;
    ScriptedSource source({{0, 0, 2, false, first},
                           {1000, 0, 2, false, first},
                           {200, 0, 2, false, repair},
                           {300, 0, 2, false, repair}},
                          4, {0, second / 10000, 2 * second, 3 * second});
    // The repair has 1000 - 200 = 800 bytes to send, and at position 300 there are 700 left. It
    // sent 100 bytes between second 2 and second 3, so 700 / 100 gives "0:07 left", and 100 bytes
    // a second round to 0.0 MiB/s. With the first pass's rate mixed in, the time left would be far
    // too short.
    QCOMPARE(lineAfterSampling(test, source),
             QStringLiteral(
                 "Repairing missed data, pass 2: 700 bytes of 800 bytes left, 0.0 MiB/s, T elapsed, 0:07 "
                 "left, 2 of 0 clients ready; 1 client waiting for resent data"));
  }
};

}  // namespace brantis

// Supplies main() with the application object that widgets need. The include after it brings in
// the generated code for the Q_OBJECT class, which has to be compiled here because the class is
// defined in this source file and not in a header.
QTEST_MAIN(brantis::MainWindowTest)
#include "main_window_test.moc"
