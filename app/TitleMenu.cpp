/*
 * Opens the title popup when a request is raised, then draws the menu tree recursively and passes
 * a chosen command on. The request is cleared as it is read, so one request opens the menu once.
 * The model is filled before the items are drawn in that same frame.
 */
#include "app/TitleMenu.h"

#include <imgui.h>

#include <string>

#include "app/AppState.h"
#include "app/KeyLayer.h"
#include "app/Menus.h"
#include "platform/WindowChrome.h"

namespace {

constexpr const char* kPopupId = "##titlemenu";
bool gMenuOpen = false;

void DrawItems(AppState& app, const std::vector<MenuItem>& items) {
    int32_t index = 0;
    for (const MenuItem& item : items) {
        // The position serves as the id, so two items with the same label at one level stay
        // separate.
        ImGui::PushID(index++);
        switch (item.kind) {
            case MenuItem::Kind::Separator: ImGui::Separator(); break;
            case MenuItem::Kind::Submenu:
                if (ImGui::BeginMenu(MenuLabelText(item.label).c_str(), item.enabled)) {
                    DrawItems(app, item.items);
                    ImGui::EndMenu();
                }
                break;
            case MenuItem::Kind::Command: {
                const std::string shortcut = MenuShortcutText(item.label);
                if (ImGui::MenuItem(MenuLabelText(item.label).c_str(), shortcut.empty() ? nullptr : shortcut.c_str(),
                                    false, item.enabled)) {
                    HandleMenuCommand(app, item.id);
                }
                break;
            }
        }
        ImGui::PopID();
    }
}

}  // namespace

void DrawTitleMenu(AppState& app) {
    const TitleMenuRequest request = GetTitleMenuRequest();
    if (request.raised) {
        ClearTitleMenuRequest();
        MenuModel& model = GetMenuModel();
        if (model.menus.empty()) BuildMenus(model);
        RebuildRecentMenu(model, app);
        RebuildPresetMenus(model);
        // Applies to the next window begun, so it must stay ahead of BeginPopup.
        ImGui::SetNextWindowPos(ImVec2(request.x, request.y));
        ImGui::OpenPopup(kPopupId);
    }
    // Refreshed on every call; TitleMenuIsOpen reports this value until the next one.
    gMenuOpen = ImGui::BeginPopup(kPopupId);
    if (!gMenuOpen) return;
    DrawItems(app, GetMenuModel().menus);
    // Escape closes the menu also when its press and release fell between two frames.
    if (CurrentKeyFrame().Pressed(QvKey::Escape, false, -1, true)) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

bool TitleMenuIsOpen() { return gMenuOpen; }
