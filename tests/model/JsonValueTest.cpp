/*
 * Checks the JSON tree node on its own: copies share no memory with their source, a move hands the
 * memory over and leaves a null node, short strings sit inside the node, and very deep or wide
 * trees can be copied and freed. One helper compares two trees and another collects the addresses
 * of the blocks a tree owns, so comparing address sets tells a deep copy from a shared one. In the
 * ownership tests the expected tree comes from a second parse of the same text. Both helpers keep
 * pointers into the trees, which must not change during a walk.
 */
#include "model/Json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Behaviour of the tree node itself: ownership (deep copies, moves, freeing) and where its strings live.
namespace {

// Compares two trees without recursion; numbers bit for bit.
bool SameTree(const JsonValue& a, const JsonValue& b)
{
    std::vector<std::pair<const JsonValue*, const JsonValue*>> pending = {{&a, &b}};
    while (!pending.empty()) {
        // Copied out first, because pop_back destroys the element and a reference to it would
        // dangle.
        const auto [x, y] = pending.back();
        pending.pop_back();
        const double nx = x->number();
        const double ny = y->number();
        // Comparing bits tells -0.0 from 0.0 and lets a NaN match the same NaN, the reverse of ==.
        // Child counts are compared before the loops below index both trees with the sizes of x.
        if (x->type() != y->type() || std::memcmp(&nx, &ny, sizeof nx) != 0 || x->boolean() != y->boolean() ||
            x->text() != y->text() || x->elements().size() != y->elements().size() ||
            x->members().size() != y->members().size())
            return false;
        for (size_t i = 0; i < x->elements().size(); ++i) pending.emplace_back(&x->elements()[i], &y->elements()[i]);
        for (size_t i = 0; i < x->members().size(); ++i) {
            if (x->members()[i].Key() != y->members()[i].Key()) return false;
            pending.emplace_back(&x->members()[i].value, &y->members()[i].value);
        }
    }
    return true;
}

// Tells whether the text bytes lie inside the node object. Addresses are compared as integers
// because < on pointers to unrelated objects has no specified result. The end is exclusive: the
// address just past the node belongs to something else.
bool TextIsInline(const JsonValue& v)
{
    const auto data = reinterpret_cast<uintptr_t>(v.text().data());
    const auto node = reinterpret_cast<uintptr_t>(&v);
    return data >= node && data < node + sizeof(JsonValue);
}

// Every memory block the tree holds outside its root node: string bytes beyond the inline limit and
// arrays of children.
std::set<const void*> OwnedBlocks(const JsonValue& root)
{
    std::set<const void*> blocks;
    std::vector<const JsonValue*> pending = {&root};
    while (!pending.empty()) {
        const JsonValue* v = pending.back();
        pending.pop_back();
        // Inline text is left out: its address is part of a node, so for the root it would change
        // with each move although no block did.
        if (v->type() == JsonValue::String && !TextIsInline(*v)) blocks.insert(v->text().data());
        if (!v->elements().empty()) blocks.insert(v->elements().data());
        if (!v->members().empty()) blocks.insert(v->members().data());
        for (const JsonValue& e : v->elements()) pending.push_back(&e);
        // Keys are nodes too and can own a heap string, as the 17-byte "projectSampleRate" does,
        // so they are visited like values.
        for (const JsonMember& m : v->members()) {
            pending.push_back(&m.key);
            pending.push_back(&m.value);
        }
    }
    return blocks;
}

// Between them the documents cover each node type, strings inside and outside the node, a repeated
// key and a string that starts with a zero byte. The parentheses around the last entry mark its
// two adjacent literals as one element.
const char* const kDocuments[] = {
    "null",
    "true",
    "false",
    "-0.5",
    "\"\"",
    "\"short\"",
    "\"a string well beyond the inline limit\"",
    "[]",
    "{}",
    "[1, 2, 3]",
    "[1, \"x\", [2, [3, {}]], {\"k\": \"a long value beyond the inline limit\"}, [], \"\"]",
    ("{\"intensityScale\": 1.5, \"a\": [true, null], \"a\": {\"deep\": [[[\"x\"]]]}, \"\": \"\\u0000z\","
     " \"projectSampleRate\": 48000}"),
};

class JsonValueOwnershipTest : public testing::TestWithParam<const char*> {};

TEST_P(JsonValueOwnershipTest, CopyIsDeepAndIndependent)
{
    const JsonValue reference = JsonParseDocument(GetParam());
    JsonValue original = JsonParseDocument(GetParam());
    JsonValue copy(original);
    EXPECT_TRUE(SameTree(copy, reference));
    const std::set<const void*> originalBlocks = OwnedBlocks(original);
    const std::set<const void*> copyBlocks = OwnedBlocks(copy);
    // Equal counts with no common address mean that each block was duplicated. For a document such
    // as null both sets are empty and the loop has nothing to check.
    EXPECT_EQ(copyBlocks.size(), originalBlocks.size());
    for (const void* block : copyBlocks) EXPECT_EQ(originalBlocks.count(block), 0u) << "a block is shared";

    // Freeing the original must leave the copy whole; AddressSanitizer reports any read of freed memory.
    original = JsonValue::MakeString("replaced by a string long enough for the heap");
    EXPECT_TRUE(SameTree(copy, reference));

    JsonValue assigned = JsonValue::MakeArray({JsonValue::MakeString("old contents, freed by the assignment")});
    assigned = copy;
    EXPECT_TRUE(SameTree(assigned, reference));
    copy = JsonValue();
    EXPECT_TRUE(SameTree(assigned, reference));
    // The reference avoids the compiler warning for a plain self-assignment. An assignment that
    // freed its target before reading the source would lose the tree here.
    const JsonValue& alias = assigned;
    assigned = alias;
    EXPECT_TRUE(SameTree(assigned, reference)) << "self-assignment";
}

TEST_P(JsonValueOwnershipTest, MoveTakesTheTreeAndLeavesNull)
{
    const JsonValue reference = JsonParseDocument(GetParam());
    JsonValue source = JsonParseDocument(GetParam());
    const std::set<const void*> blocks = OwnedBlocks(source);

    JsonValue moved(std::move(source));
    // Reading a moved-from object is intended. The usual rule is a valid but unspecified state;
    // JsonValue is held to more, a Null node with no text and no children.
    EXPECT_EQ(source.type(), JsonValue::Null);
    EXPECT_TRUE(source.text().empty() && source.elements().empty() && source.members().empty());
    EXPECT_TRUE(SameTree(moved, reference));
    EXPECT_EQ(OwnedBlocks(moved), blocks) << "a move hands the blocks over instead of copying them";

    JsonValue target = JsonValue::MakeString("a heap string that the assignment frees");
    target = std::move(moved);
    EXPECT_EQ(moved.type(), JsonValue::Null);
    EXPECT_TRUE(SameTree(target, reference));
    EXPECT_EQ(OwnedBlocks(target), blocks);

    // Source and target are one object, so a move assignment that cleared its source as the last
    // step would wipe the tree it had just taken.
    JsonValue& alias = target;
    target = std::move(alias);
    EXPECT_TRUE(SameTree(target, reference)) << "self-move";
    EXPECT_EQ(OwnedBlocks(target), blocks);
}

INSTANTIATE_TEST_SUITE_P(Json, JsonValueOwnershipTest, testing::ValuesIn(kDocuments));

// One node and the result expected from each accessor. Only the accessors that suit the node's
// type give real data; the rest must answer with zero, false or nothing.
struct AccessorCase {
    const char* name;
    JsonValue node;
    int32_t type;
    double number;
    bool boolean;
    std::string text;
    size_t elements;
    size_t members;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// AccessorCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const AccessorCase& c, std::ostream* os)
{
    *os << c.name;
}

class JsonValueAccessorTest : public testing::TestWithParam<AccessorCase> {};

TEST_P(JsonValueAccessorTest, GiveZeroOrEmptyForOtherTypes)
{
    const AccessorCase& c = GetParam();
    EXPECT_EQ(c.node.type(), c.type);
    EXPECT_EQ(c.node.number(), c.number);
    EXPECT_EQ(c.node.boolean(), c.boolean);
    EXPECT_EQ(c.node.text(), c.text);
    EXPECT_EQ(c.node.elements().size(), c.elements);
    EXPECT_EQ(c.node.members().size(), c.members);
}

// The texts "1" and "true, but only as text" and the number 1.0 check that no accessor converts
// between types. The lambda at the end makes the name field part of the test name, so names must
// be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Json, JsonValueAccessorTest,
    testing::Values(
        AccessorCase{"Null", JsonValue(), JsonValue::Null, 0.0, false, "", 0, 0},
        AccessorCase{"True", JsonValue::MakeBoolean(true), JsonValue::Boolean, 0.0, true, "", 0, 0},
        AccessorCase{"False", JsonValue::MakeBoolean(false), JsonValue::Boolean, 0.0, false, "", 0, 0},
        AccessorCase{"Number", JsonValue::MakeNumber(2.5), JsonValue::Number, 2.5, false, "", 0, 0},
        AccessorCase{"NumberOne", JsonValue::MakeNumber(1.0), JsonValue::Number, 1.0, false, "", 0, 0},
        AccessorCase{"EmptyString", JsonValue::MakeString(""), JsonValue::String, 0.0, false, "", 0, 0},
        AccessorCase{"InlineString", JsonValue::MakeString("1"), JsonValue::String, 0.0, false, "1", 0, 0},
        AccessorCase{"HeapString", JsonValue::MakeString("true, but only as text"), JsonValue::String, 0.0, false,
                     "true, but only as text", 0, 0},
        AccessorCase{"EmptyArray", JsonValue::MakeArray({}), JsonValue::Array, 0.0, false, "", 0, 0},
        AccessorCase{"Array", JsonValue::MakeArray({JsonValue::MakeNumber(1), JsonValue::MakeString("a")}),
                     JsonValue::Array, 0.0, false, "", 2, 0},
        AccessorCase{"EmptyObject", JsonValue::MakeObject({}), JsonValue::Object, 0.0, false, "", 0, 0},
        AccessorCase{"Object", JsonValue::MakeObject({{"a", JsonValue::MakeBoolean(true)}}), JsonValue::Object, 0.0,
                     false, "", 0, 1},
        AccessorCase{"ParsedObject", JsonParseDocument("{\"x\": 1, \"y\": [2]}"), JsonValue::Object, 0.0, false, "",
                     0, 2}),
    [](const testing::TestParamInfo<AccessorCase>& info) { return std::string(info.param.name); });

TEST(JsonValue, MakeObjectKeepsOrderAndRepeatedKeys)
{
    // The two "gain" members differ in value, which shows the one a lookup picks: 0.5 at index 0,
    // not 0.75 at index 2. The member list itself keeps both.
    const JsonValue object = JsonValue::MakeObject({{"gain", JsonValue::MakeNumber(0.5)},
                                                    {"a key well beyond the inline limit", JsonValue::MakeNumber(2)},
                                                    {"gain", JsonValue::MakeNumber(0.75)},
                                                    {"", JsonValue::MakeString("empty key")}});
    ASSERT_EQ(object.members().size(), 4u);
    const char* const keys[] = {"gain", "a key well beyond the inline limit", "gain", ""};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(object.members()[i].Key(), keys[i]) << i;
        EXPECT_EQ(object.members()[i].key.type(), JsonValue::String) << i;
    }
    EXPECT_EQ(JsonGetFloat(JsonObjectGet(object, "gain"), 0.0f), 0.5f) << "the first of repeated keys wins";
    EXPECT_EQ(JsonGetInt(JsonObjectGet(object, "a key well beyond the inline limit"), 0), 2);
    EXPECT_EQ(JsonObjectGet(object, "").text(), "empty key");
}

