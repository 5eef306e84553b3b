/*
 * Starts the content below the header on the second row itself.
 */
#include <imgui.h>

#include "ui/events/InspectorSections.h"

void DrawClipOrBedHeader(InspectorFrame& f) { f.afterHeaderY = f.secondRowY; }
