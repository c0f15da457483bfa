// The settings list through its in-place editor, as an operator types: each setting's rule
// for what is stored, the spaces dropped, Esc, the Password row's masked editor, F2, the Filename
// row's file dialog and summary, edits refused while the server runs, and the port rows
// that follow the server.
#include "ui/window/settings_list.h"

#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <cstring>

#include "server/window_messages.h"
#include "session/server_test_peer.h"
#include "ui/texts.h"
#include "ui/window/settings_rules.h"
#include "ui/window/text_bridge.h"
#include "window_test_support.h"

namespace brantis {

namespace {

// Makes the row current, runs the edit command and looks up the widget the view holds over column
// 1, the Value cell. Returns null when no edit box opened, which the test of refused edits relies
// on, so callers that go on to type check the result first.
QLineEdit* openEditor(SettingsList& list, int32_t id) {
  QTreeWidgetItem* item = list.rowOf(id);
  list.setCurrentItem(item);
  list.editSelected();
  return qobject_cast<QLineEdit*>(list.indexWidget(list.model()->index(list.indexOfTopLevelItem(item), 1)));
}

// Only asks the view for a widget over the cell and never starts an edit, so it can be polled
// while an editor opens or closes.
bool editorOpen(SettingsList& list, int32_t id) {
  const int row = list.indexOfTopLevelItem(list.rowOf(id));
  return list.indexWidget(list.model()->index(row, SettingsList::ValueColumn)) != nullptr;
}

// Through the window system, as a real double click comes: press, release, press, double click.
void doubleClickRow(SettingsList& list, int32_t id) {
  // A native event needs an exposed window. A failed check here returns from this helper only, not
  // from the calling test, though the failure is still recorded.
  QWidget* top = list.window();
  QVERIFY(QTest::qWaitForWindowExposed(top));
  const QPoint inRow = list.visualItemRect(list.rowOf(id)).center();
  // visualItemRect answers in viewport coordinates, but the event goes to the top-level window, so
  // the point is mapped; unmapped, it would miss by the list's offset in the window.
  QTest::mouseDClick(top->windowHandle(), Qt::LeftButton, Qt::NoModifier, list.viewport()->mapTo(top, inRow));
}

QString shown(SettingsList& list, int32_t id) { return list.rowOf(id)->text(SettingsList::ValueColumn); }

}  // namespace

// Every test builds its own window and server, so no setting carries over from one to the next.
// What the operator sees is read from the cell; what was stored is read from settingsView() or the
// server's core where the cell alone cannot tell.
class SettingsListTest : public QObject {
  Q_OBJECT

 private:
  // Types the text over the shown value and ends the edit with the key.
  void typeInto(WindowUnderTest& test, int32_t id, const QString& text, Qt::Key ending = Qt::Key_Return) {
    QLineEdit* editor = openEditor(test.window().settingsList(), id);
    QVERIFY2(editor != nullptr, "the edit box opens over the Value cell");
    // Select and Delete empty the box even when no text follows. The empty session name depends on
    // this: its loop types nothing, and the Delete alone replaces the configured name.
    editor->selectAll();
    QTest::keyClick(editor, Qt::Key_Delete);
    // Key events carry Latin letters only; other characters arrive as an input method gives them.
    for (const QChar character : text) {
      if (character.unicode() < 0x80) {
        QTest::keyClick(editor, character.toLatin1());
      } else {
        editor->insert(QString(character));
      }
    }
    QTest::keyClick(editor, ending);
    // The box may outlive the key press, so its end is polled. Reading the cell earlier could
    // still find the old value.
    QTRY_VERIFY_WITH_TIMEOUT(!editorOpen(test.window().settingsList(), id), WaitBoundMs);
    // The stored value comes back on a queued call.
    QCoreApplication::processEvents();
  }

