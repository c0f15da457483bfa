// Text a peer chose, made safe to show to the operator: characters that would break a line,
// drive a terminal or reorder the text read around them are shown as "?". The client list of
// the window and the headless server's `clients` table both show a client's texts this way.
#pragma once

namespace brantis {

// True for the C0 and C1 controls and DEL, the line and paragraph separators, and the
// bidirectional controls (the Arabic letter mark, the left-to-right and right-to-left marks,
// the embeddings, overrides and isolates, and their terminators).
bool isHiddenControl(char16_t unit);

// Replaces each such unit of the terminated text with "?", in place; null is left alone.
void replaceHiddenControls(char16_t* text);

}  // namespace brantis
