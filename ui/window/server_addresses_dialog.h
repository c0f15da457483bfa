// The server-addresses dialog: a small modal window listing the adapters that are up with
// their unicast addresses, so the operator can tell clients where the server is. It only
// reads the system's adapter table. OK, Enter and the close box close it; Esc does not.
#pragma once

#include <QDialog>

class QTextEdit;

namespace brantis {

class ServerAddressesDialog : public QDialog {
  Q_OBJECT

 public:
  // The list is built once, here. Without an owner, as the main window opens it.
  explicit ServerAddressesDialog(QWidget* parent = nullptr);

  QTextEdit& addressList() { return *list_; }

  // Builds and runs the dialog modally.
  static void run();

 public Q_SLOTS:
  void reject() override;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  QTextEdit* list_;
};

}  // namespace brantis
