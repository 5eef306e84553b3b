#pragma once
// Tolerant JSON reader: one pass over a whole text into a tree of JsonValue nodes, with lookups that
// never fail. Missing keys, out-of-range indices and nodes of the wrong type give the shared null
// node or the caller's default, so file readers can ask for anything.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct JsonMember;

// One node of the tree, 16 bytes: a type tag, a 32-bit size and one payload (the number, the boolean,
// or a pointer to the string bytes, to an exactly sized array of child nodes or to one of members).
// Strings of up to kInlineText bytes, which covers nearly every key, live inside the node itself.
// Project files hold millions of nodes, mostly numbers of curves, so the size of a node is what a
// parse costs in memory traffic.
//
// A node owns everything below it: a copy is a deep copy, a moved-from node is null, and destruction
// frees the whole subtree without recursion, however deep a tree built by hand is.
class JsonValue {
public:
    enum Type : int32_t { Null = 0, Boolean = 1, Number = 2, String = 3, Array = 4, Object = 5 };

    static constexpr size_t kInlineText = 14;
    // Longest string and largest array or object a node can hold; the parser keeps the first this many
    // bytes or children of anything longer.
    static constexpr size_t kMaxSize = UINT32_MAX;

    constexpr JsonValue() noexcept : s_{} {}
    JsonValue(const JsonValue& other);
    JsonValue(JsonValue&& other) noexcept : s_(other.s_) { other.s_ = Storage{}; }
    JsonValue& operator=(const JsonValue& other);
    JsonValue& operator=(JsonValue&& other) noexcept
    {
        // Taking the other node first makes self-assignment harmless.
        const Storage taken = other.s_;
        other.s_ = Storage{};
        if (OwnsMemory(s_)) Release(s_);
        s_ = taken;
        return *this;
    }
    ~JsonValue()
    {
        if (OwnsMemory(s_)) Release(s_);
    }

    static JsonValue MakeBoolean(bool value) noexcept
    {
        JsonValue node;
        node.s_.wide.tag = Boolean;
        node.s_.wide.boolean = value;
        return node;
    }
    static JsonValue MakeNumber(double value) noexcept
    {
        JsonValue node;
        node.s_.wide.tag = Number;
        node.s_.wide.number = value;
        return node;
    }
    // These three throw std::length_error beyond kMaxSize. The children are moved in; an initializer list
    // would copy them, so build deep trees in a vector.
    static JsonValue MakeString(std::string_view text);
    static JsonValue MakeArray(std::vector<JsonValue> elements);
    static JsonValue MakeObject(std::vector<std::pair<std::string_view, JsonValue>> members);

    int32_t type() const noexcept { return s_.wide.tag & kTypeMask; }
    // Each accessor gives zero or empty for a node of another type.
    double number() const noexcept { return s_.wide.tag == Number ? s_.wide.number : 0.0; }
    bool boolean() const noexcept { return s_.wide.tag == Boolean && s_.wide.boolean; }
    std::string_view text() const noexcept
    {
        if (s_.wide.tag == kInlineString) return {s_.inline_.bytes, s_.inline_.length};
        if (s_.wide.tag == String) return {s_.wide.bytes, s_.wide.size};
        return {};
    }
    std::span<const JsonValue> elements() const noexcept
    {
        if (s_.wide.tag != Array) return {};
        return {s_.wide.elements, s_.wide.size};
    }
    // Members in document order; a repeated key is stored again.
    std::span<const JsonMember> members() const noexcept;

private:
    // Hands each array and object its exactly sized children as it closes them.
    friend class JsonParser;

    // The internal tag of a string held inside the node; type() reports it as String.
    static constexpr uint8_t kTypeMask = 0x0F;
    static constexpr uint8_t kInlineString = String | 0x10;

    // Both layouts begin with the tag, which may therefore be read through either.
    struct Wide {
        uint8_t tag;
        uint8_t unused[3];
        uint32_t size;  // bytes of a string, children of an array or object
        union {
            double number;
            bool boolean;
            char* bytes;  // exactly `size` of them, no terminator
            JsonValue* elements;
            JsonMember* members;
        };
    };
    struct Inline {
        uint8_t tag;
        uint8_t length;
        char bytes[kInlineText];
    };
    union Storage {
        Wide wide;
        Inline inline_;
    };
    static_assert(sizeof(Storage) == 16);

