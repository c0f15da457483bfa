// SIGINT and SIGTERM for the window program: blocked in every thread and read from a signal
// descriptor on the window thread, so that a signal ends the program the way its Exit does
// (the multicast stopped with the clients told, the server stopped) instead of killing it.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace brantis {

class StopSignals : public QObject {
  Q_OBJECT

 public:
  explicit StopSignals(QObject* parent = nullptr);
  ~StopSignals() override;
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Blocks the two signals in the calling thread; threads started later inherit the mask.
  // Called before any other thread starts, so that no thread takes them by their default
  // action.
  static void blockInThisThread();

  // Opens the descriptor and reads it on this object's thread (an application must exist).
  // False when the system refused: the signals are then let through again and keep their
  // default action.
  bool watch();

 Q_SIGNALS:
  // On the window thread, once for each signal read.
  void stopRequested(int signalNumber);

 private:
  void readSignal();

  int descriptor_ = -1;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace brantis
