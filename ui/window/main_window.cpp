#include "ui/window/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QSessionManager>
#include <initializer_list>

#include "server/log.h"
#include "server/server_reports.h"
#include "ui/command_runner.h"
#include "ui/multicast_status.h"
#include "ui/texts.h"
#include "ui/window/client_list.h"
#include "ui/window/compact_button.h"
#include "ui/window/dialog_units.h"
#include "ui/window/gui_server.h"
#include "ui/window/log_pane.h"
#include "ui/window/log_relay.h"
#include "ui/window/message_boxes.h"
#include "ui/window/server_addresses_dialog.h"
#include "ui/window/settings_list.h"
#include "ui/window/state_indicator.h"
#include "ui/window/text_bridge.h"

namespace brantis {

namespace {

// The dialog's size and font, as described: 515 x 359 units of an 8-point font.
constexpr int DialogWidth = 515;
constexpr int DialogHeight = 359;
constexpr int DialogPointSize = 8;

// Where each control sits, in dialog units.
struct Place {
  int x;
  int y;
  int width;
  int height;
};

// The paused bar in the amber of a held transfer.
const QColor PausedBarColour(214, 160, 0);

// The id is stored twice, as a number in a property and in the object name (id 5 gives
// "control5"), so a control can be found either way.
void identify(QWidget* control, int id) {
  control->setObjectName(QStringLiteral("control%1").arg(id));
  control->setProperty("controlId", id);
}

// Returns the pointer with its own type, so that a control can be created, placed and assigned to
// its member in one expression.
template <typename Control>
Control* place(Control* control, const DialogUnits& units, const Place& at) {
  control->setGeometry(units.toPixels(at.x, at.y, at.width, at.height));
  return control;
}

QPushButton* button(QWidget* parent, const DialogUnits& units, int id, const QString& text, const Place& at) {
  auto* made = place(new QPushButton(text, parent), units, at);
  identify(made, id);
  return made;
}

QLabel* rightAligned(QWidget* parent, const DialogUnits& units, const QString& text, const Place& at) {
  auto* label = place(new QLabel(text, parent), units, at);
  label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  return label;
}

}  // namespace

// The order matters: the font is set before buildControls, which measures it for the layout, and
// the log and the server are connected afterwards because they need the log pane, the settings
// list and the client list to exist.
MainWindow::MainWindow(GuiServer& server, LogRelay& log, bool ownFileDialog, QWidget* parent)
    : QDialog(parent), server_(server) {
  // The hints are listed one by one, which leaves the window without a maximize button.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setWindowTitle(fromWide(ProgramTitle));
  setWindowIcon(QIcon(QStringLiteral(":/brantis/brantis.png")));
  QFont dialogFont = font();
  dialogFont.setPointSize(DialogPointSize);
  setFont(dialogFont);
  buildControls(ownFileDialog);
  log.attach(logPane_);
  connectServer();

  // The end of the desktop session is refused while a multicast runs.
  connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager& manager) {
    // The multicast is tested first, so the session manager is asked for interaction only when
    // there is something to refuse.
    if (server_.isMulticastRunning() && manager.allowsInteraction()) {
      manager.cancel();
    }
  });
}

MainWindow::~MainWindow() = default;

