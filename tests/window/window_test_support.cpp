/*
 * Runs the real window and server inside the test's process and plays the outside world against
 * them. The server is configured before the window is built, and the two are taken down in the
 * opposite order. The raw client blocks the calling thread while it waits for bytes, whereas the
 * question and menu helpers work from timers and need a running event loop. A client joins by a
 * fixed exchange on one socket: information, acknowledge, authenticate, ready.
 */
#include "window_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <cstring>

#include "multicast/multicast_settings.h"
#include "protocol/byte_order.h"
#include "protocol/control_messages.h"
#include "protocol/md5.h"
#include "server/client_events.h"
#include "server/log.h"
#include "server/window_messages.h"
#include "session/server_configure_support.h"
#include "ui/command_runner.h"
#include "ui/startup_config.h"
#include "ui/texts.h"
#include "ui/window/client_list.h"
#include "ui/window/log_pane.h"
#include "ui/window/text_bridge.h"

namespace brantis {

// The relay is the first member, so it exists before the server that is given its address and is
// destroyed after it.
WindowUnderTest::WindowUnderTest(const QString& imageFile, int32_t autoStart)
    : server_(new GuiServer(&relay_)) {
  // Installed before the server is configured and the window built, so that both find their texts.
  installTextLookup(lookupText);
  // Held in a local because configureServer gets a bare pointer into it. An empty name is passed
  // as null, meaning no image.
  const std::u16string file = imageFile.toStdU16String();
  // Resolver port 0, any free port: other tests and programs on this machine may hold the
  // usual one.
  configureServer(*server_, autoStart, 0, u"Lab Images", u"secret", DefaultMulticastAddress, 0,
                  static_cast<int32_t>(DefaultPacketSize), imageFile.isEmpty() ? nullptr : file.c_str(), 0.0,
                  0);
  window_.reset(new MainWindow(*server_, relay_, true));
}

// The window goes first because it holds references to the server and the relay. Commands are
// waited for while the server still exists, and only then is it deleted.
WindowUnderTest::~WindowUnderTest() {
  window_.reset();
  waitForCommands();
  server_.reset();
}

// Finds the child by its object name, "control" followed by the id. Null when there is none or it
// is not a push button.
QPushButton* WindowUnderTest::button(int id) {
  return window_->findChild<QPushButton*>(QStringLiteral("control%1").arg(id));
}

QWidget* WindowUnderTest::control(int id) {
  return window_->findChild<QWidget*>(QStringLiteral("control%1").arg(id));
}

QString WindowUnderTest::logText() { return window_->logPane().toPlainText(); }

QStringList WindowUnderTest::logMessages() {
  QStringList messages;
  for (const QString& line : logText().split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    // The stamp ends at the first "] ", and the message starts two characters later. A later "] "
    // belongs to the message, and a line without one is kept whole.
    const qsizetype stamp = line.indexOf(QStringLiteral("] "));
    messages << (stamp < 0 ? line : line.mid(stamp + 2));
  }
  return messages;
}

// The folder is temporary and is removed with this object, so an image has to outlive the window
// that uses it: tests declare it first.
TestImage::TestImage(const std::vector<uint64_t>& sizes, const QString& name) : name_(name) {
  for (size_t index = 0; index < sizes.size(); ++index) {
    // With the name disk and three sizes this makes disk.zev, disk.1 and disk.2.
    const QString path = index == 0
                             ? firstFile()
                             : QStringLiteral("%1.%2").arg(baseName()).arg(static_cast<qulonglong>(index));
    QFile file(path);
    if (file.open(QIODevice::WriteOnly)) {
      // Sets the length without writing data, so files of several gigabytes are made at once.
      file.resize(static_cast<qint64>(sizes[index]));
    }
  }
}

QString TestImage::baseName() const { return folder_.filePath(name_); }

QString TestImage::firstFile() const { return baseName() + QStringLiteral(".zev"); }

RawClient::RawClient(uint32_t port) {
  socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection ends with socket_ at -1, which is what connected() reads.
  if (socket_ >= 0 && ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    closeNow();
  }
}

RawClient::~RawClient() { closeNow(); }

void RawClient::closeNow() {
  if (socket_ >= 0) {
    ::close(socket_);
    // Marks the socket as closed, so a second call or the destructor does not close a descriptor
    // number that may since belong to something else.
    socket_ = -1;
  }
}

uint16_t RawClient::localPort() const {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length);
  return ntohs(local.sin_port);
}

