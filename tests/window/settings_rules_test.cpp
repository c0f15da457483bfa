// The parsing rules behind the settings list where its edge cases are finest: integers read
// as wcstoul reads them with base 0, and the trimming of spaces only.
#include "ui/window/settings_rules.h"

#include <QTest>

#include "ui/window/text_bridge.h"

namespace brantis {

class SettingsRulesTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Qt Test pairs this slot with the one of the same name without the suffix and calls that one
  // once per row. The column names and types here must match its QFETCH lines.
  void integersAreReadWithBaseZero_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<uint>("value");
    QTest::newRow("decimal") << "31527" << 31527u;
    QTest::newRow("hexadecimal in capitals") << "0X7b27" << 31527u;
    QTest::newRow("a lone 0x reads the zero") << "0x" << 0u;
    QTest::newRow("octal") << "0777" << 511u;
    // The leading 0 selects base 8 and 8 is no octal digit, so reading ends after the zero.
    QTest::newRow("octal stops at 8") << "089" << 0u;
    QTest::newRow("plus sign") << "+12" << 12u;
    QTest::newRow("white space first") << "\t\n 7" << 7u;
    // Negation is modulo 2^32: 4294967296 - 2 = 4294967294.
    QTest::newRow("minus wraps") << "-2" << 4294967294u;
    QTest::newRow("minus hexadecimal") << "-0x10" << 4294967280u;
    QTest::newRow("largest") << "4294967295" << 4294967295u;
    QTest::newRow("one beyond") << "4294967296" << 4294967295u;
    // The magnitude is already out of range, so the limit is returned as it is. Negating the limit
    // would give 1 instead.
    QTest::newRow("negative beyond") << "-4294967296" << 4294967295u;
    QTest::newRow("far beyond") << "123456789012345678901234567890" << 4294967295u;
    QTest::newRow("empty") << "" << 0u;
    QTest::newRow("sign alone") << "-" << 0u;
  }

  void integersAreReadWithBaseZero() {
    QFETCH(QString, text);
    QFETCH(uint, value);
    QCOMPARE(parseUnsignedBase0(wideOf(text)), value);
  }

  void onlySpacesAreTrimmed_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("trimmed");
    QTest::newRow("both ends") << "  a b  "
                               << "a b";
    QTest::newRow("tabs stay") << "\ta\t"
                               << "\ta\t";
    QTest::newRow("only spaces") << "   "
                                 << "";
    QTest::newRow("nothing to do") << "abc"
                                   << "abc";
  }

  void onlySpacesAreTrimmed() {
    QFETCH(QString, text);
    QFETCH(QString, trimmed);
    std::u16string buffer = text.toStdU16String();
    // The trim works in place and cannot change the string object's size, so the result is read
    // through c_str() up to its terminator.
    trimSpaces(buffer.data());
    QCOMPARE(fromWide(buffer.c_str()), trimmed);
  }
};

}  // namespace brantis

QTEST_MAIN(brantis::SettingsRulesTest)
#include "settings_rules_test.moc"
