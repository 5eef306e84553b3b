/*
 * Keeps one list of key strokes for the whole process and a clearing counter that outlives each
 * list.
 */
#include "app/KeyLayer.h"

QvKey DigitKey(int32_t digit) {
    if (digit < 0 || digit > 9) return QvKey::NoKey;
    // Relies on Digit0 to Digit9 being consecutive enumerators: 3 gives Digit0 + 3, which is
    // Digit3.
    return static_cast<QvKey>(static_cast<int32_t>(QvKey::Digit0) + digit);
}

bool KeyFrame::Pressed(QvKey key, bool ctrl, int32_t shift, bool repeats) const {
    for (const KeyStroke& stroke : strokes) {
        if (stroke.key != key || stroke.ctrl != ctrl) continue;
        if (stroke.repeat && !repeats) continue;
        if (shift == 1 && !stroke.shift) continue;
        if (shift == 0 && stroke.shift) continue;
        return true;
    }
    return false;
}

namespace {
KeyFrame gKeyFrame;
uint64_t gClearings = 0;
}  // namespace

KeyFrame& CurrentKeyFrame() { return gKeyFrame; }

void RecordKeyStroke(const KeyStroke& stroke) {
    if (stroke.key != QvKey::NoKey) gKeyFrame.strokes.push_back(stroke);
}

void ClearKeyFrame() {
    gKeyFrame.strokes.clear();
    ++gClearings;
}

uint64_t KeyFrameClearings() { return gClearings; }

void ReplaceKeyStroke(size_t index, const KeyStroke& stroke) {
    std::vector<KeyStroke>& strokes = gKeyFrame.strokes;
    if (index >= strokes.size()) return;
    if (stroke.key == QvKey::NoKey) {
        // Erasing moves the later strokes down one place, so an index kept for one of them no
        // longer fits, and the clearing count does not show it.
        strokes.erase(strokes.begin() + static_cast<std::ptrdiff_t>(index));
    } else {
        strokes[index] = stroke;
    }
}
