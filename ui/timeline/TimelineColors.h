#pragma once
// The palette slots the timeline and the Events tab draw with, by the name of their role there. Each
// reads the process-wide Palette at the call, so a theme change shows on the next frame. WithAlpha gives
// a slot with another alpha byte.

#include <cstdint>

#include "app/Theme.h"

inline uint32_t ColPanelBg() { return GetPalette().windowBg; }          // timeline background
inline uint32_t ColListBg() { return GetPalette().panelBg; }            // events list background
inline uint32_t ColFrameBg() { return GetPalette().controlBg; }         // frames and buttons
inline uint32_t ColInspectorBg() { return GetPalette().cardBg; }        // event inspector fill
inline uint32_t ColOverlay() { return GetPalette().laneBg; }            // shade over a clip's fades
inline uint32_t ColCurveLaneBg() { return GetPalette().curveBg; }       // weight and intensity lanes
inline uint32_t ColPopupBg() { return GetPalette().popupBg; }           // popups
inline uint32_t ColWorkAreaBand() { return GetPalette().timelineHeaderBg; }  // work-area band on the ruler
inline uint32_t ColTrackAreaBg() { return GetPalette().timelineBg; }    // track area
inline uint32_t ColSceneLaneBg() { return GetPalette().rulerBg; }       // scene lane
inline uint32_t ColEventLaneBg() { return GetPalette().timelineAltBg; }  // collapsed event lane
inline uint32_t ColSeparator() { return GetPalette().border; }          // lines between lanes
inline uint32_t ColPanelBorder() { return GetPalette().borderSubtle; }  // outlines and dividers
inline uint32_t ColText() { return GetPalette().text; }
inline uint32_t ColTextDim() { return GetPalette().textDim; }
inline uint32_t ColTextFaint() { return GetPalette().textFaint; }
inline uint32_t ColTextOnAccent() { return GetPalette().accentText; }
inline uint32_t ColAccent() { return GetPalette().accent; }
inline uint32_t ColAccentDark() { return GetPalette().accentDark; }
inline uint32_t ColAccentBright() { return GetPalette().accentBright; }
inline uint32_t ColAccentMuted() { return GetPalette().accentMuted; }
inline uint32_t ColFrameBgAlt() { return GetPalette().frameBg; }        // second frame colour, bar buttons
inline uint32_t ColField() { return GetPalette().frameBgHovered; }      // inspector value fields
inline uint32_t ColFieldHover() { return GetPalette().frameBgActive; }
inline uint32_t ColFrameDark() { return GetPalette().lightButtonText; }
inline uint32_t ColDanger() { return GetPalette().dangerText; }
inline uint32_t ColLibraryTag() { return GetPalette().paletteTag; }
inline uint32_t ColPlayhead() { return GetPalette().playhead; }
inline uint32_t ColIntensityCurve() { return GetPalette().intensityCurve; }
inline uint32_t ColSyncHandle() { return GetPalette().intensityFill; }
inline uint32_t ColMarquee() { return GetPalette().eventLaneMark; }
inline uint32_t ColMissing() { return GetPalette().relink; }
inline uint32_t ColTraceKeep() { return GetPalette().traceGold; }
inline uint32_t ColTraceThreshold() { return GetPalette().traceRed; }
inline uint32_t ColClipMark() { return GetPalette().traceYellow; }
inline uint32_t ColPictureSuggestion() { return GetPalette().tracePicture; }
inline uint32_t ColMarkerSuggestion() { return GetPalette().traceMarkers; }
inline uint32_t ColDropMarker() { return GetPalette().traceAccent; }
inline uint32_t ColVideoBand() { return GetPalette().traceFill; }
inline uint32_t ColMutedEvent() { return GetPalette().traceGrey; }
