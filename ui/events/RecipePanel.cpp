#include <imgui.h>

#include "ui/events/InspectorSections.h"

void DrawRecipeButton(InspectorFrame&) {}
void DrawRecipePanel(InspectorFrame&) {}
