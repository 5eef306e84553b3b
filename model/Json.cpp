#include "model/Json.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <type_traits>

namespace {

inline bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline bool IsDigit(char c)
{
    return static_cast<unsigned char>(c - '0') < 10;
}

inline unsigned HexValue(char c)
{
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    return 0;
}

void AppendUtf8(std::string& s, unsigned cp)
{
    // \u escapes carry at most 16 bits, so three bytes always suffice; surrogate halves stay separate.
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        const char bytes[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
        s.append(bytes, 2);
    } else {
        const char bytes[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                               static_cast<char>(0x80 | (cp & 0x3F))};
        s.append(bytes, 3);
    }
}

// from_chars reports overflow and underflow alike as out of range and leaves the value alone. The decimal
// magnitude of the text tells which of the two happened.
double OutOfRangeValue(const char* s, const char* e)
{
    const bool negative = s != e && *s == '-';
    if (negative) ++s;
    while (s != e && *s == '0') ++s;
    int64_t integerDigits = 0;
    while (s != e && IsDigit(*s)) {
        ++s;
        ++integerDigits;
    }
    int64_t fractionZeros = 0;
    if (s != e && *s == '.') {
        ++s;
        if (integerDigits == 0) {
            while (s != e && *s == '0') {
                ++s;
                ++fractionZeros;
            }
        }
        while (s != e && IsDigit(*s)) ++s;
    }
    int64_t exponent = 0;
    if (s != e && (*s == 'e' || *s == 'E')) {
        ++s;
        bool negativeExponent = false;
        if (s != e && (*s == '+' || *s == '-')) negativeExponent = *s++ == '-';
        while (s != e && IsDigit(*s)) {
            if (exponent < 1000000000) exponent = exponent * 10 + (*s - '0');
            ++s;
        }
        if (negativeExponent) exponent = -exponent;
    }
    const int64_t magnitude = (integerDigits > 0 ? integerDigits : -fractionZeros) + exponent;
    const double result = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -result : result;
}

template <typename T>
T* AllocateChildren(size_t count)
{
    return static_cast<T*>(::operator new(count * sizeof(T)));
}

// What the slot of a container holds while the nodes below it are being freed: where to go on in the
// array around it. `up` is the slot holding the frame of the next array out (0 at the top), with bit 0
// set when the array around this slot holds the members of an object.
struct ReleaseFrame {
    uintptr_t up;
    uint32_t count;
    uint32_t index;
};

}  // namespace

static_assert(sizeof(ReleaseFrame) == sizeof(JsonValue) && alignof(ReleaseFrame) <= alignof(JsonValue));
static_assert(std::is_standard_layout_v<JsonMember>, "offsetof(JsonMember, value) is used to find a member");

void JsonValue::Release(Storage& s) noexcept
{
    if (s.wide.tag == String) {
        ::operator delete(s.wide.bytes, s.wide.size);
        return;
    }
    // Without recursion: before descending into a child that has children of its own, the loop takes the
    // child's payload and leaves a ReleaseFrame in the child's slot. The frames chain back up through the
    // tree itself, so freeing needs neither memory nor stack, whatever the depth.
    bool object = s.wide.tag == Object;
    void* children = object ? static_cast<void*>(s.wide.members) : static_cast<void*>(s.wide.elements);
    uint32_t count = s.wide.size;
    uint32_t index = 0;
    uintptr_t up = 0;
    for (;;) {
        if (index == count) {
            ::operator delete(children, count * (object ? sizeof(JsonMember) : sizeof(JsonValue)));
            if (up == 0) return;
            ReleaseFrame frame;
            std::memcpy(&frame, reinterpret_cast<const void*>(up), sizeof frame);
            object = (frame.up & 1) != 0;
            if (object)
                children = reinterpret_cast<JsonMember*>(up - offsetof(JsonMember, value)) - frame.index;
            else
                children = reinterpret_cast<JsonValue*>(up) - frame.index;
            count = frame.count;
            index = frame.index + 1;
            up = frame.up & ~uintptr_t{1};
            continue;
        }
        JsonValue* slot;
        if (object) {
            JsonMember& member = static_cast<JsonMember*>(children)[index];
            member.key.~JsonValue();
            slot = &member.value;
        } else {
            slot = static_cast<JsonValue*>(children) + index;
        }
        const Storage child = slot->s_;
        if (!OwnsMemory(child)) {
            ++index;
        } else if (child.wide.tag == String) {
            ::operator delete(child.wide.bytes, child.wide.size);
            ++index;
        } else {
            const ReleaseFrame frame{up | (object ? 1u : 0u), count, index};
            std::memcpy(static_cast<void*>(slot), &frame, sizeof frame);
            up = reinterpret_cast<uintptr_t>(slot);
            object = child.wide.tag == Object;
            children = object ? static_cast<void*>(child.wide.members) : static_cast<void*>(child.wide.elements);
            count = child.wide.size;
            index = 0;
        }
    }
}