void MainWindow::buildControls(bool ownFileDialog) {
  const DialogUnits units(font());
  // The described size is the smallest; a larger window gives its room to the lists and the log.
  setMinimumSize(units.toPixels(DialogWidth, DialogHeight));
  resize(minimumSize());

  // The frames first: later siblings lie above them and take the clicks.
  auto* settingsFrame = place(new QGroupBox(QStringLiteral("Settings"), this), units, {7, 7, 236, 144});
  auto* clientsFrame = place(new QGroupBox(QStringLiteral("Clients"), this), units, {7, 161, 504, 194});
  auto* serverFrame = place(new QGroupBox(this), units, {247, 7, 261, 144});

  settings_ = place(new SettingsList(server_, this), units, {12, 19, 226, 116});
  identify(settings_, SettingsListId);
  settings_->setImageFileChooser([ownFileDialog](QWidget* owner, const QString& current) {
    return chooseImageFile(owner, current, ownFileDialog);
  });
  edit_ = button(this, units, EditId, QStringLiteral("&Edit"), {12, 136, 86, 12});
  clearLog_ = place(new CompactButton(fromWide(ClearSign), this), units, {255, 40, 10, 6});
  identify(clearLog_, ClearLogId);
  clearLog_->setToolTip(QStringLiteral("Clear the log"));
  pause_ = place(new CompactButton(fromWide(PauseSign), this), units, {492, 38, 10, 8});
  identify(pause_, PauseId);
  logPane_ = place(new LogPane(this), units, {254, 47, 248, 88});
  identify(logPane_, LogPaneId);
  serverButton_ = button(this, units, ServerId, QStringLiteral("Start Server"), {254, 136, 59, 12});
  addresses_ = button(this, units, AddressesId, QStringLiteral("Server IPs"), {317, 136, 59, 12});
  multicastButton_ = button(this, units, MulticastId, QStringLiteral("Start Multicast"), {380, 136, 59, 12});
  exit_ = button(this, units, ExitId, QStringLiteral("E&xit"), {443, 136, 59, 12});
  clients_ = place(new ClientList(server_, this), units, {12, 172, 490, 168});
  identify(clients_, ClientListId);
  disconnect_ = button(this, units, DisconnectId, QStringLiteral("&Disconnect Client"), {12, 341, 86, 12});
  status_ = place(new QLabel(this), units, {102, 341, 400, 12});
  identify(status_, StatusLineId);
  status_->setTextInteractionFlags(Qt::TextSelectableByMouse);

  progressBar_ = place(new QProgressBar(this), units, {12, 152, 490, 6});
  identify(progressBar_, ProgressBarId);
  progressBar_->setRange(0, 100);
  progressBar_->setValue(0);
  progressBar_->setTextVisible(false);
  barPalette_ = progressBar_->palette();
  serverLamp_ = place(new StateIndicator(this), units, {497, 18, 5, 3});
  identify(serverLamp_, ServerLampId);
  multicastLamp_ = place(new StateIndicator(this), units, {497, 28, 5, 3});
  identify(multicastLamp_, MulticastLampId);

  auto* icon = place(new QLabel(this), units, {255, 15, 20, 20});
  icon->setPixmap(windowIcon().pixmap(icon->size()));
  auto* serverLabel = rightAligned(this, units, QStringLiteral("Server"), {449, 16, 45, 8});
  auto* multicastingLabel = rightAligned(this, units, QStringLiteral("Multicasting"), {449, 25, 45, 8});
  version_ = place(new QLabel(fromWide(VersionText), this), units, {284, 17, 67, 16});
  identify(version_, VersionId);

  // A third of any extra width goes to the settings, the rest to the log; a third of any extra
  // height to the upper row, the rest to the clients. The buttons under the log spread evenly.
  constexpr double Left = 1.0 / 3;
  constexpr double Top = 1.0 / 3;
  using Controls = std::initializer_list<QWidget*>;
  for (QWidget* control : Controls{settingsFrame, settings_}) {
    stretch_.add(control, {0, Left, 0, Top});
  }
  for (QWidget* control : Controls{serverFrame, logPane_}) {
    stretch_.add(control, {Left, 1 - Left, 0, Top});
  }
  for (QWidget* control : Controls{clientsFrame, clients_}) {
    stretch_.add(control, {0, 1, Top, 1 - Top});
  }
  stretch_.add(edit_, {0, 0, Top, 0});
  stretch_.add(progressBar_, {0, 1, Top, 0});
  stretch_.add(disconnect_, {0, 0, 1, 0});
  stretch_.add(status_, {0, 1, 1, 0});
  double spread = 0;
  for (QWidget* control : Controls{serverButton_, addresses_, multicastButton_, exit_}) {
    stretch_.add(control, {Left + (1 - Left) * spread / 3, 0, Top, 0});
    spread += 1;
  }
  for (QWidget* control : Controls{clearLog_, icon, version_}) {
    stretch_.add(control, {Left, 0, 0, 0});
  }
  for (QWidget* control : Controls{pause_, serverLamp_, multicastLamp_, serverLabel, multicastingLabel}) {
    stretch_.add(control, {1, 0, 0, 0});
  }

  // The states after creation: only the settings can be worked on.
  pause_->setEnabled(false);
  edit_->setEnabled(true);
  settings_->setEnabled(true);
  clients_->setEnabled(false);
  multicastButton_->setEnabled(false);
  disconnect_->setEnabled(false);
  serverLamp_->setEnabled(false);
  multicastLamp_->setEnabled(false);

  connect(edit_, &QPushButton::clicked, settings_, &SettingsList::editSelected);
  connect(clearLog_, &QPushButton::clicked, logPane_, &LogPane::clear);
  connect(pause_, &QPushButton::clicked, this, &MainWindow::togglePause);
  connect(serverButton_, &QPushButton::clicked, this, &MainWindow::toggleServer);
  connect(addresses_, &QPushButton::clicked, this, &MainWindow::showServerAddresses);
  connect(multicastButton_, &QPushButton::clicked, this, &MainWindow::toggleMulticast);
  connect(exit_, &QPushButton::clicked, this, &MainWindow::close);
  connect(disconnect_, &QPushButton::clicked, this, &MainWindow::disconnectSelectedClient);
  connect(settings_, &QWidget::customContextMenuRequested, this, &MainWindow::popupSettingsMenu);
  connect(clients_, &QWidget::customContextMenuRequested, this, &MainWindow::popupClientMenu);
  settings_->setFocus();
}

