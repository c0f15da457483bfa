// The main window: one fixed-size dialog holding the settings list, the server and multicast
// buttons, the pause button, the two state lamps, the progress bar, the log pane, the client
// list and the Exit button, laid out in dialog units as described. It carries out the
// window's commands (each server command on its own worker thread, with the confirmations),
// and follows the server's notifications, which reach it as queued calls. It never waits
// for a server thread. Every control has its id as the property "controlId" and in its
// object name ("control1008").
#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <QPalette>
#include <cstdint>

#include "session/progress_sampler.h"
#include "ui/window/stretch_layout.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace brantis {

class ClientList;
class GuiServer;
class LogPane;
class LogRelay;
class SettingsList;
class StateIndicator;

// How the progress bar shows the multicast (the taskbar's states, which Linux lacks).
enum class ProgressState { None, Normal, Paused };

class MainWindow : public QDialog {
  Q_OBJECT

 public:
  static constexpr int SettingsListId = 1004;
  static constexpr int EditId = 1006;
  static constexpr int ClearLogId = 1016;
  static constexpr int PauseId = 1017;
  static constexpr int LogPaneId = 1015;
  static constexpr int ServerId = 1008;
  static constexpr int AddressesId = 1012;
  static constexpr int MulticastId = 1007;
  static constexpr int ExitId = 2;
  static constexpr int ClientListId = 1001;
  static constexpr int DisconnectId = 1002;
  static constexpr int ProgressBarId = 1005;
  static constexpr int ServerLampId = 1013;
  static constexpr int MulticastLampId = 1014;
  static constexpr int VersionId = 1018;
  static constexpr int StatusLineId = 1019;

  // The popup menus' item ids.
  static constexpr uint32_t DisconnectMenuItem = 0x80;
  static constexpr uint32_t EditMenuItem = 0x81;

  static constexpr const char16_t* PauseSign = u"||";
  static constexpr const char16_t* ResumeSign = u"\u00BB";
  static constexpr const char16_t* ClearSign = u"\u00D7";
  static constexpr const char16_t* VersionText = u"Brantis x64\nVersion 1.15";

  // The log relay shows its lines in this window's pane from now on. ownFileDialog: the
  // toolkit's own image-file dialog (HVWinPE).
  MainWindow(GuiServer& server, LogRelay& log, bool ownFileDialog, QWidget* parent = nullptr);
  ~MainWindow() override;

  SettingsList& settingsList() { return *settings_; }
  ClientList& clientList() { return *clients_; }
  LogPane& logPane() { return *logPane_; }
  QProgressBar& progressBar() { return *progressBar_; }
  // The multicast's live status, then its verdict until the next multicast starts.
  QString statusLine() const;

  bool shownOnce() const { return shownOnce_; }

  // The notifications, on the window thread. The progress worker's figures feed the bar, the
  // title and the status line; endProgress is the worker's last call.
  void applyStateChange(int code);
  void showProgress(const ProgressFigures& figures);
  void endProgress();
  void showTitlePercent(uint32_t percent);
  void showProgressState(ProgressState state);
  void showStartRefusal(const QString& reason);

  // The commands of the buttons and menus.
  void toggleServer();
  void toggleMulticast();
  void togglePause();
  void disconnectSelectedClient();
  void showServerAddresses();
  // Ends the program as Exit does, without a question: the end of a multicast under a negative
  // Auto Start, or SIGINT and SIGTERM.
  void closeWithoutAsking();

 Q_SIGNALS:
  // The window has closed for good: the program's loop ends.
  void closed();

 public Q_SLOTS:
  // Esc: the Exit command.
  void reject() override;

 protected:
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void buildControls(bool ownFileDialog);
  void connectServer();
  void firstShow();
  bool sessionMayEnd();
  // Stops the multicast the operator confirmed stopping.
  void stopMulticastAsked();
  void popupSettingsMenu(const QPoint& position);
  void popupClientMenu(const QPoint& position);
  void beginMulticastStatus();
  void showMulticastStatus();
  void showVerdict();

  GuiServer& server_;

  SettingsList* settings_ = nullptr;
  QPushButton* edit_ = nullptr;
  QPushButton* clearLog_ = nullptr;
  QPushButton* pause_ = nullptr;
  LogPane* logPane_ = nullptr;
  QPushButton* serverButton_ = nullptr;
  QPushButton* addresses_ = nullptr;
  QPushButton* multicastButton_ = nullptr;
  QPushButton* exit_ = nullptr;
  ClientList* clients_ = nullptr;
  QPushButton* disconnect_ = nullptr;
  QProgressBar* progressBar_ = nullptr;
  StateIndicator* serverLamp_ = nullptr;
  StateIndicator* multicastLamp_ = nullptr;
  QLabel* version_ = nullptr;
  QLabel* status_ = nullptr;
  QPalette barPalette_;
  StretchLayout stretch_;

  // The multicast that runs or ran last, kept on the window thread: when it started (valid
  // while the status line follows it), the progress worker's latest figures, and whether that
  // worker has ended since (figures that come after are the next multicast's).
  QElapsedTimer multicastClock_;
  ProgressFigures figures_{};
  bool progressOver_ = true;
  bool stopAsked_ = false;

  bool shownOnce_ = false;
  bool closing_ = false;
  int32_t lastTitlePercent_ = -1;
};

}  // namespace brantis