// Copies `from` into the null node `to`. An array or object gets its new children as nulls and is queued
// for filling, so the copy is a whole tree at every moment, which its destructor can free should an
// allocation fail halfway.
void JsonValue::CopyNode(const JsonValue& from, JsonValue& to, CopyQueue& pending)
{
    const Storage& s = from.s_;
    if (!OwnsMemory(s)) {
        to.s_ = s;
        return;
    }
    Storage copy = s;
    if (s.wide.tag == String) {
        copy.wide.bytes = AllocateChildren<char>(s.wide.size);
        std::memcpy(copy.wide.bytes, s.wide.bytes, s.wide.size);
    } else if (s.wide.tag == Array) {
        copy.wide.elements = AllocateChildren<JsonValue>(s.wide.size);
        std::uninitialized_value_construct_n(copy.wide.elements, s.wide.size);
    } else {
        copy.wide.members = AllocateChildren<JsonMember>(s.wide.size);
        std::uninitialized_value_construct_n(copy.wide.members, s.wide.size);
    }
    to.s_ = copy;
    if (s.wide.tag != String) pending.emplace_back(&from, &to);
}

// Delegating to the default constructor makes the node complete before the copy starts, so an exception
// from a failed allocation runs the destructor, which frees what was copied so far.
JsonValue::JsonValue(const JsonValue& other) : JsonValue()
{
    // A work list instead of recursion, so that copying a deep tree built by hand cannot exhaust the stack.
    CopyQueue pending;
    CopyNode(other, *this, pending);
    while (!pending.empty()) {
        const auto [from, to] = pending.back();
        pending.pop_back();
        const uint32_t count = from->s_.wide.size;
        if (from->s_.wide.tag == Array) {
            for (uint32_t i = 0; i < count; ++i) CopyNode(from->s_.wide.elements[i], to->s_.wide.elements[i], pending);
        } else {
            for (uint32_t i = 0; i < count; ++i) {
                CopyNode(from->s_.wide.members[i].key, to->s_.wide.members[i].key, pending);
                CopyNode(from->s_.wide.members[i].value, to->s_.wide.members[i].value, pending);
            }
        }
    }
}

JsonValue& JsonValue::operator=(const JsonValue& other)
{
    if (this != &other) *this = JsonValue(other);
    return *this;
}

JsonValue JsonValue::MakeString(std::string_view text)
{
    if (text.size() > kMaxSize) throw std::length_error("JsonValue::MakeString: text too long");
    JsonValue node;
    if (text.size() <= kInlineText) {
        node.s_.inline_ = Inline{kInlineString, static_cast<uint8_t>(text.size()), {}};
        if (!text.empty()) std::memcpy(node.s_.inline_.bytes, text.data(), text.size());
        return node;
    }
    char* bytes = AllocateChildren<char>(text.size());
    std::memcpy(bytes, text.data(), text.size());
    node.s_.wide.tag = String;
    node.s_.wide.size = static_cast<uint32_t>(text.size());
    node.s_.wide.bytes = bytes;
    return node;
}