 private Q_SLOTS:
  void typedTextIsStoredByTheSettingsRule_data() {
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    // The 0x prefix selects base 16: 7*4096 + 11*256 + 2*16 + 7 = 31527.
    QTest::newRow("hexadecimal port") << int(SettingTcpPort) << "0x7B27"
                                      << "31527";
    // A leading 0 selects base 8, so 010 is 8 and not 10.
    QTest::newRow("octal port") << int(SettingTcpPort) << "010"
                                << "8";
    QTest::newRow("letters store 0") << int(SettingTcpPort) << "abc"
                                     << "0";
    // The port is kept as an unsigned 32-bit number, where -1 becomes 2^32 - 1. It is not cut to
    // 16 bits here.
    QTest::newRow("minus one wraps") << int(SettingTcpPort) << "-1"
                                     << "4294967295";
    // Too large a number stops at the 32-bit maximum; keeping just the low 32 bits would show
    // 1215752191 instead.
    QTest::newRow("beyond 32 bits") << int(SettingMulticastPort) << "99999999999"
                                    << "4294967295";
    QTest::newRow("digits up to the first other") << int(SettingMulticastPort) << "5000x"
                                                  << "5000";
    QTest::newRow("spaces around dropped") << int(SettingTcpPort) << "   7000  "
                                           << "7000";
    // 1472 is the size in force from the start. Zero, and text that reads as zero, leave it alone,
    // unlike the ports, where letters do store 0.
    QTest::newRow("packet size 0 keeps the size") << int(SettingPacketSize) << "0"
                                                  << "1472";
    QTest::newRow("packet size text keeps the size") << int(SettingPacketSize) << "large"
                                                     << "1472";
    QTest::newRow("packet size stored") << int(SettingPacketSize) << "9000"
                                        << "9000";
    // Typed in seconds and shown with nine decimals, whatever number of digits was typed.
    QTest::newRow("half a millisecond") << int(SettingPacketDelay) << "0.0005"
                                        << "0.000500000";
    // Only the ends are trimmed; the two spaces inside the name must survive.
    QTest::newRow("inner spaces stay") << int(SettingSessionName) << "  Lab  Room 3  "
                                       << "Lab  Room 3";
    QTest::newRow("an empty name") << int(SettingSessionName) << ""
                                   << "";
    QTest::newRow("a name beyond Latin-1")
        << int(SettingSessionName) << QStringLiteral("Labor \u20AC 3") << QStringLiteral("Labor \u20AC 3");
    QTest::newRow("group address") << int(SettingMulticastAddress) << " 239.1.2.3 "
                                   << "239.1.2.3";
    // Case and outer spaces do not matter, and the cell shows its own word, not the one typed.
    QTest::newRow("adaptive pacing on") << int(SettingAdaptivePacing) << " ON "
                                        << "Yes";
    QTest::newRow("adaptive pacing off") << int(SettingAdaptivePacing) << "no"
                                         << "No";
  }

  void typedTextIsStoredByTheSettingsRule() {
    QFETCH(int, id);
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    // A new window for each data row: the rows that expect 1472 hold only while no earlier row has
    // stored another size.
    WindowUnderTest test;
    test.window().show();
    typeInto(test, id, typed);
    // The fetched column hides the helper of the same name, hence the qualified call.
    QCOMPARE(brantis::shown(test.window().settingsList(), id), shown);
  }

  void adaptivePacingKeepsItsValueForATextThatIsNeitherYesNorNo() {
    WindowUnderTest test;
    test.window().show();
    // Yes is stored first, so that a rule turning unknown words into No would be noticed below.
    typeInto(test, SettingAdaptivePacing, QStringLiteral("yes"));
    QVERIFY(test.server().settingsView().adaptivePacing);
    typeInto(test, SettingAdaptivePacing, QStringLiteral("maybe"));
    QCOMPARE(shown(test.window().settingsList(), SettingAdaptivePacing), QStringLiteral("Yes"));
    QVERIFY(test.server().settingsView().adaptivePacing);
  }

  // One typed number sets two things: -3 stores a count of 3 and turns exitWhenDone on, and 3
  // stores the same count and turns it off. The cell reads 3 both times, so the flag has to be
  // checked on the server.
  void autoStartShowsTheMagnitudeAndANegativeValueClosesAfterTheMulticast() {
    WindowUnderTest test;
    test.window().show();
    typeInto(test, SettingAutoStart, QStringLiteral("-3"));
    QCOMPARE(shown(test.window().settingsList(), SettingAutoStart), QStringLiteral("3"));
    QCOMPARE(test.server().settingsView().autoStartClients, 3u);
    QVERIFY(test.server().settingsView().exitWhenDone);
    typeInto(test, SettingAutoStart, QStringLiteral("3"));
    QCOMPARE(shown(test.window().settingsList(), SettingAutoStart), QStringLiteral("3"));
    QVERIFY(!test.server().settingsView().exitWhenDone);
  }

