#pragma once
// Scope objects for every change of Dear ImGui's style: the constructor pushes a fixed set of style
// variables, colours and sometimes a font, the destructor pops exactly that, so an early return cannot
// leave a style stack unbalanced. Colours come from the Palette. Create them on the stack only.

#include <imgui.h>

#include <cstdint>

class StyleScope {
public:
    StyleScope() = default;
    StyleScope(const StyleScope&) = delete;
    StyleScope& operator=(const StyleScope&) = delete;
};

// The Build button: accent fill, accent text colour.
class AccentButtonStyle : StyleScope {
public:
    AccentButtonStyle();
    ~AccentButtonStyle();
};

// Side panels (events, export, settings, trace).
class PanelStyle : StyleScope {
public:
    PanelStyle();
    ~PanelStyle();
};

// Rows and menu items that delete or remove something: red text.
class RowHighlightStyle : StyleScope {
public:
    RowHighlightStyle();
    ~RowHighlightStyle();
};

// Library rows.
class LibraryRowStyle : StyleScope {
public:
    LibraryRowStyle();
    ~LibraryRowStyle();
};

// Inspector fields and buttons: square frame padding taken from the current vertical padding.
class InspectorFieldStyle : StyleScope {
public:
    InspectorFieldStyle();
    ~InspectorFieldStyle();
};

// Text-only buttons.
class SecondaryButtonStyle : StyleScope {
public:
    SecondaryButtonStyle();
    ~SecondaryButtonStyle();
};

// The mixer's mute buttons.
class ToggleButtonStyle : StyleScope {
public:
    explicit ToggleButtonStyle(bool on);
    ~ToggleButtonStyle();
};

// The mixer's solo buttons.
class MixerButtonStyle : StyleScope {
public:
    explicit MixerButtonStyle(bool on);
    ~MixerButtonStyle();
};

// Popups and context menus; pushes the active small font when there is one.
class PopupMenuStyle : StyleScope {
public:
    PopupMenuStyle();
    ~PopupMenuStyle();

private:
    bool pushedFont_ = false;
};

// Quiet buttons.
class SubtleButtonStyle : StyleScope {
public:
    SubtleButtonStyle();
    ~SubtleButtonStyle();
};

// Light buttons in the panels.
class RoundedFrameStyle : StyleScope {
public:
    RoundedFrameStyle();
    ~RoundedFrameStyle();
};

// Every tooltip: padding, rounding, colours and the regular small font of the current preset.
class TooltipStyle : StyleScope {
public:
    TooltipStyle();
    ~TooltipStyle();

private:
    bool pushedFont_ = false;
};

// One colour for the block, for callers that need a single inline change (`color` in packed form).
class SingleColorStyle : StyleScope {
public:
    SingleColorStyle(ImGuiCol index, uint32_t color);
    ~SingleColorStyle();
};