    // A heap string (never empty) or an array or object with at least one child.
    static bool OwnsMemory(const Storage& s) noexcept
    {
        return static_cast<uint8_t>(s.wide.tag - String) <= Object - String && s.wide.size != 0;
    }
    static void Release(Storage& s) noexcept;
    // Arrays and objects copied but whose children are still to be copied.
    using CopyQueue = std::vector<std::pair<const JsonValue*, JsonValue*>>;
    static void CopyNode(const JsonValue& from, JsonValue& to, CopyQueue& pending);

    Storage s_;
};

static_assert(sizeof(JsonValue) == 16);

// A member of an object. The key is always a string node.
struct JsonMember {
    JsonValue key;
    JsonValue value;

    std::string_view Key() const noexcept { return key.text(); }
};

inline std::span<const JsonMember> JsonValue::members() const noexcept
{
    if (s_.wide.tag != Object) return {};
    return {s_.wide.members, s_.wide.size};
}

// Position of the parser inside the text it reads. `depth` counts the arrays and objects entered.
struct JsonCursor {
    const char* p = nullptr;
    const char* end = nullptr;
    int32_t depth = 0;
};

// Arrays and objects nested deeper than this read as null; the parser skips over them and goes on.
inline constexpr int32_t kJsonMaxDepth = 256;

// How a document's text ended, for readers of files that must not take a cut or damaged file for a whole
// one. The tree is built the same tolerant way whatever these say.
struct JsonDocumentStatus {
    // The text ended inside the root value: an array or object before its closing bracket (a closing
    // bracket of the other kind does not close it), a string before its closing quote.
    bool rootUnclosed = false;
    // Something other than white space follows the root value. In a text that holds no value at all,
    // everything after the leading white space counts.
    bool trailingText = false;
    // The parse was told to stop before the text ended: the tree holds only what came before, and the
    // root counts as unclosed.
    bool stopped = false;
    // Somewhere inside the root value the text is not JSON: a byte that starts no value, or a member with
    // neither key nor value, was passed over. A word cut off by the end of the text ("tru", "nul") does
    // not count: that is a text cut short, not a damaged one.
    bool strayText = false;

    bool Whole() const { return !rootUnclosed && !trailingText && !stopped; }
};

// Why a file whose root is an object is still refused, for the user: "<name> is damaged: part of it is not
// <what> text" (stray text inside, after which the root does not end where the text does), "<name> is
// incomplete: it ends before the <what> does" (cut short), "<name> is damaged: something follows the end
// of the <what>". Empty for a whole text.
std::string JsonDamageText(const JsonDocumentStatus& status, const std::string& name, const char* what);

// Parses one value from the start of the text (leading white space allowed); what follows is ignored.
// `status` (optional) gets how the text ended around that value.
JsonValue JsonParseDocument(std::string_view text, JsonDocumentStatus* status = nullptr);
// The same for a large text read on a worker: `stop` is asked every few thousand arrays, objects and
// numbers; once it answers true the parse ends as if the text ended there, with status.stopped set.
JsonValue JsonParseDocument(std::string_view text, JsonDocumentStatus& status, const std::function<bool()>& stop);
JsonValue JsonParseValue(JsonCursor& cursor);
std::string JsonParseString(JsonCursor& cursor);
double JsonParseNumber(JsonCursor& cursor);

// The read-only null node every missed lookup returns.
const JsonValue& JsonNull();

const JsonValue& JsonObjectGet(const JsonValue& node, std::string_view key);
bool JsonHasKey(const JsonValue& node, std::string_view key);
int32_t JsonArraySize(const JsonValue& node);
const JsonValue& JsonArrayAt(const JsonValue& node, int64_t index);

bool JsonGetBool(const JsonValue& node, bool fallback);
// A number rounded to single precision; the fallback for any other node and for a number that is not
// finite or lies beyond the float range.
float JsonGetFloat(const JsonValue& node, float fallback);
// A number truncated toward zero and saturated to the i32 range; the fallback for any other node and NaN.
int32_t JsonGetInt(const JsonValue& node, int32_t fallback);