  void aDelayAboveATenthOfASecondOrBelowZeroKeepsTheDelayInForce() {
    WindowUnderTest test;
    test.window().show();
    // A delay other than the configured 0 comes first; otherwise a refused value could not be told
    // from one reset to zero.
    typeInto(test, SettingPacketDelay, QStringLiteral("0.05"));
    QCOMPARE(shown(test.window().settingsList(), SettingPacketDelay), QStringLiteral("0.050000000"));
    // Two values above the limit of 0.1 and one below zero. Each is dropped whole, not brought to
    // the nearest limit: 0.2 does not become 0.1.
    for (const QString& ignored : {QStringLiteral("1"), QStringLiteral("0.2"), QStringLiteral("-0.01")}) {
      typeInto(test, SettingPacketDelay, ignored);
      QCOMPARE(shown(test.window().settingsList(), SettingPacketDelay), QStringLiteral("0.050000000"));
    }
    // 0.05 seconds are 500000 ticks, so one tick is 100 nanoseconds.
    QCOMPARE(test.server().settingsView().packetDelayTicks, 500000u);
  }

  void escLeavesTheValueAsItWas() {
    WindowUnderTest test;
    test.window().show();
    // The digits do reach the box; only the ending key differs from an edit that stores. 0 is the
    // configured port.
    typeInto(test, SettingTcpPort, QStringLiteral("4321"), Qt::Key_Escape);
    QCOMPARE(shown(test.window().settingsList(), SettingTcpPort), QStringLiteral("0"));
    QCOMPARE(test.server().settingsView().tcpPort, 0u);
  }