// JSON text of a string: zero bytes as \u0000, everything else (letters only here) as itself.
std::string Quoted(const std::string& text)
{
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '\0')
            quoted += "\\u0000";
        else
            quoted += c;
    }
    return quoted + "\"";
}

// A length and the place of a single zero byte. Code that took the text for a C string would cut
// it there, losing a different amount for each position.
struct StringSizeCase {
    size_t length;
    // Where zero bytes go: none, or at the first, middle or last position.
    enum Zeros { None, First, Middle, Last } zeros;
};

void PrintTo(const StringSizeCase& c, std::ostream* os)
{
    // Indexed by the enum value, so the order has to follow that of Zeros.
    static const char* const kZeros[] = {"none", "first", "middle", "last"};
    *os << c.length << " bytes, zero " << kZeros[c.zeros];
}

// Letters repeat with period 26, so neighbouring bytes differ and a lost or shifted byte shows.
// With length 16 and Middle the zero goes to index 8; with length 1 the three positions all mean
// index 0. The length checks are needed because front() and back() on an empty string are
// undefined.
std::string MakeText(const StringSizeCase& c)
{
    std::string text;
    for (size_t i = 0; i < c.length; ++i) text += static_cast<char>('a' + i % 26);
    if (c.length > 0 && c.zeros == StringSizeCase::First) text.front() = '\0';
    if (c.length > 0 && c.zeros == StringSizeCase::Middle) text[c.length / 2] = '\0';
    if (c.length > 0 && c.zeros == StringSizeCase::Last) text.back() = '\0';
    return text;
}