JsonValue JsonValue::MakeArray(std::vector<JsonValue> elements)
{
    if (elements.size() > kMaxSize) throw std::length_error("JsonValue::MakeArray: too many elements");
    JsonValue node;
    node.s_.wide.tag = Array;
    if (elements.empty()) return node;
    JsonValue* children = AllocateChildren<JsonValue>(elements.size());
    std::uninitialized_move(elements.begin(), elements.end(), children);
    node.s_.wide.size = static_cast<uint32_t>(elements.size());
    node.s_.wide.elements = children;
    return node;
}

JsonValue JsonValue::MakeObject(std::vector<std::pair<std::string_view, JsonValue>> members)
{
    if (members.size() > kMaxSize) throw std::length_error("JsonValue::MakeObject: too many members");
    JsonValue node;
    node.s_.wide.tag = Object;
    if (members.empty()) return node;
    // Owned by the node before any key is made, so a failing allocation leaks nothing.
    JsonMember* children = AllocateChildren<JsonMember>(members.size());
    std::uninitialized_value_construct_n(children, members.size());
    node.s_.wide.size = static_cast<uint32_t>(members.size());
    node.s_.wide.members = children;
    for (size_t i = 0; i < members.size(); ++i) {
        children[i].key = MakeString(members[i].first);
        children[i].value = std::move(members[i].second);
    }
    return node;
}

// A friend of JsonValue, so that closing arrays and objects can hand their exactly sized child arrays
// straight to the nodes.
class JsonParser {
public:
    JsonParser(const char* begin, const char* finish, int32_t startDepth) : p(begin), end(finish), depth(startDepth)
    {
    }

    const char* p;
    const char* end;
    int32_t depth;

    // Children of the arrays and objects still open, innermost last. Each container moves its own run
    // into an exactly sized array when it closes.
    std::vector<JsonValue> elementStack;
    std::vector<JsonMember> memberStack;
    // Numbers of the innermost array while it holds nothing else; empty whenever a nested value is parsed.
    std::vector<double> numberStack;
    // Decoded text of a string with escapes; strings without them are copied straight from the text.
    std::string scratch;
    std::string skipStack;
    // Asked every kStopStride containers and numbers when set; a stop ends the text at the cursor.
    const std::function<bool()>* stop = nullptr;
    uint32_t untilStopCheck = kStopStride;
    bool stopped = false;
    // Where the first byte the parse passed over as no value lay; null while there was none.
    const char* firstStray = nullptr;

    static constexpr uint32_t kStopStride = 4096;

    // True once the parse has been told to stop: the text then ends here, so every open container
    // closes its loop at once.
    bool StopHere()
    {
        if (stop == nullptr || --untilStopCheck != 0) return stopped;
        untilStopCheck = kStopStride;
        if (!stopped && (*stop)()) {
            stopped = true;
            end = p;
        }
        return stopped;
    }

    void SkipSpace()
    {
        while (p != end && IsSpace(*p)) ++p;
    }

    void ScanString(std::string& s)
    {
        if (p == end || *p != '"') return;
        ++p;
        ScanStringRest(s);
    }

    // Appends the rest of a string whose opening quote is consumed, and consumes the closing one. False
    // when the text ended first.
    bool ScanStringRest(std::string& s)
    {
        for (;;) {
            const char* run = p;
            while (p != end && *p != '"' && *p != '\\') ++p;
            if (p != run) s.append(run, static_cast<size_t>(p - run));
            if (p == end) return false;
            if (*p == '"') {
                ++p;
                return true;
            }
            ++p;  // backslash
            if (p == end) return false;
            const char c = *p++;
            switch (c) {
            case 'n': s += '\n'; break;
            case 'r': s += '\r'; break;
            case 't': s += '\t'; break;
            case 'u': {
                unsigned cp = 0;
                for (int i = 0; i < 4 && p != end; ++i) cp = cp * 16 + HexValue(*p++);
                AppendUtf8(s, cp);
                break;
            }
            default: s += c; break;  // quote, backslash, slash and anything unknown stand for themselves
            }
        }
    }

