// The settings list of the main window: one row per setting with its name and its value,
// and the in-place editor that lays a text box over the Value cell. Editing starts from the
// shown text, Esc cancels, and an accepted text is stored by the setting's rule and the row
// shown again from what was stored. Every edit is refused while the server runs; the
// Filename row opens the image-file dialog instead of the text box.
#pragma once

#include <QTreeWidget>
#include <cstdint>

#include "ui/window/image_file_chooser.h"

namespace brantis {

class MulticastServer;

class SettingsList : public QTreeWidget {
  Q_OBJECT

 public:
  static constexpr int NameColumn = 0;
  static constexpr int ValueColumn = 1;
  static constexpr int NameWidth = 130;
  static constexpr int ValueWidth = 175;
  // How much of a cell the editor starts from, and how much of an accepted text is read back.
  static constexpr int EditStartLimit = 255;
  static constexpr uint32_t AcceptedTextLimit = 2047;

  SettingsList(MulticastServer& server, QWidget* parent);

  // Formats the setting's current value into its Value cell. The Filename row's tip also
  // tells the image digest once the server knows it, or that it is being computed.
  void showSetting(int32_t id);
  void showAllSettings();

  // The Edit command: edits the selected row, when there is one.
  void editSelected();

  // Runs the image-file dialog and applies the chosen file.
  void browseImageFile();

  void setImageFileChooser(ImageFileChooser chooser) { chooser_ = std::move(chooser); }

  // The row of a setting, or null.
  QTreeWidgetItem* rowOf(int32_t id) const;

  // The in-place editor accepted `text` for the row: the cell takes it at once, and the
  // setting is applied on a queued call, as the editor has closed by then.
  void acceptEdit(int row, const QString& text);
  // The Password row's editor accepted a typed password: the server takes it on a queued
  // call; the cell keeps showing only the mask.
  void acceptPassword(int row, const QString& text);

 protected:
  // F2 edits the selected row, as the Edit command does.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void applyEditedRow(int row);
  QString withImageDigest(const QString& fileName) const;
  void applyPassword(int row, const QString& text);

  MulticastServer& server_;
  ImageFileChooser chooser_;
};

}  // namespace brantis
