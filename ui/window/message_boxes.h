// The program's message boxes and its one-item popup menus. Every box carries the program's
// title; a question stops the action only when the operator answers No, so a box that cannot
// be shown never blocks what was asked for.
#pragma once

#include <QString>
#include <cstdint>

class QWidget;

namespace brantis {

// A Yes/No question with the string-table text of the id. False only for No.
bool confirmAction(QWidget* owner, uint32_t textId);

// The information box with the command-line usage; no owner window.
void showUsageBox(const QString& text);

// A warning that waits for nobody: the box stays until the operator closes it, and what
// called goes on at once.
void showWarning(QWidget* owner, const QString& text);

// A popup menu at the cursor with the one item: its text from the string table, its id the
// result when chosen. 0 when nothing was chosen.
uint32_t showPopupMenu(QWidget* owner, uint32_t itemId, uint32_t textId);

}  // namespace brantis