    static JsonValue StringNode(const char* bytes, size_t length)
    {
        return JsonValue::MakeString({bytes, std::min(length, JsonValue::kMaxSize)});
    }

    // The cursor is on a quote; `v` is a fresh null node. True when the closing quote was consumed.
    bool ScanStringNode(JsonValue& v)
    {
        ++p;
        const char* run = p;
        while (p != end && *p != '"' && *p != '\\') ++p;
        if (p == end || *p == '"') {
            v = StringNode(run, static_cast<size_t>(p - run));
            if (p == end) return false;
            ++p;
            return true;
        }
        scratch.assign(run, p);
        const bool closed = ScanStringRest(scratch);
        v = StringNode(scratch.data(), scratch.size());
        return closed;
    }

    // Mirrors ScanString without keeping the text.
    void SkipString()
    {
        ++p;
        while (p != end) {
            const char c = *p++;
            if (c == '"') return;
            if (c != '\\') continue;
            if (p == end) return;
            if (*p++ == 'u') {
                for (int i = 0; i < 4 && p != end; ++i) ++p;
            }
        }
    }

    double ScanNumber()
    {
        const char* start = p;
        const bool negative = p != end && *p == '-';
        if (negative) ++p;
        // Digits are gathered while scanning so that short numbers, the vast majority, are converted
        // without a second pass.
        uint64_t mantissa = 0;
        const char* digits = p;
        while (p != end && IsDigit(*p)) mantissa = mantissa * 10 + static_cast<unsigned>(*p++ - '0');
        int64_t digitCount = p - digits;
        int64_t fractionDigits = 0;
        if (p != end && *p == '.') {
            ++p;
            const char* fraction = p;
            while (p != end && IsDigit(*p)) mantissa = mantissa * 10 + static_cast<unsigned>(*p++ - '0');
            fractionDigits = p - fraction;
            digitCount += fractionDigits;
        }
        int64_t exponent = 0;
        if (p != end && (*p == 'e' || *p == 'E')) {
            ++p;
            bool negativeExponent = false;
            if (p != end && (*p == '+' || *p == '-')) negativeExponent = *p++ == '-';
            while (p != end && IsDigit(*p)) {
                if (exponent < 100000) exponent = exponent * 10 + (*p - '0');
                ++p;
            }
            if (negativeExponent) exponent = -exponent;
        }

        // Clinger's fast path: a mantissa below 2^53 and a power of ten up to 1e22 are both exact doubles,
        // so one multiplication or division rounds correctly, exactly as from_chars would.
        static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        const int64_t scale = exponent - fractionDigits;
        if (digitCount > 0 && digitCount <= 19 && mantissa <= (uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
            double value = static_cast<double>(mantissa);
            value = scale < 0 ? value / kPowers[-scale] : value * kPowers[scale];
            return negative ? -value : value;
        }

        // Converting only the scanned run keeps "-inf", "-nan" and hexadecimal forms out, and from_chars
        // ignores the process locale.
        double value = 0.0;
        const auto result = std::from_chars(start, p, value, std::chars_format::general);
        if (result.ec == std::errc::result_out_of_range) return OutOfRangeValue(start, p);
        if (result.ec != std::errc()) return 0.0;
        return value;
    }

    // Skips a container that is nested too deep, without recursion. A closing byte of the other kind is
    // skipped as a stray byte, exactly as the parser would, so the skipped extent matches a full parse.
    // True when the container's own closing byte was reached.
    bool SkipContainer()
    {
        skipStack.clear();
        skipStack += *p++;
        while (p != end) {
            const char c = *p;
            if (c == '"') {
                SkipString();
                continue;
            }
            ++p;
            if (c == '[' || c == '{') {
                skipStack += c;
            } else if ((c == ']' && skipStack.back() == '[') || (c == '}' && skipStack.back() == '{')) {
                skipStack.pop_back();
                if (skipStack.empty()) return true;
            }
        }
        return false;
    }

    void NoteStray()
    {
        if (firstStray == nullptr) firstStray = p;
    }

    // True when a byte was passed over before the text's last run of letters: a word cut off by the end
    // of the text is all its stray bytes can be.
    bool StrayBeforeLastWord() const
    {
        if (firstStray == nullptr) return false;
        for (const char* q = firstStray; q != end; ++q) {
            if (!((*q >= 'a' && *q <= 'z') || (*q >= 'A' && *q <= 'Z'))) return true;
        }
        return false;
    }

    bool MatchWord(const char* word, size_t length)
    {
        if (static_cast<size_t>(end - p) < length || std::memcmp(p, word, length) != 0) return false;
        p += length;
        return true;
    }

    // Parses a scalar at the cursor into `v` (a fresh null node). Containers are left to the caller.
    // Returns false, with the cursor unmoved, when no scalar starts here.
    bool ParseScalar(JsonValue& v, char c)
    {
        if (c == '"') {
            ScanStringNode(v);
        } else if (c == '-' || IsDigit(c)) {
            v = JsonValue::MakeNumber(ScanNumber());
        } else if (c == 't' && MatchWord("true", 4)) {
            v = JsonValue::MakeBoolean(true);
        } else if (c == 'f' && MatchWord("false", 5)) {
            v = JsonValue::MakeBoolean(false);
        } else if (c == 'n' && MatchWord("null", 4)) {
        } else {
            return false;
        }
        return true;
    }

    // The cursor is on '[' or '{'; `v` is a fresh null node outside the stacks. True when the container
    // ended at its closing bracket, false when the text ended first.
    bool ParseContainer(JsonValue& v)
    {
        if (depth >= kJsonMaxDepth) return SkipContainer();
        ++depth;
        const bool closed = *p++ == '[' ? ParseArrayBody(v) : ParseObjectBody(v);
        --depth;
        return closed;
    }

    // Gives the null node `v` the last children of `stack`, from `mark` on, as its own exactly sized array.
    template <typename Child>
    static void TakeChildren(JsonValue& v, std::vector<Child>& stack, size_t mark)
    {
        const size_t count = std::min(stack.size() - mark, JsonValue::kMaxSize);
        if (count > 0) {
            Child* children = AllocateChildren<Child>(count);
            std::uninitialized_move_n(stack.begin() + static_cast<std::ptrdiff_t>(mark), count, children);
            v.s_.wide.size = static_cast<uint32_t>(count);
            if constexpr (std::is_same_v<Child, JsonMember>)
                v.s_.wide.members = children;
            else
                v.s_.wide.elements = children;
        }
        stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end());
    }

