// Linked into every test program: the undo tracking checks are on from before the first test, so every
// capture that shares an element unread also compares it and stops on a write the tracking missed.

#include "model/Undo.h"

namespace {

const bool kUndoTrackingChecksOn = [] {
    SetUndoTrackingChecks(true);
    return true;
}();

}  // namespace
