// The client list filled by real clients on loopback connections: a row per connection with
// its state as the server reports it, the counters, sorting by the header with its arrow,
// rows that arrive after a sort, Disconnect Client, and rows that go when a client drops.
#include "ui/window/client_list.h"

#include <QHeaderView>
#include <QPainter>
#include <QProxyStyle>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyleOption>
#include <QTest>
#include <thread>
#include <vector>

#include "protocol/control_messages.h"
#include "server/client_events.h"
#include "ui/client_columns.h"
#include "ui/texts.h"
#include "ui/window/text_bridge.h"
#include "window_test_support.h"

namespace brantis {

namespace {

const char* const SessionName = "Lab Images";
const char* const Password = "secret";

QString addressOf(const RawClient& client) {
  return QStringLiteral("::ffff:127.0.0.1/%1").arg(client.localPort());
}

QTreeWidgetItem* rowOf(ClientList& list, const RawClient& client) {
  const QList<QTreeWidgetItem*> found = list.findItems(addressOf(client), Qt::MatchExactly, ColumnIp);
  return found.isEmpty() ? nullptr : found.first();
}

QStringList column(ClientList& list, int index) {
  QStringList texts;
  for (int row = 0; row < list.topLevelItemCount(); ++row) {
    texts << list.topLevelItem(row)->text(index);
  }
  return texts;
}

// A click in the middle of a header section.
void clickHeader(ClientList& list, int section) {
  QHeaderView* header = list.header();
  const QPoint inSection(header->sectionViewportPosition(section) + header->sectionSize(section) / 2,
                         header->height() / 2);
  QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, inSection);
}

// Records where the header draws its sort arrow, and lets the style draw it as always.
class ArrowWitness : public QProxyStyle {
 public:
  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    if (element == PE_IndicatorHeaderArrow) {
      arrow = option->rect;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
  }
  mutable QRect arrow;
};

enum class Arrow { Up, Down, None };

// Which way the drawn arrow points, from its pixels (those that differ from the same header
// drawn without the arrow): an upward triangle is narrow in its first row and wide in its last.
Arrow drawnArrow(ClientList& list) {
  auto* witness = new ArrowWitness;
  QHeaderView* header = list.header();
  header->setStyle(witness);
  const QImage withArrow = header->grab().toImage();
  header->setSortIndicatorShown(false);
  const QImage without = header->grab().toImage();
  header->setSortIndicatorShown(true);
  header->setStyle(nullptr);
  const QRect arrow = witness->arrow;
  delete witness;
  std::vector<int> widths;
  for (int y = arrow.top(); y <= arrow.bottom(); ++y) {
    int width = 0;
    for (int x = arrow.left(); x <= arrow.right(); ++x) {
      width += withArrow.pixelColor(x, y) != without.pixelColor(x, y) ? 1 : 0;
    }
    if (width > 0) {
      widths.push_back(width);
    }
  }
  if (widths.size() < 2 || widths.front() == widths.back()) {
    return Arrow::None;
  }
  return widths.front() < widths.back() ? Arrow::Up : Arrow::Down;
}

// Posts one client event as the core does (the snapshot lives for the post), for a client the
// test makes up.
void postMadeUpEvent(uint32_t code, uint64_t clientId, uint32_t lost) {
  ClientSnapshot snapshot{};
  snapshot.code = code;
  snapshot.clientId = clientId;
  snapshot.lostCount = lost;
  snapshot.peerAddress.ss_family = AF_INET;
  postClientSnapshot(snapshot);
}

}  // namespace

class ClientListTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<TestImage> image_;
  std::unique_ptr<WindowUnderTest> test_;

  ClientList& list() { return test_->window().clientList(); }

 private Q_SLOTS:
  void init() {
    image_ = std::make_unique<TestImage>(std::vector<uint64_t>{65536});
    test_ = std::make_unique<WindowUnderTest>(image_->firstFile());
    test_->window().show();
    QVERIFY(QTest::qWaitForWindowExposed(&test_->window()));
    QTRY_COMPARE_WITH_TIMEOUT(test_->button(MainWindow::ServerId)->text(), textOf(TextStopServer),
                              WaitBoundMs);
  }

  void cleanup() {
    test_.reset();
    image_.reset();
  }

  void aStormOfEventsQueuesOneCallAndEachRowShowsItsLatestState() {
    QSignalSpy announced(&test_->server(), &GuiServer::clientEventPosted);
    constexpr uint32_t Recasts = 20000;
    // From another thread, as the server's threads post, while this one takes nothing.
    std::thread storm([] {
      postMadeUpEvent(ClientAdded, 9001, 0);
      postMadeUpEvent(ClientAdded, 9002, 0);
      for (uint32_t recast = 1; recast <= Recasts; ++recast) {
        postMadeUpEvent(RecastCounted, 9001 + recast % 2, recast);
      }
    });
    storm.join();
    QCOMPARE(announced.count(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(list().topLevelItemCount(), 2, WaitBoundMs);
    QTRY_COMPARE_WITH_TIMEOUT(list().topLevelItem(0)->text(ColumnLost), QString::number(Recasts),
                              WaitBoundMs);
    QTRY_COMPARE_WITH_TIMEOUT(list().topLevelItem(1)->text(ColumnLost), QString::number(Recasts - 1),
                              WaitBoundMs);
    // The next event announces itself again.
    std::thread(postMadeUpEvent, ClientRemoved, 9001, 0).join();
    QCOMPARE(announced.count(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(list().topLevelItemCount(), 1, WaitBoundMs);
  }

  void theColumnsAreTheDescribedOnesWithTheStatesNeverCut() {
    const QStringList headers = {"IP", "Status", "Information", "Program", "Operation", "Waits", "Lost"};
    const int widths[] = {175, 50, 150, 150, 60, 50, 50};
    QCOMPARE(list().columnCount(), headers.size());
    for (int index = 0; index < headers.size(); ++index) {
      QCOMPARE(list().headerItem()->text(index), headers[index]);
      // Status is widened to its longest state in the font; the last column takes the room left.
      if (index == ColumnStatus || index == headers.size() - 1) {
        QVERIFY(list().header()->sectionSize(index) >= widths[index]);
      } else {
        QCOMPARE(list().header()->sectionSize(index), widths[index]);
      }
    }
    QVERIFY(list().header()->sectionSize(ColumnStatus) >=
            list().fontMetrics().horizontalAdvance(QStringLiteral("Connected")));
    QCOMPARE(list().sortState(), ClientList::NoSort);
    QVERIFY(!list().header()->isSortIndicatorShown());
  }

  void aRowFollowsTheClientFromConnectingToReadyAndGoesWhenItDrops() {
    auto client = std::make_unique<RawClient>(test_->server().settingsView().tcpPort);
    QVERIFY(client->connected());
    QTRY_VERIFY_WITH_TIMEOUT(rowOf(list(), *client) != nullptr, WaitBoundMs);
    QTreeWidgetItem* row = rowOf(list(), *client);
    QCOMPARE(row->text(ColumnStatus), QStringLiteral("Connected"));
    QCOMPARE(row->text(ColumnOperation), QString());

    QVERIFY(client->requestSessionInformation(SessionName));
    QTRY_COMPARE_WITH_TIMEOUT(row->text(ColumnInformation), QStringLiteral("Information Ack Pending "),
                              WaitBoundMs);
    QVERIFY(client->sendSimple(MsgAcknowledge));
    QTRY_COMPARE_WITH_TIMEOUT(row->text(ColumnInformation), QString(), WaitBoundMs);

    QVERIFY(client->authenticate(Password, OperationValidate, "raw test client"));
    QVERIFY(client->sendSimple(MsgReady));
    QTRY_COMPARE_WITH_TIMEOUT(row->text(ColumnStatus), QStringLiteral("Ready"), WaitBoundMs);
    QCOMPARE(row->text(ColumnOperation), QStringLiteral("Validate"));
    QCOMPARE(row->text(ColumnProgram), QStringLiteral("raw test client"));

    // Busy counts a wait at once, but the status shows it only with a later state report.
    QVERIFY(client->sendSimple(MsgBusy));
    QTRY_COMPARE_WITH_TIMEOUT(row->text(ColumnWaits), QStringLiteral("1"), WaitBoundMs);
    QCOMPARE(row->text(ColumnStatus), QStringLiteral("Ready"));

    client->closeNow();
    QTRY_COMPARE_WITH_TIMEOUT(list().topLevelItemCount(), 0, WaitBoundMs);
  }

  void aClientsOwnTextShowsItsHiddenControlsAsQuestionMarks() {
    auto client = std::make_unique<RawClient>(test_->server().settingsView().tcpPort);
    QVERIFY(client->connected());
    QTRY_VERIFY_WITH_TIMEOUT(rowOf(list(), *client) != nullptr, WaitBoundMs);
    QTreeWidgetItem* row = rowOf(list(), *client);
    // A right-to-left override and its end, a right-to-left isolate, an escape and a line feed.
    QVERIFY(client->joinReady(SessionName, Password, OperationRestore,
                              "img\xE2\x80\xAEgnp.exe\xE2\x80\xAC\xE2\x81\xA7x\x1B[2J\nend"));
    QTRY_COMPARE_WITH_TIMEOUT(row->text(ColumnStatus), QStringLiteral("Ready"), WaitBoundMs);
    QCOMPARE(row->text(ColumnProgram), QStringLiteral("img?gnp.exe??x?[2J?end"));
  }

  void aClientThatConnectsAndDropsAtOnceLeavesTheListEmpty() {
    {
      RawClient passing(test_->server().settingsView().tcpPort);
      QVERIFY(passing.connected());
    }
    // Both events come; whichever the list sees, it ends empty.
    RawClient witness(test_->server().settingsView().tcpPort);
    QTRY_VERIFY_WITH_TIMEOUT(list().topLevelItemCount() == 1 && rowOf(list(), witness) != nullptr,
                             WaitBoundMs);
  }

  void theHeaderSortsAsTextTurnsTheOrderOverAndMovesItsArrow() {
    RawClient ready(test_->server().settingsView().tcpPort);
    QVERIFY(ready.joinReady(SessionName, Password, OperationRestore, "raw test client"));
    RawClient connected(test_->server().settingsView().tcpPort);
    QVERIFY(connected.connected());
    QTRY_VERIFY_WITH_TIMEOUT(list().topLevelItemCount() == 2 && rowOf(list(), ready) != nullptr &&
                                 rowOf(list(), ready)->text(ColumnStatus) == QStringLiteral("Ready") &&
                                 rowOf(list(), connected) != nullptr,
                             WaitBoundMs);

    clickHeader(list(), ColumnStatus);
    QCOMPARE(column(list(), ColumnStatus), QStringList({"Connected", "Ready"}));
    QVERIFY(list().header()->isSortIndicatorShown());
    QCOMPARE(list().header()->sortIndicatorSection(), int(ColumnStatus));
    // Ascending shows the upward arrow, descending the downward one.
    QCOMPARE(drawnArrow(list()), Arrow::Up);

    clickHeader(list(), ColumnStatus);
    QCOMPARE(column(list(), ColumnStatus), QStringList({"Ready", "Connected"}));
    QCOMPARE(drawnArrow(list()), Arrow::Down);
    QCOMPARE(list().sortState(), uint32_t(ColumnStatus) | ClientList::DescendingBit);

    clickHeader(list(), ColumnIp);
    QStringList addresses = {addressOf(ready), addressOf(connected)};
    std::sort(addresses.begin(), addresses.end());
    QCOMPARE(column(list(), ColumnIp), addresses);
    QCOMPARE(list().header()->sortIndicatorSection(), int(ColumnIp));
    QCOMPARE(drawnArrow(list()), Arrow::Up);

    // A newcomer goes at the end, whatever the order.
    clickHeader(list(), ColumnIp);
    RawClient late(test_->server().settingsView().tcpPort);
    QTRY_COMPARE_WITH_TIMEOUT(list().topLevelItemCount(), 3, WaitBoundMs);
    QCOMPARE(list().topLevelItem(2)->text(ColumnIp), addressOf(late));
  }

  void countersSortAsText() {
    QTreeWidgetItem* nine = new QTreeWidgetItem(&list(), QStringList({"a", "", "", "", "", "9"}));
    QTreeWidgetItem* ten = new QTreeWidgetItem(&list(), QStringList({"B", "", "", "", "", "10"}));
    list().sortOnColumn(ColumnWaits);
    QCOMPARE(list().topLevelItem(0), ten);
    // Letters compare without regard to ASCII case.
    list().sortOnColumn(ColumnIp);
    QCOMPARE(list().topLevelItem(0), nine);
    list().sortOnColumn(ColumnIp);
    QCOMPARE(list().topLevelItem(0), ten);
  }

  void theRightClickMenuOnARowDisconnectsThatClient() {
    RawClient kept(test_->server().settingsView().tcpPort);
    RawClient dropped(test_->server().settingsView().tcpPort);
    QTRY_VERIFY_WITH_TIMEOUT(rowOf(list(), kept) != nullptr && rowOf(list(), dropped) != nullptr,
                             WaitBoundMs);
    rowOf(list(), kept)->setSelected(true);

    // The right button selects the row under it and opens the menu there.
    MenuChooser chooser;
    QWidget* top = list().window();
    const QPoint onRow =
        list().viewport()->mapTo(top, list().visualItemRect(rowOf(list(), dropped)).center());
    QTest::mouseClick(top->windowHandle(), Qt::RightButton, Qt::NoModifier, onRow);
    QTRY_VERIFY_WITH_TIMEOUT(chooser.chosen(), WaitBoundMs);
    QCOMPARE(chooser.items(), QStringList({"&Disconnect"}));
    QTRY_COMPARE_WITH_TIMEOUT(list().topLevelItemCount(), 1, WaitBoundMs);
    QVERIFY(rowOf(list(), kept) != nullptr);
  }

  void disconnectClientShutsTheSelectedConnectionAndItsRowGoes() {
    RawClient kept(test_->server().settingsView().tcpPort);
    RawClient dropped(test_->server().settingsView().tcpPort);
    QTRY_VERIFY_WITH_TIMEOUT(rowOf(list(), kept) != nullptr && rowOf(list(), dropped) != nullptr,
                             WaitBoundMs);
    QPushButton* disconnect = test_->button(MainWindow::DisconnectId);

    list().clearSelection();
    disconnect->click();
    QTest::qWait(50);
    QCOMPARE(list().topLevelItemCount(), 2);

    rowOf(list(), dropped)->setSelected(true);
    disconnect->click();
    QTRY_COMPARE_WITH_TIMEOUT(list().topLevelItemCount(), 1, WaitBoundMs);
    QVERIFY(rowOf(list(), kept) != nullptr);
    QVERIFY(dropped.receiveMessage().empty());
  }
};

}  // namespace brantis

QTEST_MAIN(brantis::ClientListTest)
#include "client_list_test.moc"
