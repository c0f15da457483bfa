/*
 * Opens the file dialog that picks an image, and reads the environment switch that the caller can
 * use to choose between the two dialogs.
 */
#include "ui/window/image_file_chooser.h"

#include <QFileDialog>
#include <QFileInfo>
#include <cstdlib>
#include <cstring>

namespace brantis {

bool ownFileDialogRequested() {
  const char* value = std::getenv("HVWinPE");
  // The null test must come first: strcmp may not be given the null that getenv returns for an
  // unset variable.
  return value != nullptr && std::strcmp(value, "1") == 0;
}

QString chooseImageFile(QWidget* owner, const QString& currentFile, bool ownDialog) {
  QFileDialog::Options options;
  if (ownDialog) {
    options |= QFileDialog::DontUseNativeDialog;
  }
  const QString folder = currentFile.isEmpty() ? QString() : QFileInfo(currentFile).absolutePath();
  // Both cases of the extension: names on Linux keep their case.
  return QFileDialog::getOpenFileName(owner, QFileDialog::tr("Open"), folder,
                                      QStringLiteral("Image File (*.ZEV *.zev)"), nullptr, options);
}

}  // namespace brantis
