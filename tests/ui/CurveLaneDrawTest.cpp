// A curve lane's band written straight into the draw list against the same band drawn with Dear ImGui's
// own AddLine a segment (the plain draw): the same vertices and indices, byte for byte, over curves with
// steep and flat stretches, emphasised and plain lines, heat colours, faded and invisible bands, clipped
// and partly shown events.

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "model/Event.h"
#include "support/ImGuiHarness.h"
#include "ui/timeline/TimelinePanel.h"
#include "ui/timeline/TimelineTracks.h"

namespace {

struct BandCase {
    const char* name;
    float xStart;
    float xEnd;
    float clipLeft;
    float clipRight;
    bool emphasised;
    bool heat;
    float alpha;
    float scale;
    float offset;
};

struct Written {
    std::vector<ImDrawVert> vertices;
    std::vector<ImDrawIdx> indices;
};

// The band drawn into a fresh list of the current frame, plain or direct.
Written DrawBand(const Curve256& curve, const BandCase& c, bool plain) {
    ImDrawList list(ImGui::GetDrawListSharedData());
    list._ResetForNewFrame();
    list.Flags = ImDrawListFlags_AntiAliasedLines | ImDrawListFlags_AntiAliasedLinesUseTex |
                 ImDrawListFlags_AntiAliasedFill | ImDrawListFlags_AllowVtxOffset;
    list._FringeScale = 1.0f;  // as a window's list has it
    list.PushClipRectFullScreen();
    list.PushTextureID(ImGui::GetIO().Fonts->TexID);
    SetTrackDrawLiteral(plain);
    DrawCurveLane(&list, curve, c.xStart, c.xEnd, 40.0f, 60.0f, c.clipLeft, c.clipRight, 0xFF3080D0u, c.emphasised,
                  c.scale, c.offset, c.heat, c.alpha);
    SetTrackDrawLiteral(false);
    Written w;
    w.vertices.assign(list.VtxBuffer.begin(), list.VtxBuffer.end());
    w.indices.assign(list.IdxBuffer.begin(), list.IdxBuffer.end());
    return w;
}

TEST(CurveLaneDraw, TheBandWritesWhatThePlainDrawWrites) {
    // Smooth stretches, a cliff from 0 to 1 between neighbouring points, a flat run and values that
    // scale and offset push past the range.
    Curve256 curve{};
    for (size_t i = 0; i < curve.size(); ++i) {
        const float u = static_cast<float>(i) / 255.0f;
        curve[i] = 0.5f + 0.45f * std::sin(19.0f * u) * std::cos(3.0f * u);
    }
    curve[100] = 0.0f;
    curve[101] = 1.0f;
    for (size_t i = 150; i < 190; ++i) curve[i] = 0.3f;
    const BandCase cases[] = {
        {"plain line", 100.0f, 900.0f, 0.0f, 1280.0f, false, false, 1.0f, 1.0f, 0.0f},
        {"emphasised", 100.0f, 900.0f, 0.0f, 1280.0f, true, false, 1.0f, 1.0f, 0.0f},
        {"heat", 100.0f, 900.0f, 0.0f, 1280.0f, false, true, 1.0f, 1.0f, 0.1f},
        {"heat emphasised, muted", 100.0f, 900.0f, 0.0f, 1280.0f, true, true, 0.2f, 1.0f, -0.2f},
        {"scaled past the top", 3.0f, 1203.0f, 0.0f, 1280.0f, false, false, 1.0f, 2.5f, 0.0f},
        {"cut at both sides", -400.0f, 1700.0f, 200.0f, 1100.0f, true, true, 1.0f, 1.0f, 0.0f},
        {"a short tail", 10.0f, 10.0f + 7.0f * 13.0f + 0.6f, 0.0f, 1280.0f, false, false, 1.0f, 1.0f, 0.0f},
        {"a few points wide", 500.0f, 504.5f, 0.0f, 1280.0f, true, false, 1.0f, 1.0f, 0.0f},
        {"narrower than two points", 500.0f, 501.5f, 0.0f, 1280.0f, false, false, 1.0f, 1.0f, 0.0f},
        {"invisible", 100.0f, 900.0f, 0.0f, 1280.0f, false, false, 0.0f, 1.0f, 0.0f},
        {"out of view", 1300.0f, 1500.0f, 0.0f, 1280.0f, false, false, 1.0f, 1.0f, 0.0f},
    };
    ImGuiHarness ui;
    ui.Frame([&] {
        for (const BandCase& c : cases) {
            SCOPED_TRACE(c.name);
            const Written plain = DrawBand(curve, c, true);
            const Written direct = DrawBand(curve, c, false);
            ASSERT_EQ(direct.vertices.size(), plain.vertices.size());
            ASSERT_EQ(direct.indices, plain.indices);
            for (size_t k = 0; k < plain.vertices.size(); ++k) {
                ASSERT_EQ(std::memcmp(&direct.vertices[k], &plain.vertices[k], sizeof(ImDrawVert)), 0) << "vertex " << k;
            }
        }
    });
    // The cases reach the lines: a band of many segments writes a quad and a line each.
    ui.Frame([&] {
        const Written w = DrawBand(curve, cases[0], false);
        EXPECT_GT(w.vertices.size(), 100u * 12u);
    });
}

}  // namespace