class JsonValueStringSizeTest : public testing::TestWithParam<StringSizeCase> {};

TEST_P(JsonValueStringSizeTest, KeepsEveryByteInlineUpToTheLimit)
{
    const std::string text = MakeText(GetParam());
    const bool fits = text.size() <= JsonValue::kInlineText;

    // The same text reaches a node in four ways: built directly, parsed as a value, parsed as a
    // key and copied. Each has to make the same choice between inline and heap storage.
    const JsonValue made = JsonValue::MakeString(text);
    const JsonValue parsed = JsonParseDocument(Quoted(text));
    const JsonValue object = JsonParseDocument("{" + Quoted(text) + ": 1}");
    ASSERT_EQ(object.members().size(), 1u);
    const JsonValue copy(parsed);
    struct Seen {
        const char* how;
        // A reference, so that the checks look at the storage of the node under test and not at
        // that of a copy.
        const JsonValue& node;
    };
    for (const Seen& seen : {Seen{"made", made}, Seen{"parsed", parsed}, Seen{"as a key", object.members()[0].key},
                             Seen{"copied", copy}}) {
        EXPECT_EQ(seen.node.type(), JsonValue::String) << seen.how;
        EXPECT_EQ(seen.node.text().size(), text.size()) << seen.how;
        EXPECT_EQ(seen.node.text(), text) << seen.how;
        EXPECT_EQ(TextIsInline(seen.node), fits) << seen.how;
    }
    EXPECT_EQ(object.members()[0].Key(), text);
}