void MainWindow::connectServer() {
  // Emitted on the server's threads; Qt queues each call for this window's thread.
  connect(&server_, &GuiServer::stateChanged, this, &MainWindow::applyStateChange);
  connect(&server_, &GuiServer::progressShown, this, &MainWindow::showProgress);
  connect(&server_, &GuiServer::progressEnded, this, &MainWindow::endProgress);
  connect(&server_, &GuiServer::settingChanged, settings_, &SettingsList::showSetting);
  // The Filename row's tip tells the image digest: being computed from the start, then known.
  const auto showImageRow = [this] { settings_->showSetting(SettingFilename); };
  connect(&server_, &GuiServer::stateChanged, settings_, showImageRow);
  connect(&server_, &GuiServer::imageDigestKnown, settings_, showImageRow);
  connect(&server_, &GuiServer::clientEventPosted, clients_, [this] {
    server_.takeClientEvents();
    clients_->applyClientEvents();
  });
  connect(&server_, &GuiServer::startRefused, this, &MainWindow::showStartRefusal);
  // The program ends by itself after a multicast under a negative Auto Start: nobody is asked.
  connect(&server_, &GuiServer::multicastDone, this, &MainWindow::closeWithoutAsking, Qt::QueuedConnection);
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  // At the minimum size the difference is zero, which stands for the places given in
  // buildControls.
  stretch_.apply(size() - minimumSize());
}

void MainWindow::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Only the first showing centres the window; a later one leaves it where the operator put it.
  if (!shownOnce_) {
    if (QScreen* shownOn = screen()) {
      move(shownOn->availableGeometry().center() - rect().center());
    }
    firstShow();
  }
}

void MainWindow::changeEvent(QEvent* event) {
  // Started minimized: the first-show actions run all the same.
  if (event->type() == QEvent::WindowStateChange && isMinimized() && !shownOnce_) {
    firstShow();
  }
  QDialog::changeEvent(event);
}

void MainWindow::firstShow() {
  // Set before anything else, because showEvent and changeEvent both test it: whichever comes
  // first does the work, and the session is not started twice.
  shownOnce_ = true;
  settings_->showAllSettings();
  // A name from the command line starts the session without an operator.
  if (server_.hasImageName()) {
    runCommand(server_, StartServer);
  }
}

// Escape makes a dialog call reject, which would hide the window without a close event. Sending it
// through close puts the questions of closeEvent in its way.
void MainWindow::reject() { close(); }

void MainWindow::closeEvent(QCloseEvent* event) {
  // Once closing_ is set, by an earlier consent or by closeWithoutAsking, no question is asked
  // again.
  if (!closing_ && !sessionMayEnd()) {
    event->ignore();
    return;
  }
  closing_ = true;
  event->accept();
  Q_EMIT closed();
}

void MainWindow::closeWithoutAsking() {
  closing_ = true;
  close();
}