// MSG_NOSIGNAL turns a connection closed by the server into a false result; the default SIGPIPE
// would end the test process. A partial send counts as failure too.
bool RawClient::sendBytes(const uint8_t* bytes, uint32_t length) {
  return socket_ >= 0 && ::send(socket_, bytes, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
}

bool RawClient::sendSimple(uint8_t type) {
  uint8_t message[2];
  return sendBytes(message, buildSimpleClientMessage(message, type));
}

// TCP may deliver a message in pieces, so it reads on until the length is reached. The bound
// applies to each wait, not to the whole. A closed connection, where recv returns 0, gives false.
bool RawClient::receiveExact(uint8_t* bytes, uint32_t length) {
  uint32_t have = 0;
  while (have < length) {
    pollfd entry{socket_, POLLIN, 0};
    if (::poll(&entry, 1, WaitBoundMs) <= 0) {
      return false;
    }
    const ssize_t got = ::recv(socket_, bytes + have, length - have, 0);
    if (got <= 0) {
      return false;
    }
    have += static_cast<uint32_t>(got);
  }
  return true;
}

// The first byte is the length of the whole message, these two bytes included, and the second its
// type. With a first byte of 6, four more bytes are read.
std::vector<uint8_t> RawClient::receiveMessage() {
  uint8_t header[2];
  if (socket_ < 0 || !receiveExact(header, 2)) {
    return {};
  }
  std::vector<uint8_t> message(header, header + 2);
  if (header[0] > 2) {
    message.resize(header[0]);
    if (!receiveExact(message.data() + 2, static_cast<uint32_t>(header[0] - 2))) {
      return {};
    }
  }
  return message;
}

bool RawClient::requestSessionInformation(const char* sessionName) {
  uint8_t message[MaxClientMessage];
  const uint32_t length = buildSessionInfoRequest(message, sessionName);
  if (length == 0 || !sendBytes(message, length)) {
    return false;
  }
  const std::vector<uint8_t> answer = receiveMessage();
  return answer.size() >= 2 && answer[1] == MsgSessionInformation;
}

// The digest covers the password without its terminating zero, then the port, then the address,
// both in network byte order as getsockname gives them. Another order or byte order gives another
// digest.
bool RawClient::authenticate(const char* password, uint8_t operation, const char* program) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length);
  Md5 md5;
  md5.update(password, std::strlen(password));
  md5.update(&local.sin_port, sizeof local.sin_port);
  md5.update(&local.sin_addr, sizeof local.sin_addr);
  uint8_t digest[Md5DigestSize];
  md5.finish(digest);
  uint8_t message[MaxClientMessage];
  return sendBytes(message, buildAuthenticate(message, digest, operation, program)) &&
         receiveMessage() == std::vector<uint8_t>{2, StatusAccepted};
}

// The steps run left to right and stop at the first failure, so nothing is sent after a refused
// step.
bool RawClient::joinReady(const char* sessionName, const char* password, uint8_t operation,
                          const char* program) {
  return requestSessionInformation(sessionName) && sendSimple(MsgAcknowledge) &&
         authenticate(password, operation, program) && sendSimple(MsgReady);
}

// A request is 6 bytes: length, type and a little-endian sequence number at offset 2. The 64-bit
// result keeps -1 apart from every 32-bit sequence, 4294967295 included.
int64_t RawClient::awaitInstructionsRequest() {
  // Other messages (a late status, say) are passed over; the bound ends the search.
  for (int messages = 0; messages < 16; ++messages) {
    const std::vector<uint8_t> message = receiveMessage();
    if (message.empty()) {
      return -1;
    }
    if (message.size() == 6 && message[1] == MsgInstructionsRequest) {
      return readLe32(message.data() + 2);
    }
  }
  return -1;
}

bool RawClient::answerNothingMore(uint32_t sequence) {
  uint8_t message[22];
  return sendBytes(message, buildInstructions(message, sequence, EndOfSeries, 0));
}

// Looks every 10 ms. A modal box runs an event loop of its own, in which this timer still fires.
QuestionAnswerer::QuestionAnswerer(const QList<QMessageBox::StandardButton>& answers) : answers_(answers) {
  connect(&timer_, &QTimer::timeout, this, &QuestionAnswerer::look);
  timer_.start(10);
}

void QuestionAnswerer::look() {
  auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
  // The answer's click hides the box at once: a box that shows is the next question.
  if (box != nullptr && box->isVisible()) {
    questions_ << box->text();
    // The text was just added, so the count less one is the index of this question's answer: the
    // first box takes answer 0.
    box->button(answers_.at(questions_.size() - 1))->click();
    if (questions_.size() == answers_.size()) {
      timer_.stop();
    }
    return;
  }
  // Only looks that found no box count, over all questions together: 2000 of them at 10 ms make
  // the 20000 ms bound, after which it gives up.
  if (++looks_ * 10 >= WaitBoundMs) {
    timer_.stop();
  }
}

MenuChooser::MenuChooser() {
  connect(&timer_, &QTimer::timeout, this, &MenuChooser::look);
  timer_.start(10);
}

void MenuChooser::look() {
  auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
  if (menu != nullptr && menu->isVisible()) {
    for (const QAction* action : menu->actions()) {
      items_ << action->text();
    }
    // The result is recorded and the timer stopped before the keys are sent, because Enter runs
    // the chosen action and look() must not act on a second popup from there.
    chosen_ = true;
    timer_.stop();
    // As the operator does it: down to the first item, then Enter.
    QTest::keyClick(menu, Qt::Key_Down);
    QTest::keyClick(menu, Qt::Key_Return);
    return;
  }
  if (++looks_ * 10 >= WaitBoundMs) {
    timer_.stop();
  }
}

// The configured port is 0, so it waits for the real number before connecting. The client is
// handed over even if it fails to connect; a true result also needs exactly one row in the client
// list.
bool showWithConnectedClient(WindowUnderTest& test, std::unique_ptr<RawClient>& client) {
  test.window().show();
  if (!QTest::qWaitFor(
          [&test] { return test.server().isSessionRunning() && test.server().settingsView().tcpPort != 0; },
          WaitBoundMs)) {
    return false;
  }
  client = std::make_unique<RawClient>(test.server().settingsView().tcpPort);
  return client->connected() &&
         QTest::qWaitFor([&test] { return test.window().clientList().topLevelItemCount() == 1; },
                         WaitBoundMs);
}

}  // namespace brantis
