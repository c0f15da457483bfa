/*
 * Maps a numeric id to a fixed text through a constant array, with no state and no allocation. The
 * position in the array is the only link between a text and its id, so a new entry must go in at
 * the place its id dictates. Texts are handed out as stored: placeholders such as %s and the &
 * marks are left for the caller to deal with.
 */
#include "ui/texts.h"

namespace brantis {

namespace {

// Indexed by id - FirstTextId; every id of the range has its text.
constexpr const char16_t* Texts[] = {
    u"Setting",                     // 103
    u"Value",                       // 104
    u"IP",                          // 105
    u"Status",                      // 106
    u"Program",                     // 107
    u"Information",                 // 108
    u"Operation",                   // 109
    u"Waits",                       // 110
    u"Lost",                        // 111
    u"%s (not found)",              // 112
    u"%s  [%u file(s) %s bytes ]",  // 113
    u"Start &Multicast",            // 114
    u"Stop &Multicast",             // 115
    u"&Start Server",               // 116
    u"&Stop Server",                // 117
    u"Offline",                     // 118
    u"Busy",                        // 119
    u"Ready",                       // 120
    u"Connected",                   // 121
    u"Information Ack Pending ",    // 122
    u"Instructions Pending ",       // 123
    u"Waiting for Multicast Ack ",  // 124
    u"Restore",                     // 125
    u"Validate",                    // 126
    u"Unknown",                     // 127
    u"&Disconnect",                 // 128
    u"&Edit",                       // 129
    u"Server Started.\n",           // 130
    u"Server Stopped.\n",           // 131
    u"Multicast Started.\n",        // 132
    u"Multicast Stopped.\n",        // 133
    u"Multicast Paused.\n",         // 134
    u"Multicast Resumed.\n",        // 135
    u"Are you sure you want to stop the multicast?",
    u"All clients will be disconnected.  Are you sure you want to stop the server?",
    u"Requesting Recast",   // 138
    u"Waiting for Recast",  // 139
};

// This catches a missing or surplus entry (139 - 103 + 1 = 37 are needed) but not two entries in
// the wrong order.
static_assert(sizeof(Texts) / sizeof(Texts[0]) == LastTextId - FirstTextId + 1, "one text per id");

}  // namespace

const char16_t* lookupText(uint32_t id) {
  // The lower bound matters as much as the upper: an id below 103 would wrap in the unsigned
  // subtraction and index far outside the array. Id 112 gives index 9.
  if (id < FirstTextId || id > LastTextId) {
    return nullptr;
  }
  return Texts[id - FirstTextId];
}

}  // namespace brantis
