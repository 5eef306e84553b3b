#include "model/Event.h"

#include <utility>

Event::Event(Event&& other) noexcept : EventFields(std::move(other)) {
    other.ClearOwned();
}

// The source may live inside this event's own bounceSource (reverting a bounce copies a nested event
// over its parent), so it is copied whole before anything of this event is released.
Event& Event::operator=(const Event& other) {
    if (this != &other) {
        Event copy(other);
        EventFields::operator=(std::move(copy));
    }
    return *this;
}

Event& Event::operator=(Event&& other) noexcept {
    if (this != &other) {
        Event taken(std::move(other));
        EventFields::operator=(std::move(taken));
    }
    return *this;
}

void Event::ClearOwned() {
    pinnedFileId.clear();
    pinnedFiles.clear();
    pinnedFileIds.clear();
    bedLayerLoop.clear();
    bedLayerWeight.clear();
    bounceSource.clear();
}

namespace {

// Start of a refused value for the status text, cut at a character boundary.
std::string_view Preview(std::string_view text) {
    constexpr std::size_t kPreviewBytes = 40;
    const std::size_t zero = text.find('\0');
    if (zero != std::string_view::npos) {
        text = text.substr(0, zero);
    }
    return text.substr(0, Utf8FitLength(text, kPreviewBytes));
}

template <std::size_t N>
bool SetPathField(FixedText<N>& field, std::string_view value, const char* what, std::string* status) {
    if (field.SetWhole(value)) {
        return true;
    }
    if (status != nullptr) {
        std::string text(what);
        if (value.find('\0') != std::string_view::npos) {
            text += " contains a zero byte: ";
        } else {
            text += " too long (over " + std::to_string(N - 1) + " bytes): ";
        }
        text += Preview(value);
        text += "\xE2\x80\xA6";  // …
        *status = std::move(text);
    }
    return false;
}

}  // namespace

bool SetEventPinnedFile(Event& event, std::string_view path, std::string* status) {
    return SetPathField(event.pinnedFile, path, "Path", status);
}

bool SetEventLibFilter(Event& event, std::string_view filter, std::string* status) {
    return SetPathField(event.libFilter, filter, "Library filter", status);
}
