#pragma once
// Room made ahead in a draw list. A frame that draws far more than the frames before it (a large
// project's 20,000 layers in the first frame after its "Loading audio…") would grow the list's buffers
// several times over, each time into fresh memory that the system must first map: that frame waits on
// it. Made in steps beforehand, in frames that draw little (under the busy overlay), the room is there
// and already mapped when that frame comes.

#include <imgui.h>

#include <cstddef>

// What of the room of one list has been written to (mapped) so far, kept between steps.
struct DrawListRoom {
    const void* vertices = nullptr;  // the buffers the counts refer to
    const void* indices = nullptr;
    std::size_t vertexBytesMapped = 0;
    std::size_t indexBytesMapped = 0;
};

// Makes room in `list` for `vertices` vertices and `indices` indices beyond what it holds (one growth of
// each buffer at most, never a shrink) and writes to at most `stepBytes` of the room not yet written.
// What the list holds is left as it is, and nothing is drawn. Returns true once all of the room is
// written.
bool MakeDrawListRoom(ImDrawList& list, int vertices, int indices, std::size_t stepBytes, DrawListRoom& room);
