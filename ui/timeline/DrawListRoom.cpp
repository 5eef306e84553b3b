#include "ui/timeline/DrawListRoom.h"

#include <algorithm>
#include <cstring>

namespace {

// Grows `buffer` to hold `more` elements beyond its size and writes zeros to at most `budget` bytes of its
// spare room past `mapped` (and past its contents); returns the bytes written.
template <typename T>
std::size_t Prepare(ImVector<T>& buffer, int more, const void*& data, std::size_t& mapped, std::size_t budget) {
    const int wanted = buffer.Size + std::max(more, 0);
    if (wanted > buffer.Capacity) buffer.reserve(wanted);
    if (data != buffer.Data) {
        // A new buffer: only its contents are known to be mapped.
        data = buffer.Data;
        mapped = 0;
    }
    mapped = std::max(mapped, static_cast<std::size_t>(buffer.Size) * sizeof(T));
    const std::size_t end = static_cast<std::size_t>(buffer.Capacity) * sizeof(T);
    const std::size_t step = std::min(budget, end > mapped ? end - mapped : 0);
    if (step > 0) {
        std::memset(reinterpret_cast<char*>(buffer.Data) + mapped, 0, step);
        mapped += step;
    }
    return step;
}

}  // namespace

bool MakeDrawListRoom(ImDrawList& list, int vertices, int indices, std::size_t stepBytes, DrawListRoom& room) {
    const std::size_t written =
        Prepare(list.VtxBuffer, vertices, room.vertices, room.vertexBytesMapped, stepBytes);
    Prepare(list.IdxBuffer, indices, room.indices, room.indexBytesMapped, stepBytes - written);
    return room.vertexBytesMapped >= static_cast<std::size_t>(list.VtxBuffer.Capacity) * sizeof(ImDrawVert) &&
           room.indexBytesMapped >= static_cast<std::size_t>(list.IdxBuffer.Capacity) * sizeof(ImDrawIdx);
}