    bool ParseArrayBody(JsonValue& v)
    {
        v.s_.wide.tag = JsonValue::Array;
        // Most arrays in our files are curves: numbers only. Those are collected as plain doubles and
        // built straight into the final array.
        numberStack.clear();
        for (;;) {
            SkipSpace();
            if (p == end || *p == ']') {
                const bool closed = p != end;
                if (closed) ++p;
                const size_t count = std::min(numberStack.size(), JsonValue::kMaxSize);
                if (count == 0) return closed;
                JsonValue* children = AllocateChildren<JsonValue>(count);
                for (size_t i = 0; i < count; ++i) new (children + i) JsonValue(JsonValue::MakeNumber(numberStack[i]));
                v.s_.wide.size = static_cast<uint32_t>(count);
                v.s_.wide.elements = children;
                return closed;
            }
            const char c = *p;
            if (c != '-' && !IsDigit(c)) break;
            if (StopHere()) continue;  // the text now ends here
            numberStack.push_back(ScanNumber());
            SkipSpace();
            if (p != end && *p == ',') ++p;
        }

        const size_t mark = elementStack.size();
        for (const double number : numberStack) elementStack.push_back(JsonValue::MakeNumber(number));
        numberStack.clear();
        bool closed = false;
        for (;;) {
            if (StopHere()) break;
            SkipSpace();
            if (p == end) break;
            const char c = *p;
            if (c == ']') {
                ++p;
                closed = true;
                break;
            }
            if (c == '[' || c == '{') {
                JsonValue child;
                ParseContainer(child);
                elementStack.push_back(std::move(child));
            } else {
                JsonValue& child = elementStack.emplace_back();
                if (!ParseScalar(child, c)) {
                    // A byte that starts no value: drop it and go on.
                    elementStack.pop_back();
                    NoteStray();
                    ++p;
                    continue;
                }
            }
            SkipSpace();
            if (p != end && *p == ',') ++p;
        }
        TakeChildren(v, elementStack, mark);
        return closed;
    }