  void thePasswordEditorStartsEmptyAndMaskedAndKeepsThePasswordWhenLeftUntouched() {
    WindowUnderTest test;
    test.window().show();
    SettingsList& list = test.window().settingsList();
    // The mask has a fixed length: the six letters configured here and the five typed later show
    // the same asterisks, so the cell does not give the length away.
    QCOMPARE(shown(list, SettingPassword), QStringLiteral("*************"));

    QLineEdit* editor = openEditor(list, SettingPassword);
    QVERIFY(editor != nullptr);
    QCOMPARE(editor->text(), QString());
    QCOMPARE(editor->echoMode(), QLineEdit::Password);
    QTest::keyClick(editor, Qt::Key_Escape);
    QTRY_VERIFY_WITH_TIMEOUT(!editorOpen(list, SettingPassword), WaitBoundMs);
    QCoreApplication::processEvents();
    // The cell looks the same for any password that is not empty, so the stored one is read from
    // the server's core.
    QCOMPARE(QByteArray(coreOf(test.server()).password), QByteArray("secret"));

    // Enter without typing keeps the password (it once became the asterisks themselves).
    editor = openEditor(list, SettingPassword);
    QVERIFY(editor != nullptr);
    QTest::keyClick(editor, Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(!editorOpen(list, SettingPassword), WaitBoundMs);
    QCoreApplication::processEvents();
    QCOMPARE(QByteArray(coreOf(test.server()).password), QByteArray("secret"));
    QCOMPARE(shown(list, SettingPassword), QStringLiteral("*************"));

    // A typed password is stored, and the cell never shows it.
    typeInto(test, SettingPassword, QStringLiteral("fresh"));
    QCOMPARE(QByteArray(coreOf(test.server()).password), QByteArray("fresh"));
    QCOMPARE(shown(list, SettingPassword), QStringLiteral("*************"));
    // The tooltip carries the cell's text too and must stay masked like it.
    QCOMPARE(list.rowOf(SettingPassword)->toolTip(SettingsList::ValueColumn),
             QStringLiteral("*************"));

    // Typed and erased again: the operator emptied it on purpose.
    editor = openEditor(list, SettingPassword);
    QVERIFY(editor != nullptr);
    // After x and Backspace the box is as empty as an untouched one. Only the fact that it was
    // edited separates clearing the password from keeping it.
    QTest::keyClick(editor, 'x');
    QTest::keyClick(editor, Qt::Key_Backspace);
    QTest::keyClick(editor, Qt::Key_Return);
    // The wait is on the stored password itself, which covers both the closing of the box and the
    // queued call.
    QTRY_COMPARE_WITH_TIMEOUT(QByteArray(coreOf(test.server()).password), QByteArray(""), WaitBoundMs);
    // With no password set the cell is blank, so the asterisks also tell that there is one.
    QCOMPARE(shown(list, SettingPassword), QString());
  }

  void f2EditsTheSelectedRowAsTheEditCommandDoes() {
    WindowUnderTest test;
    test.window().show();
    SettingsList& list = test.window().settingsList();
    list.setCurrentItem(list.rowOf(SettingTcpPort));
    QTest::keyClick(&list, Qt::Key_F2);
    QTRY_VERIFY_WITH_TIMEOUT(editorOpen(list, SettingTcpPort), WaitBoundMs);
  }

  void theRightClickMenuEditsTheRowUnderIt() {
    WindowUnderTest test;
    test.window().show();
    SettingsList& list = test.window().settingsList();
    QVERIFY(QTest::qWaitForWindowExposed(&test.window()));
    // Must exist before the click: it finds the menu by polling from the event loop, which also
    // runs while a menu is open.
    MenuChooser chooser;
    QWidget* top = list.window();
    const QPoint onRow =
        list.viewport()->mapTo(top, list.visualItemRect(list.rowOf(SettingTcpPort)).center());
    // Sent to the native window so that the platform's own path from right button to context menu
    // is taken. No row was made current beforehand; the edit has to follow the pointer.
    QTest::mouseClick(top->windowHandle(), Qt::RightButton, Qt::NoModifier, onRow);
    QTRY_VERIFY_WITH_TIMEOUT(chooser.chosen(), WaitBoundMs);
    QCOMPARE(chooser.items(), QStringList({"&Edit"}));
    QTRY_VERIFY_WITH_TIMEOUT(editorOpen(list, SettingTcpPort), WaitBoundMs);
  }

  void onlyTheValueCellIsEdited() {
    WindowUnderTest test;
    test.window().show();
    typeInto(test, SettingSessionName, QStringLiteral("Room 4"));
    // The name column must be untouched after the edit of its neighbour.
    QCOMPARE(test.window().settingsList().rowOf(SettingSessionName)->text(SettingsList::NameColumn),
             QStringLiteral("Session Name"));
  }

  void theFilenameRowOpensTheFileDialogInsteadOfAnEditBox() {
    // Each size is above the signed 32-bit limit and the sum above the unsigned one. 5,000,000,000
    // / 2^30 is 4.6566, shown as 4.66.
    TestImage image({2'500'000'000, 2'500'000'000});
    WindowUnderTest test;
    test.window().show();
    SettingsList& list = test.window().settingsList();
    int dialogs = 0;
    // Stands in for the file dialog, which would otherwise wait for an operator. It counts its
    // calls and returns the path with spaces around it.
    list.setImageFileChooser([&](QWidget*, const QString&) {
      ++dialogs;
      return QStringLiteral("  ") + image.firstFile() + QStringLiteral(" ");
    });
    doubleClickRow(list, SettingFilename);
    QTRY_COMPARE_WITH_TIMEOUT(dialogs, 1, WaitBoundMs);
    QVERIFY(!editorOpen(list, SettingFilename));
    // Two files of 5,000,000,000 bytes in all, the chosen path's spaces dropped.
    QTRY_COMPARE_WITH_TIMEOUT(shown(list, SettingFilename),
                              image.baseName() + QStringLiteral("  [2 file(s) 4.66GiB bytes ]"), WaitBoundMs);
  }

  void aMissingImageShowsItsNameAsNotFound() {
    // No sizes, so no file is made, but the folder and the path are still valid to name.
    TestImage image({});
    WindowUnderTest test(image.firstFile());
    test.window().show();
    QCOMPARE(shown(test.window().settingsList(), SettingFilename),
             image.baseName() + QStringLiteral(" (not found)"));
  }

  void aLongSummaryIsCutTo127Characters() {
    // 140 letters exceed the limit even before the folder's path is put in front, so the cut falls
    // inside the path and the file count and size are lost.
    const QString name(140, QLatin1Char('n'));
    TestImage image({10}, name);
    WindowUnderTest test(image.firstFile());
    test.window().show();
    const QString summary = shown(test.window().settingsList(), SettingFilename);
    QCOMPARE(summary.size(), 127);
    QVERIFY(image.baseName().startsWith(summary));
  }

  void editsAreRefusedWhileTheServerRuns() {
    TestImage image({4096});
    WindowUnderTest test(image.firstFile());
    int dialogs = 0;
    test.window().settingsList().setImageFileChooser([&](QWidget*, const QString&) {
      ++dialogs;
      return QString();
    });
    test.window().show();
    // Showing the window with an image starts the server; the button's Stop text is the sign that
    // it runs. Edits tried earlier might still be allowed.
    QTRY_COMPARE_WITH_TIMEOUT(test.button(MainWindow::ServerId)->text(), textOf(TextStopServer), WaitBoundMs);
    SettingsList& list = test.window().settingsList();
    // The refusal must come from the edit itself, not from a disabled list.
    QVERIFY(list.isEnabled());
    QCOMPARE(openEditor(list, SettingTcpPort), nullptr);
    doubleClickRow(list, SettingFilename);
    doubleClickRow(list, SettingSessionName);
    // There is no event to wait for when nothing should happen, so a short fixed time lets a
    // wrongly opened dialog or box appear.
    QTest::qWait(50);
    QCOMPARE(dialogs, 0);
    QVERIFY(!editorOpen(list, SettingSessionName));
  }

  void thePortRowsShowThePortsInForceAndTheConfiguredOnesAfterAStop() {
    TestImage image({4096});
    WindowUnderTest test(image.firstFile());
    test.window().show();
    SettingsList& list = test.window().settingsList();
    // The configured port is 0, any free one, so a number other than 0 means the server has bound
    // its port.
    QTRY_VERIFY_WITH_TIMEOUT(shown(list, SettingTcpPort) != QStringLiteral("0"), WaitBoundMs);
    QCOMPARE(shown(list, SettingTcpPort), QString::number(test.server().settingsView().tcpPort));
    // A multicast port left at 0 takes the number of the TCP port while the server runs.
    QTRY_COMPARE_WITH_TIMEOUT(shown(list, SettingMulticastPort), shown(list, SettingTcpPort), WaitBoundMs);
    // The same button starts and stops, so the click has to wait until it reads Stop.
    QTRY_COMPARE_WITH_TIMEOUT(test.button(MainWindow::ServerId)->text(), textOf(TextStopServer), WaitBoundMs);
    test.button(MainWindow::ServerId)->click();
    // The port in force was only displayed, never stored as the setting: after the stop the
    // configured 0 is back.
    QTRY_COMPARE_WITH_TIMEOUT(shown(list, SettingTcpPort), QStringLiteral("0"), WaitBoundMs);
    QTRY_COMPARE_WITH_TIMEOUT(shown(list, SettingMulticastPort), QStringLiteral("0"), WaitBoundMs);
  }

  void theHeadersDoNotSort() {
    WindowUnderTest test;
    QHeaderView* header = test.window().settingsList().header();
    // Without clickable sections a click on a header has no effect, so the settings keep their
    // fixed order.
    QVERIFY(!header->sectionsClickable());
    QCOMPARE(header->count(), 2);
    QCOMPARE(test.window().settingsList().headerItem()->text(0), QStringLiteral("Setting"));
    QCOMPARE(test.window().settingsList().headerItem()->text(1), QStringLiteral("Value"));
    QCOMPARE(header->sectionSize(0), 130);
    QCOMPARE(header->sectionSize(1), 175);
  }
};

}  // namespace brantis

// Supplies main() with a QApplication, which widgets need, and runs the private slots in order of
// declaration.
QTEST_MAIN(brantis::SettingsListTest)
#include "settings_list_test.moc"
