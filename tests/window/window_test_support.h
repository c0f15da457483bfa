// What the window tests share: the real window on a real server with the process-wide sinks
// installed, image files made for the test, a protocol peer that plays a client on a
// loopback connection, and an operator who answers the next question box.
#pragma once

#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdint>
#include <memory>
#include <vector>

#include "ui/window/gui_server.h"
#include "ui/window/log_relay.h"
#include "ui/window/main_window.h"

class QPushButton;
class QWidget;

namespace brantis {

// Bound of every wait in the tests: long enough never to matter on a loaded machine.
constexpr int WaitBoundMs = 20000;

// The main window on its own server, configured like a command line would (no image unless
// given), with the resolver on a port of the system's choosing.
class WindowUnderTest {
 public:
  explicit WindowUnderTest(const QString& imageFile = QString(), int32_t autoStart = 0);
  ~WindowUnderTest();

  GuiServer& server() { return *server_; }
  MainWindow& window() { return *window_; }
  LogRelay& relay() { return relay_; }

  QPushButton* button(int id);
  QWidget* control(int id);
  QString logText();
  // The log's lines without their time stamps.
  QStringList logMessages();

 private:
  LogRelay relay_;
  std::unique_ptr<GuiServer> server_;
  std::unique_ptr<MainWindow> window_;
};

// Image files in a folder of their own: the first file name.zev, then name.1, name.2, ...
class TestImage {
 public:
  // sizes: the bytes of each file, in order.
  explicit TestImage(const std::vector<uint64_t>& sizes, const QString& name = QStringLiteral("disk"));
  QString firstFile() const;
  QString baseName() const;

 private:
  QTemporaryDir folder_;
  QString name_;
};

// A client's side of the control protocol, by hand, on a loopback connection.
class RawClient {
 public:
  explicit RawClient(uint32_t port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return socket_ >= 0; }
  uint16_t localPort() const;
  void closeNow();

  bool sendBytes(const uint8_t* bytes, uint32_t length);
  bool sendSimple(uint8_t type);
  // One short-form server message; empty when none came within the bound.
  std::vector<uint8_t> receiveMessage();

  // Asks for the session's information and takes the answer (without acknowledging it).
  bool requestSessionInformation(const char* sessionName);
  // Authenticates with the digest over the password and this end's port and address.
  bool authenticate(const char* password, uint8_t operation, const char* program);
  bool joinReady(const char* sessionName, const char* password, uint8_t operation, const char* program);
  // Waits for an instructions request; returns its sequence number, or -1.
  int64_t awaitInstructionsRequest();
  bool answerNothingMore(uint32_t sequence);

 private:
  bool receiveExact(uint8_t* bytes, uint32_t length);

  int socket_ = -1;
};

// Shows the window, which starts its named session, and connects one raw client whose row the
// client list then shows. False when any of it did not happen within the bound.
bool showWithConnectedClient(WindowUnderTest& test, std::unique_ptr<RawClient>& client);

// Answers the next question boxes with the buttons, one each in turn, as they show; keeps
// their texts.
class QuestionAnswerer : public QObject {
  Q_OBJECT

 public:
  explicit QuestionAnswerer(QMessageBox::StandardButton answer) : QuestionAnswerer(QList{answer}) {}
  explicit QuestionAnswerer(const QList<QMessageBox::StandardButton>& answers);

  bool answered() const { return !questions_.isEmpty(); }
  // The first question answered; every one of them in order.
  QString question() const { return questions_.value(0); }
  QStringList questions() const { return questions_; }

 private:
  void look();

  QList<QMessageBox::StandardButton> answers_;
  QTimer timer_;
  int looks_ = 0;
  QStringList questions_;
};

// Chooses the first item of the next popup menu once it shows; keeps the items' texts.
class MenuChooser : public QObject {
  Q_OBJECT

 public:
  MenuChooser();

  bool chosen() const { return chosen_; }
  QStringList items() const { return items_; }

 private:
  void look();

  QTimer timer_;
  int looks_ = 0;
  bool chosen_ = false;
  QStringList items_;
};

}  // namespace brantis