    bool ParseObjectBody(JsonValue& v)
    {
        v.s_.wide.tag = JsonValue::Object;
        const size_t mark = memberStack.size();
        bool closed = false;
        for (;;) {
            if (StopHere()) break;
            SkipSpace();
            if (p == end) break;
            if (*p == '}') {
                ++p;
                closed = true;
                break;
            }
            const char* start = p;
            const size_t index = memberStack.size();
            JsonMember& member = memberStack.emplace_back();
            // Without a quoted key the member gets the empty key; keys are always string nodes.
            const bool hasKey = *p == '"';
            if (hasKey)
                ScanStringNode(member.key);
            else
                member.key = JsonValue::MakeString({});
            SkipSpace();
            if (p != end && *p == ':') ++p;
            SkipSpace();
            bool hasValue = false;
            if (p != end) {
                const char c = *p;
                if (c == '[' || c == '{') {
                    // Parsed outside the stack, which the nested values may reallocate.
                    JsonValue child;
                    ParseContainer(child);
                    memberStack[index].value = std::move(child);
                    hasValue = true;
                } else {
                    hasValue = ParseScalar(member.value, c);
                }
            }
            if (!hasKey && !hasValue) {
                // Neither a key nor a value: drop the member and, when nothing at all was consumed, the
                // byte that stopped us.
                memberStack.pop_back();
                NoteStray();
                if (p == start) ++p;
                continue;
            }
            SkipSpace();
            if (p != end && *p == ',') ++p;
        }
        TakeChildren(v, memberStack, mark);
        return closed;
    }

    JsonValue ParseValue()
    {
        JsonValue v;
        SkipSpace();
        if (p == end) return v;
        const char c = *p;
        if (c == '[' || c == '{')
            ParseContainer(v);
        else
            ParseScalar(v, c);
        return v;
    }

    // ParseValue for a whole document, noting how the text ends around the value.
    JsonValue ParseDocument(JsonDocumentStatus& status)
    {
        JsonValue v;
        SkipSpace();
        if (p == end) return v;
        const char c = *p;
        bool closed = true;
        if (c == '[' || c == '{')
            closed = ParseContainer(v);
        else if (c == '"')
            closed = ScanStringNode(v);
        else
            ParseScalar(v, c);
        status.rootUnclosed = !closed;
        status.strayText = StrayBeforeLastWord();
        SkipSpace();
        status.trailingText = p != end;
        return v;
    }
};

namespace {

JsonParser MakeParser(const JsonCursor& cursor)
{
    JsonParser parser(cursor.p, cursor.end, cursor.depth);
    if (parser.p == nullptr || parser.end == nullptr || parser.end < parser.p) parser.end = parser.p;
    return parser;
}

}  // namespace

