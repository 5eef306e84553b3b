#pragma once
// The release manifest reader: a small JSON reader of its own for the update check's manifest, apart from
// the project files' reader (model/Json.h). It differs on purpose: nesting stops at 32 levels, an object
// keeps its members in document order with repeated keys, and the tree is a plain owning record that the
// caller keeps. Numbers are read in the C locale, whatever the program's locale; a number that does not
// stay finite (nan, inf, 1e999) fails the read. No state is shared: any thread may read its own text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ManifestMember;

inline constexpr int32_t kManifestNull = 0;
inline constexpr int32_t kManifestBoolean = 1;
inline constexpr int32_t kManifestNumber = 2;
inline constexpr int32_t kManifestString = 3;
inline constexpr int32_t kManifestArray = 4;
inline constexpr int32_t kManifestObject = 5;

inline constexpr int32_t kManifestMaxDepth = 32;  // the top-level value is level 1

struct ManifestValue {
    // Provided (below, where ManifestMember is complete), so that a new list element is built member by
    // member rather than zero-filled first.
    ManifestValue();

    int32_t type = kManifestNull;  // one of the kManifest… values above
    uint8_t boolean = 0;           // type 1
    double number = 0.0;           // type 2
    std::string text;              // type 3, UTF-8 after escape decoding
    std::vector<ManifestValue> items;    // type 4, in document order
    std::vector<ManifestMember> members;  // type 5, in document order; a key may occur more than once
};

struct ManifestMember {
    ManifestMember() {}

    std::string key;
    ManifestValue value;
};

inline ManifestValue::ManifestValue() {}

// The reading state: the next byte, the end of the text and the nesting depth of the value being read.
struct ManifestCursor {
    const char* next = nullptr;
    const char* end = nullptr;
    int32_t depth = 0;
};

// Each reads at the cursor into `out` and returns true with the cursor after what it read; false on any
// fault (the partly built tree stays valid). The text must be followed by a zero byte at `end` (a
// std::string's contents are) so the number conversion always stops inside the buffer.
bool ParseManifestValue(ManifestCursor& cursor, ManifestValue& out);
bool ParseManifestObject(ManifestCursor& cursor, ManifestValue& out);  // cursor on '{'
bool ParseManifestArray(ManifestCursor& cursor, ManifestValue& out);   // cursor on '['
bool ParseManifestString(ManifestCursor& cursor, std::string& out);    // cursor on '"'; replaces out

// Reads a whole text's top-level value (level 1); text after it is not looked at.
bool ParseManifest(const std::string& text, ManifestValue& out);

// The value of the first member named `key` (same length, same bytes), or null when `value` is not an
// object or has no such member. Points into the tree.
const ManifestValue* FindManifestMember(const ManifestValue& value, const char* key);
