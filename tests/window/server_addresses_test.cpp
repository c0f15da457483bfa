// The server-addresses text from adapter lists made up for the purpose (adapters up and
// down, several addresses, both families, a scoped IPv6 address, a buffer too small), and
// the dialog's keys: Esc leaves it open, OK closes it.
#include "ui/window/server_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <cstring>
#include <deque>

#include "ui/window/server_addresses_dialog.h"
#include "ui/window/text_bridge.h"

namespace brantis {

namespace {

// An adapter is listed only when it has both flags: noAdapterUpGivesAnEmptyList gives one adapter
// IFF_UP alone and another IFF_RUNNING alone, and expects neither.
constexpr unsigned int Up = IFF_UP | IFF_RUNNING;

// An adapter list in the form getifaddrs gives, built entry by entry.
class AdapterList {
 public:
  // Appends one entry and returns the list, so calls chain. The scope is used for IPv6 addresses
  // only. As with getifaddrs, an adapter with several addresses takes several calls with the same
  // name.
  AdapterList& add(const char* name, unsigned int flags, const char* address = nullptr, uint32_t scope = 0) {
    Entry& entry = entries_.emplace_back();
    entry.name = name;
    entry.record.ifa_name = entry.name.data();
    entry.record.ifa_flags = flags;
    if (address != nullptr) {
      sockaddr_in ipv4{};
      sockaddr_in6 ipv6{};
      if (inet_pton(AF_INET, address, &ipv4.sin_addr) == 1) {
        ipv4.sin_family = AF_INET;
        std::memcpy(&entry.address, &ipv4, sizeof ipv4);
      } else if (inet_pton(AF_INET6, address, &ipv6.sin6_addr) == 1) {
        ipv6.sin6_family = AF_INET6;
        ipv6.sin6_scope_id = scope;
        std::memcpy(&entry.address, &ipv6, sizeof ipv6);
      }
      entry.record.ifa_addr = reinterpret_cast<sockaddr*>(&entry.address);
    } else {
      // A link-level entry, as every adapter has one: no unicast address.
      entry.address.ss_family = AF_PACKET;
      entry.record.ifa_addr = reinterpret_cast<sockaddr*>(&entry.address);
    }
    // The new record's ifa_next is null from its initializer, so it ends the chain until the next
    // call links past it.
    if (entries_.size() > 1) {
      entries_[entries_.size() - 2].record.ifa_next = &entry.record;
    }
    return *this;
  }

  // The capacity counts char16_t units and includes the terminator.
  QString text(uint32_t capacity = AddressListCapacity) const {
    std::vector<char16_t> buffer(capacity);
    formatAddressList(entries_.empty() ? nullptr : &entries_.front().record, buffer.data(), capacity);
    return fromWide(buffer.data());
  }

 private:
  struct Entry {
    QByteArray name;
    ifaddrs record{};
    sockaddr_storage address{};
  };
  // A deque, because emplace_back leaves its existing elements where they are. The records hold
  // raw pointers to the name, the address and the next record, which a growing vector would leave
  // dangling.
  std::deque<Entry> entries_;
};

}  // namespace

class ServerAddressesTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void onlyAdaptersThatAreUpAreListedWithTheirAddresses() {
    AdapterList list;
    list.add("eth1", IFF_UP)
        .add("lo", Up)
        .add("eth1", IFF_UP, "10.0.0.7")
        .add("lo", Up, "127.0.0.1")
        .add("lo", Up, "::1");
    QCOMPARE(list.text(), QStringLiteral("lo:\n    \u00BB 127.0.0.1\n    \u00BB ::1\n"));
  }

  // The entries are interleaved on purpose: eth0's later addresses must still be gathered under
  // its one heading. Scope 2 shows as "%2", scope 0 adds nothing, and tun0 keeps its heading
  // without any address.
  void adaptersAreSeparatedByABlankLineInTheOrderTheSystemListsThem() {
    AdapterList list;
    list.add("eth0", Up)
        .add("wlan0", Up)
        .add("tun0", Up)
        .add("eth0", Up, "192.168.1.5")
        .add("wlan0", Up, "10.1.2.3")
        .add("eth0", Up, "fe80::1c:2ff:fe00:1", 2)
        .add("eth0", Up, "fd00::5");
    QCOMPARE(list.text(), QStringLiteral("eth0:\n    \u00BB 192.168.1.5\n    \u00BB fe80::1c:2ff:fe00:1%2\n"
                                         "    \u00BB fd00::5\n\nwlan0:\n    \u00BB 10.1.2.3\n\ntun0:\n"));
  }

  void noAdapterUpGivesAnEmptyList() {
    AdapterList list;
    list.add("eth0", IFF_UP, "192.168.1.5").add("eth1", IFF_RUNNING, "192.168.2.5");
    QCOMPARE(list.text(), QString());
    // With no entries at all, the formatter receives a null list head.
    QCOMPARE(AdapterList().text(), QString());
  }

  void aListLongerThanTheBufferIsCut() {
    AdapterList list;
    list.add("eth0", Up, "192.168.1.5").add("eth0", Up, "192.168.1.6");
    // The heading with its newline takes 6 characters, the indent with its mark another 6, and
    // "192" makes 15, which leaves the sixteenth unit for the terminator.
    QCOMPARE(list.text(16), QStringLiteral("eth0:\n    \u00BB 192"));
    QCOMPARE(list.text(1), QString());
  }

  void theDialogShowsThisHostsListAndOnlyOkOrTheCloseBoxCloseIt() {
    ServerAddressesDialog dialog;
    std::vector<char16_t> expected(AddressListCapacity);
    // The host is asked a second time here, so the comparison relies on its addresses not changing
    // since the dialog was built.
    listServerAddresses(expected.data(), AddressListCapacity);
    QCOMPARE(dialog.addressList().toPlainText(), fromWide(expected.data()));
    QVERIFY(dialog.addressList().isReadOnly());
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Halvorn Brantis"));

    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QTest::keyClick(&dialog, Qt::Key_Escape);
    QVERIFY(dialog.isVisible());
    dialog.findChild<QPushButton*>(QStringLiteral("control1"))->click();
    QVERIFY(!dialog.isVisible());
    // 1 is QDialog::Accepted, the result of OK.
    QCOMPARE(dialog.result(), 1);

    dialog.show();
    QVERIFY(dialog.close());
    QVERIFY(!dialog.isVisible());
  }
};

}  // namespace brantis

QTEST_MAIN(brantis::ServerAddressesTest)
#include "server_addresses_test.moc"