// Twelve lengths with four zero positions each, except that length 0 has no room for a zero byte:
// 1 + 11 * 4 = 45 cases. The lengths lie on both sides of the inline limit and of 256 and 65536,
// where a length kept in one or two bytes would wrap.
std::vector<StringSizeCase> StringSizeCases()
{
    std::vector<StringSizeCase> cases;
    const size_t limit = JsonValue::kInlineText;
    for (const size_t length : {size_t{0}, size_t{1}, limit - 1, limit, limit + 1, limit + 2, size_t{255}, size_t{256},
                                size_t{257}, size_t{65535}, size_t{65536}, size_t{65537}}) {
        for (const auto zeros : {StringSizeCase::None, StringSizeCase::First, StringSizeCase::Middle,
                                 StringSizeCase::Last}) {
            if (length > 0 || zeros == StringSizeCase::None) cases.push_back({length, zeros});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Json, JsonValueStringSizeTest, testing::ValuesIn(StringSizeCases()));

TEST(JsonValue, KeysOfOurFilesAreInline)
{
    const JsonValue doc = JsonParseDocument(
        "{\"time\": 0, \"intensityScale\": 1, \"sourceDuration\": 2, \"weightCenter\": 3, \"projectSampleRate\": 4}");
    ASSERT_EQ(doc.members().size(), 5u);
    // The longest of these four keys have 14 bytes. Together with the 17 bytes of the fifth, this
    // pins the inline limit to between 14 and 16.
    for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(TextIsInline(doc.members()[i].key)) << doc.members()[i].Key();
    EXPECT_FALSE(TextIsInline(doc.members()[4].key)) << "17 bytes go to the heap";
    EXPECT_EQ(JsonGetInt(JsonObjectGet(doc, "projectSampleRate"), 0), 4);
}

class JsonValueArraySizeTest : public testing::TestWithParam<size_t> {};

TEST_P(JsonValueArraySizeTest, KeepsEveryChild)
{
    const size_t count = GetParam();
    // Numbers only (read straight into the final array), numbers after a string (through the stack of
    // children), an object with that many members, and the same built by hand.
    std::string numbers = "[";
    std::string mixed = "[\"s\"";
    std::string object = "{";
    std::vector<JsonValue> elements;
    std::vector<std::pair<std::string_view, JsonValue>> members;
    std::vector<std::string> keys;
    // All keys are made before the members take views of them. Adding keys in the loop below could
    // make the vector reallocate and move its strings, and views of short strings, whose bytes lie
    // inside the string object, would dangle.
    for (size_t i = 0; i < count; ++i) keys.push_back("k" + std::to_string(i));
    for (size_t i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        numbers.append(i ? "," : "").append(n);
        // The leading string means each number here follows a comma, while the other two texts
        // skip the comma for i = 0. With a count of 2 the texts are [0,1 and ["s",0,1 before the
        // closing bracket.
        mixed.append(",").append(n);
        object.append(i ? ",\"" : "\"").append(keys[i]).append("\":").append(n);
        elements.push_back(JsonValue::MakeNumber(static_cast<double>(i)));
        members.emplace_back(keys[i], JsonValue::MakeNumber(static_cast<double>(i)));
    }
    const JsonValue parsedNumbers = JsonParseDocument(numbers + "]");
    const JsonValue parsedMixed = JsonParseDocument(mixed + "]");
    const JsonValue parsedObject = JsonParseDocument(object + "}");
    const JsonValue madeArray = JsonValue::MakeArray(std::move(elements));
    const JsonValue madeObject = JsonValue::MakeObject(std::move(members));

    ASSERT_EQ(parsedNumbers.elements().size(), count);
    ASSERT_EQ(parsedMixed.elements().size(), count + 1);
    ASSERT_EQ(parsedObject.members().size(), count);
    ASSERT_EQ(madeArray.elements().size(), count);
    ASSERT_EQ(madeObject.members().size(), count);
    EXPECT_EQ(JsonArraySize(parsedNumbers), static_cast<int32_t>(count));
    EXPECT_EQ(parsedMixed.elements()[0].text(), "s");
    for (size_t i = 0; i < count; ++i) {
        const double n = static_cast<double>(i);
        // Asserting stops at the first wrong child; a shifted array would otherwise report tens of
        // thousands of failures.
        ASSERT_EQ(parsedNumbers.elements()[i].number(), n) << i;
        ASSERT_EQ(parsedMixed.elements()[i + 1].number(), n) << i;
        ASSERT_EQ(parsedObject.members()[i].Key(), keys[i]) << i;
        ASSERT_EQ(parsedObject.members()[i].value.number(), n) << i;
    }
    EXPECT_TRUE(SameTree(madeArray, parsedNumbers));
    EXPECT_TRUE(SameTree(madeObject, parsedObject));
    EXPECT_TRUE(SameTree(JsonValue(parsedMixed), parsedMixed));
}

// The mixed array has one child more than the count, so 255 gives 256 children there and 65535
// gives 65536.
INSTANTIATE_TEST_SUITE_P(Json, JsonValueArraySizeTest,
                         testing::Values(size_t{0}, size_t{1}, size_t{2}, size_t{14}, size_t{15}, size_t{255},
                                         size_t{256}, size_t{257}, size_t{65535}, size_t{65536}, size_t{65537}));

// Follows the chain built by BuildDeepTree down to its innermost node; returns the number of levels.
size_t ChainLength(const JsonValue* v, const JsonValue** innermost)
{
    size_t levels = 0;
    for (;;) {
        // The shape decides the way down: the middle one of three elements, or the value of the
        // second of two members. Both have to match BuildDeepTree, whose innermost string fits
        // neither and ends the walk. The pointer handed back lies inside the tree and is valid
        // only until that tree changes.
        if (v->type() == JsonValue::Array && v->elements().size() == 3) {
            v = &v->elements()[1];
        } else if (v->type() == JsonValue::Object && v->members().size() == 2) {
            v = &v->members()[1].value;
        } else {
            break;
        }
        ++levels;
    }
    *innermost = v;
    return levels;
}

// The count has to be even: the outermost level is then number 199999, an object, and the deep
// copy test looks up "n" in it. An odd count would make the root an array.
constexpr size_t kDeepLevels = 200000;

// Arrays and objects in turn, each level with a heap string or a long key beside the way down. Far too
// deep for any recursion over the levels to survive on the stack.
JsonValue BuildDeepTree()
{
    // The tree grows from the inside out. Level 0 is an array of 0, this string and a sibling;
    // level 1 is an object with "n" as 1 and level 0 under the long key.
    JsonValue tree = JsonValue::MakeString("the innermost node, a string on the heap");
    for (size_t level = 0; level < kDeepLevels; ++level) {
        if (level % 2 == 0) {
            // Filled with push_back because the elements of a braced list are const and would be
            // copied. Copying everything below at each level would make the cost grow with the
            // square of the depth.
            std::vector<JsonValue> elements;
            elements.push_back(JsonValue::MakeNumber(static_cast<double>(level)));
            elements.push_back(std::move(tree));
            elements.push_back(JsonValue::MakeString("a sibling long enough for the heap"));
            tree = JsonValue::MakeArray(std::move(elements));
        } else {
            std::vector<std::pair<std::string_view, JsonValue>> members;
            members.emplace_back("n", JsonValue::MakeNumber(static_cast<double>(level)));
            members.emplace_back("a key beyond the inline limit", std::move(tree));
            tree = JsonValue::MakeObject(std::move(members));
        }
    }
    return tree;
}

// Leaks, double frees and reads of freed memory show under AddressSanitizer; recursion per level would
// overflow the stack.
TEST(JsonValue, DeepTreeBuiltByHandIsCopiedAndFreed)
{
    JsonValue tree = BuildDeepTree();
    const JsonValue* innermost = nullptr;
    ASSERT_EQ(ChainLength(&tree, &innermost), kDeepLevels);

    JsonValue copy(tree);
    // From here until the next ChainLength call innermost dangles, as it pointed into the tree
    // freed by this line.
    tree = JsonValue();
    EXPECT_EQ(ChainLength(&copy, &innermost), kDeepLevels);
    EXPECT_EQ(innermost->text(), "the innermost node, a string on the heap");
    EXPECT_EQ(JsonGetInt(JsonObjectGet(copy, "n"), -1), static_cast<int32_t>(kDeepLevels - 1));

    JsonValue second = BuildDeepTree();
    second = copy;  // frees one deep tree and copies another in its place
    copy = JsonValue::MakeNumber(1);
    EXPECT_EQ(ChainLength(&second, &innermost), kDeepLevels);
    EXPECT_EQ(innermost->text(), "the innermost node, a string on the heap");
}

TEST(JsonValue, WideTreeBuiltByHandIsCopiedAndFreed)
{
    // The counterpart of the deep tree: few levels but 100000 rows. Even the shortest name, "row 0
    // of a wide table" with 21 bytes, is too long for inline storage, so each row owns a heap
    // string besides its arrays.
    constexpr size_t kWidth = 100000;
    std::vector<JsonValue> rows;
    for (size_t i = 0; i < kWidth; ++i) {
        std::vector<std::pair<std::string_view, JsonValue>> members;
        members.emplace_back("name", JsonValue::MakeString("row " + std::to_string(i) + " of a wide table"));
        members.emplace_back("curve", JsonValue::MakeArray({JsonValue::MakeNumber(static_cast<double>(i)),
                                                            JsonValue::MakeArray({}), JsonValue::MakeObject({})}));
        rows.push_back(JsonValue::MakeObject(std::move(members)));
    }
    JsonValue table = JsonValue::MakeArray(std::move(rows));
    const JsonValue copy(table);
    table = JsonValue();
    ASSERT_EQ(JsonArraySize(copy), static_cast<int32_t>(kWidth));
    // Samples 101 rows, from 0 to 99700. The step shares no factor with 100000, so the last digits
    // of the sampled rows vary.
    for (size_t i = 0; i < kWidth; i += 997) {
        const JsonValue& row = JsonArrayAt(copy, static_cast<int64_t>(i));
        EXPECT_EQ(JsonObjectGet(row, "name").text(), "row " + std::to_string(i) + " of a wide table");
        EXPECT_EQ(JsonGetInt(JsonArrayAt(JsonObjectGet(row, "curve"), 0), -1), static_cast<int32_t>(i));
    }
}

}  // namespace