// Leaving the program stops whatever runs: the operator confirms a running multicast's stop,
// then the clients' disconnection. Who stops the multicast but keeps the clients keeps the
// server and the window: the multicast alone is stopped.
bool MainWindow::sessionMayEnd() {
  const bool multicasting = server_.isMulticastRunning();
  if (multicasting && !confirmAction(this, TextConfirmStopMulticast)) {
    return false;
  }
  if (server_.connectedClientCount() == 0 || confirmAction(this, TextConfirmStopServer)) {
    return true;
  }
  if (multicasting) {
    stopMulticastAsked();
  }
  return false;
}

// Decides by the server's own state and not by the button's text, which changes only when the
// queued state signal is handled and may lag behind.
void MainWindow::toggleServer() {
  if (!server_.isSessionRunning()) {
    runCommand(server_, StartServer);
    return;
  }
  if (server_.isMulticastRunning()) {
    if (!confirmAction(this, TextConfirmStopMulticast)) {
      return;
    }
    // Set before the stop command, so that the verdict, made when MulticastStopped arrives, can
    // tell an operator's stop from a failure.
    stopAsked_ = true;
  } else if (server_.connectedClientCount() > 0 && !confirmAction(this, TextConfirmStopServer)) {
    return;
  }
  runCommand(server_, StopServer);
  releasePause(server_);
}

void MainWindow::toggleMulticast() {
  if (!server_.isMulticastRunning()) {
    runCommand(server_, StartMulticast);
    return;
  }
  if (confirmAction(this, TextConfirmStopMulticast)) {
    stopMulticastAsked();
  }
}

void MainWindow::stopMulticastAsked() {
  stopAsked_ = true;
  runCommand(server_, StopMulticast);
  releasePause(server_);
}

// The sign on the button stays as it is here; it changes when the server reports the pause or the
// resumption.
void MainWindow::togglePause() {
  if (server_.isPaused()) {
    server_.resume();
  } else {
    server_.pause();
  }
}

// Serves both the button and the client menu.
void MainWindow::disconnectSelectedClient() {
  // A finished client's row has no connection left: the command clears the row.
  if (clients_->dropSelectedFinishedRow()) {
    return;
  }
  const uint64_t clientId = clients_->selectedClientId();
  // The row goes when the transport sees the connection end and reports the client removed.
  if (clientId != 0) {
    server_.disconnectClient(clientId);
  }
}

void MainWindow::showServerAddresses() { ServerAddressesDialog::run(); }

void MainWindow::popupSettingsMenu(const QPoint& position) {
  if (settings_->itemAt(position) != nullptr &&
      showPopupMenu(this, EditMenuItem, TextEditMenu) == EditMenuItem) {
    settings_->editSelected();
  }
}

void MainWindow::popupClientMenu(const QPoint& position) {
  // The position only decides whether a menu opens, which it does not over empty space. The
  // command then works on the selected row.
  if (clients_->itemAt(position) != nullptr &&
      showPopupMenu(this, DisconnectMenuItem, TextDisconnectMenu) == DisconnectMenuItem) {
    disconnectSelectedClient();
  }
}

void MainWindow::applyStateChange(int code) {
  switch (code) {
    case ServerStarted:
      clients_->clearFinishedRows();
      // The verdict was the last session's.
      status_->clear();
      serverButton_->setText(textOf(TextStopServer));
      serverLamp_->setEnabled(true);
      edit_->setEnabled(false);
      clients_->setEnabled(true);
      multicastButton_->setEnabled(true);
      disconnect_->setEnabled(true);
      break;
    case ServerStopped:
      serverButton_->setText(textOf(TextStartServer));
      serverLamp_->setEnabled(false);
      edit_->setEnabled(true);
      clients_->setEnabled(false);
      multicastButton_->setEnabled(false);
      disconnect_->setEnabled(false);
      break;
    case MulticastStarted:
      multicastButton_->setText(textOf(TextStopMulticast));
      pause_->setEnabled(true);
      multicastLamp_->setEnabled(true);
      beginMulticastStatus();
      break;
    case MulticastStopped:
      multicastButton_->setText(textOf(TextStartMulticast));
      pause_->setText(fromWide(PauseSign));
      pause_->setEnabled(false);
      multicastLamp_->setEnabled(false);
      showVerdict();
      break;
    case MulticastPaused:
      pause_->setText(fromWide(ResumeSign));
      showProgressState(ProgressState::Paused);
      // Said at once: the worker's next sample would tell it only up to a second later.
      figures_.paused = true;
      showMulticastStatus();
      break;
    case MulticastResumed:
      pause_->setText(fromWide(PauseSign));
      showProgressState(ProgressState::Normal);
      figures_.paused = false;
      showMulticastStatus();
      break;
    default:
      break;
  }
}

