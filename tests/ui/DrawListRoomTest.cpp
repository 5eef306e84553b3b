// Room made ahead in a draw list: what the list holds stays as it was, drawing as much as the room was made
// for afterwards moves neither buffer, the room is written a step at a time, and a list drawn into between
// the steps keeps what was drawn.

#include "ui/timeline/DrawListRoom.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace {

struct Held {
    std::vector<ImDrawVert> vertices;
    std::vector<ImDrawIdx> indices;
};

// Fills the list with `vertices` and `indices` that can be told apart, and returns a copy of them.
Held Fill(ImDrawList& list, int vertices, int indices) {
    list.VtxBuffer.resize(vertices);
    list.IdxBuffer.resize(indices);
    for (int i = 0; i < vertices; ++i) {
        list.VtxBuffer[i].pos = ImVec2(static_cast<float>(i), 1.0f);
        list.VtxBuffer[i].uv = ImVec2(0.5f, 0.25f);
        list.VtxBuffer[i].col = 0xFF000000u | static_cast<ImU32>(i);
    }
    for (int i = 0; i < indices; ++i) list.IdxBuffer[i] = static_cast<ImDrawIdx>(i * 7 + 3);
    Held held;
    held.vertices.assign(list.VtxBuffer.begin(), list.VtxBuffer.end());
    held.indices.assign(list.IdxBuffer.begin(), list.IdxBuffer.end());
    return held;
}

void ExpectHolds(const ImDrawList& list, const Held& held) {
    ASSERT_EQ(list.VtxBuffer.Size, static_cast<int>(held.vertices.size()));
    ASSERT_EQ(list.IdxBuffer.Size, static_cast<int>(held.indices.size()));
    if (!held.vertices.empty()) {
        EXPECT_EQ(std::memcmp(list.VtxBuffer.Data, held.vertices.data(), held.vertices.size() * sizeof(ImDrawVert)), 0);
    }
    if (!held.indices.empty()) {
        EXPECT_EQ(std::memcmp(list.IdxBuffer.Data, held.indices.data(), held.indices.size() * sizeof(ImDrawIdx)), 0);
    }
}

struct RoomCase {
    int heldVertices;
    int heldIndices;
    int moreVertices;
    int moreIndices;
    std::size_t step;
};

class DrawListRoomCases : public testing::TestWithParam<RoomCase> {};

TEST_P(DrawListRoomCases, KeepsWhatTheListHoldsAndLeavesRoomThatDrawingDoesNotMove) {
    const RoomCase c = GetParam();
    ImDrawListSharedData shared;
    ImDrawList list(&shared);
    const Held held = Fill(list, c.heldVertices, c.heldIndices);
    DrawListRoom room;
    int steps = 1;
    while (!MakeDrawListRoom(list, c.moreVertices, c.moreIndices, c.step, room)) {
        ExpectHolds(list, held);
        ASSERT_LT(++steps, 100000);
    }
    ExpectHolds(list, held);
    EXPECT_GE(list.VtxBuffer.Capacity, c.heldVertices + c.moreVertices);
    EXPECT_GE(list.IdxBuffer.Capacity, c.heldIndices + c.moreIndices);
    // Written a step at a time: no more steps than the spare room takes.
    const std::size_t spare =
        static_cast<std::size_t>(list.VtxBuffer.Capacity - list.VtxBuffer.Size) * sizeof(ImDrawVert) +
        static_cast<std::size_t>(list.IdxBuffer.Capacity - list.IdxBuffer.Size) * sizeof(ImDrawIdx);
    EXPECT_EQ(static_cast<std::size_t>(steps), spare == 0 ? 1 : (spare + c.step - 1) / c.step);

    // Asked again for the same room: nothing moves, and it is all there.
    const ImDrawVert* vertices = list.VtxBuffer.Data;
    const ImDrawIdx* indices = list.IdxBuffer.Data;
    EXPECT_TRUE(MakeDrawListRoom(list, c.moreVertices, c.moreIndices, c.step, room));
    EXPECT_EQ(list.VtxBuffer.Data, vertices);
    EXPECT_EQ(list.IdxBuffer.Data, indices);
    // Drawing as much as the room was made for stays in the same buffers.
    list.VtxBuffer.resize(c.heldVertices + c.moreVertices);
    list.IdxBuffer.resize(c.heldIndices + c.moreIndices);
    EXPECT_EQ(list.VtxBuffer.Data, vertices);
    EXPECT_EQ(list.IdxBuffer.Data, indices);
}

INSTANTIATE_TEST_SUITE_P(Lists, DrawListRoomCases,
                         testing::Values(RoomCase{0, 0, 1000, 1500, 4096},
                                         // A large project's layers after a frame of lanes, in 256 KB steps.
                                         RoomCase{49000, 90000, 160000, 240000, std::size_t{256} << 10},
                                         RoomCase{300, 450, 0, 0, 4096},   // room enough already
                                         RoomCase{5, 9, 333, 77, 1000}));  // steps that split elements

// The timeline drawn again between two steps (its list holds more than before, in the same buffer): the
// steps after it leave what it drew as it is.
TEST(DrawListRoom, StepsAfterTheListWasDrawnAgainKeepWhatItHolds) {
    ImDrawListSharedData shared;
    ImDrawList list(&shared);
    Fill(list, 100, 150);
    DrawListRoom room;
    ASSERT_FALSE(MakeDrawListRoom(list, 10000, 15000, 4096, room));
    const ImDrawVert* vertices = list.VtxBuffer.Data;
    const Held drawn = Fill(list, 9000, 13000);  // within the room: same buffers
    ASSERT_EQ(list.VtxBuffer.Data, vertices);
    while (!MakeDrawListRoom(list, 10000, 15000, 4096, room)) ExpectHolds(list, drawn);
    ExpectHolds(list, drawn);
}

}  // namespace