JsonValue JsonParseDocument(std::string_view text, JsonDocumentStatus* status)
{
    JsonParser parser(text.data(), text.data() + text.size(), 0);
    if (status == nullptr) return parser.ParseValue();
    *status = JsonDocumentStatus{};
    return parser.ParseDocument(*status);
}

JsonValue JsonParseDocument(std::string_view text, JsonDocumentStatus& status, const std::function<bool()>& stop)
{
    JsonParser parser(text.data(), text.data() + text.size(), 0);
    if (stop) parser.stop = &stop;
    status = JsonDocumentStatus{};
    JsonValue v = parser.ParseDocument(status);
    status.stopped = parser.stopped;
    if (parser.stopped) {
        status.rootUnclosed = true;
        status.trailingText = false;
        status.strayText = false;
    }
    return v;
}

JsonValue JsonParseValue(JsonCursor& cursor)
{
    JsonParser parser = MakeParser(cursor);
    JsonValue v = parser.ParseValue();
    cursor.p = parser.p;
    return v;
}

std::string JsonParseString(JsonCursor& cursor)
{
    JsonParser parser = MakeParser(cursor);
    std::string s;
    parser.ScanString(s);
    cursor.p = parser.p;
    return s;
}

double JsonParseNumber(JsonCursor& cursor)
{
    JsonParser parser = MakeParser(cursor);
    const double value = parser.ScanNumber();
    cursor.p = parser.p;
    return value;
}

const JsonValue& JsonNull()
{
    static const JsonValue null;
    return null;
}

const JsonValue& JsonObjectGet(const JsonValue& node, std::string_view key)
{
    for (const JsonMember& member : node.members()) {
        if (member.Key() == key) return member.value;
    }
    return JsonNull();
}

bool JsonHasKey(const JsonValue& node, std::string_view key)
{
    for (const JsonMember& member : node.members()) {
        if (member.Key() == key) return true;
    }
    return false;
}

int32_t JsonArraySize(const JsonValue& node)
{
    return static_cast<int32_t>(std::min<size_t>(node.elements().size(), INT32_MAX));
}

const JsonValue& JsonArrayAt(const JsonValue& node, int64_t index)
{
    const std::span<const JsonValue> elements = node.elements();
    if (index < 0 || static_cast<uint64_t>(index) >= elements.size()) return JsonNull();
    return elements[static_cast<size_t>(index)];
}

bool JsonGetBool(const JsonValue& node, bool fallback)
{
    return node.type() == JsonValue::Boolean ? node.boolean() : fallback;
}

float JsonGetFloat(const JsonValue& node, float fallback)
{
    if (node.type() != JsonValue::Number) return fallback;
    const double n = node.number();
    // NaN fails the comparison too.
    if (!(std::fabs(n) <= static_cast<double>(FLT_MAX))) return fallback;
    return static_cast<float>(n);
}

int32_t JsonGetInt(const JsonValue& node, int32_t fallback)
{
    if (node.type() != JsonValue::Number) return fallback;
    const double n = node.number();
    if (std::isnan(n)) return fallback;
    // Converting a double outside the i32 range is undefined; saturate first. Everything strictly between
    // these bounds truncates into range.
    if (n >= 2147483648.0) return INT32_MAX;
    if (n <= -2147483649.0) return INT32_MIN;
    return static_cast<int32_t>(n);
}

std::string JsonDamageText(const JsonDocumentStatus& status, const std::string& name, const char* what) {
    if (status.strayText && (status.rootUnclosed || status.trailingText)) {
        return name + " is damaged: part of it is not " + what + " text";
    }
    if (status.rootUnclosed) return name + " is incomplete: it ends before the " + what + " does";
    if (status.trailingText) return name + " is damaged: something follows the end of the " + what;
    return {};
}
