// Texts that came from the network, made safe to show on one line among others: each control
// character (C0, DEL, C1, the line and paragraph separators) and each bidirectional control,
// which could reorder what a reader sees around it, becomes a question mark.
#pragma once

namespace brantis {

bool isUnprintable(char16_t unit);
// In place, up to the terminator.
void makePrintable(char16_t* text);

}  // namespace brantis
