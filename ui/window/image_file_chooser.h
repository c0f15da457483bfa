// The image-file dialog of the Filename setting: it picks one existing image file (*.ZEV).
// With the environment variable HVWinPE set to "1" the toolkit's own resizable dialog is
// used instead of the desktop's.
#pragma once

#include <QString>
#include <functional>

class QWidget;

namespace brantis {

// Returns the chosen file's path, or an empty text when the operator cancelled.
using ImageFileChooser = std::function<QString(QWidget* owner, const QString& currentFile)>;

// True when HVWinPE is exactly "1".
bool ownFileDialogRequested();

// The dialog itself; it starts in the folder of the current file when there is one.
QString chooseImageFile(QWidget* owner, const QString& currentFile, bool ownDialog);

}  // namespace brantis