QString MainWindow::statusLine() const { return status_->text(); }

void MainWindow::beginMulticastStatus() {
  multicastClock_.start();
  // Figures had since the last worker ended are this multicast's: its worker starts before the
  // start is announced. Without any yet, the line starts from zero, not from the last multicast.
  if (progressOver_) {
    figures_ = ProgressFigures{};
  }
  stopAsked_ = false;
  clients_->beginMulticast();
  showMulticastStatus();
}

void MainWindow::showMulticastStatus() {
  if (!multicastClock_.isValid()) {
    return;
  }
  MulticastFigures figures;
  figures.sent = figures_.position;
  figures.total = figures_.total;
  figures.bytesPerSecond = static_cast<double>(figures_.bytesPerSecond);
  figures.elapsedSeconds = static_cast<double>(multicastClock_.nsecsElapsed()) / 1e9;
  figures.ready = figures_.readyClients;
  figures.connected = server_.connectedClientCount();
  figures.paused = figures_.paused;
  figures.pass = figures_.pass;
  figures.recastsPerSecond = static_cast<double>(figures_.recastsPerSecond);
  char16_t line[MulticastStatusCapacity];
  formatMulticastStatus(figures, line, MulticastStatusCapacity);
  status_->setText(fromWide(line));
}

void MainWindow::showVerdict() {
  if (!multicastClock_.isValid()) {
    return;
  }
  // The last sample stands for how far it came: once the multicast has ended, the stream's
  // position no longer tells.
  VerdictFigures figures;
  figures.result = server_.lastMulticastResult();
  figures.stopAsked = stopAsked_;
  figures.sent = figures_.position;
  figures.total = figures_.total;
  figures.seconds = static_cast<double>(multicastClock_.nsecsElapsed()) / 1e9;
  figures.clients = server_.lastRollCall();
  char16_t line[VerdictCapacity];
  formatVerdict(figures, line, VerdictCapacity);
  status_->setText(fromWide(line));
  logMessage(u"%s\n", line);
  clients_->endMulticast(judgeMulticast(figures.result, figures.stopAsked) == Verdict::Completed);
  multicastClock_.invalidate();
}

void MainWindow::showStartRefusal(const QString& reason) {
  showWarning(this, QStringLiteral("The server cannot start: %1").arg(reason));
}

void MainWindow::showProgress(const ProgressFigures& figures) {
  figures_ = figures;
  progressOver_ = false;
  const uint32_t percent = figures.percent();
  progressBar_->setValue(static_cast<int>(percent));
  showTitlePercent(percent);
  // After the verdict the line stays: a worker's last sample may come after its multicast ended.
  showMulticastStatus();
}

void MainWindow::endProgress() {
  progressOver_ = true;
  showProgressState(ProgressState::None);
  setWindowTitle(fromWide(ProgramTitle));
  lastTitlePercent_ = -1;
}

void MainWindow::showTitlePercent(uint32_t percent) {
  // Compared as signed 64-bit numbers: in unsigned 32 bits the -1 would turn into 4294967295.
  if (static_cast<int64_t>(percent) == lastTitlePercent_) {
    return;
  }
  setWindowTitle(QStringLiteral("%1% - %2").arg(percent).arg(fromWide(ProgramTitle)));
  lastTitlePercent_ = static_cast<int32_t>(percent);
}

// None empties the bar and restores its colour, which also ends a pause that was never resumed;
// Normal restores the colour and keeps the value.
void MainWindow::showProgressState(ProgressState state) {
  if (state == ProgressState::None) {
    progressBar_->setValue(0);
  }
  if (state == ProgressState::Paused) {
    // The amber goes into a copy, so barPalette_ keeps the original colours.
    QPalette paused = barPalette_;
    paused.setColor(QPalette::Highlight, PausedBarColour);
    progressBar_->setPalette(paused);
  } else {
    progressBar_->setPalette(barPalette_);
  }
}

}  // namespace brantis
