/*
 * Pins down how a forgiving JSON reader turns text into JsonValue trees, from whole documents down
 * to single numbers and strings. Most tests copy the text into an ExactBuffer, parse it through
 * JsonParseDocument or a JsonCursor, and compare the tree, often as rendered by Describe, with an
 * expected result. Tables cover syntax, cursor position, number conversion, escapes and typed
 * getters; the later tests use cut, stopped, randomly mutated and very deeply nested texts. Random
 * input comes from fixed seeds, so each run sees the same texts. The buffer has to stay alive
 * while a cursor points into it, but a finished tree is also read after its text is gone.
 */
#include "model/Json.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

// Compact rendering of a tree for table comparisons: strings quoted without escaping, keys quoted,
// numbers in shortest round-trip form.
std::string Describe(const JsonValue& v)
{
    switch (v.type()) {
    case JsonValue::Null: return "null";
    case JsonValue::Boolean: return v.boolean() ? "true" : "false";
    case JsonValue::Number: {
        char buffer[64];
        // to_chars writes no terminator, so the string is built from the range up to result.ptr.
        // An infinite number would come out as inf.
        const auto result = std::to_chars(buffer, buffer + sizeof(buffer), v.number());
        return std::string(buffer, result.ptr);
    }
    // Because nothing is escaped, different trees can render alike: an array of the strings a and
    // b looks the same as an array of one string a","b. Expected values in the tables have to
    // avoid such pairs.
    case JsonValue::String: return std::string("\"").append(v.text()).append("\"");
    case JsonValue::Array: {
        std::string s = "[";
        for (size_t i = 0; i < v.elements().size(); ++i) s.append(i ? "," : "").append(Describe(v.elements()[i]));
        return s + "]";
    }
    case JsonValue::Object: {
        std::string s = "{";
        // Members come out in stored order with repeated keys kept, so a comparison also checks
        // order and duplicates.
        for (size_t i = 0; i < v.members().size(); ++i) {
            s.append(i ? ",\"" : "\"").append(v.members()[i].Key()).append("\":");
            s.append(Describe(v.members()[i].value));
        }
        return s + "}";
    }
    }
    // Reached only if type() returns something outside the cases above.
    return "?";
}

// A copy of the text in a buffer of exactly its size, with no terminator, so that AddressSanitizer
// reports any read past the end.
struct ExactBuffer {
    std::unique_ptr<char[]> bytes;
    size_t size;
    // The length comes from the view and not from a terminator, so texts with zero bytes inside
    // are copied whole. Empty text gets a one-byte block while size stays 0.
    explicit ExactBuffer(std::string_view text) : bytes(new char[text.size() ? text.size() : 1]), size(text.size())
    {
        std::copy(text.begin(), text.end(), bytes.get());
    }
    // The view borrows the block, so it must not outlive this object.
    std::string_view View() const { return {bytes.get(), size}; }
};

// The buffer is freed on return, before the caller looks at the tree. A tree that still pointed
// into its text would show up here as a read of freed memory under AddressSanitizer.
JsonValue Parse(std::string_view text)
{
    ExactBuffer buffer(text);
    return JsonParseDocument(buffer.View());
}

// The name becomes part of the test's name, so it must be unique within its table and hold only
// letters, digits and underscores.
struct ParseCase {
    const char* name;
    std::string text;
    std::string expected;
};

// GoogleTest finds this overload by argument type and prints the case name on failure instead of
// the struct's raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.name;
}

class JsonParseDocumentTest : public testing::TestWithParam<ParseCase> {};

TEST_P(JsonParseDocumentTest, ReadsTree)
{
    EXPECT_EQ(Describe(Parse(GetParam().text)), GetParam().expected) << "text: " << GetParam().text;
}

// The rows record what malformed text turns into. In [0x10] the number 0 ends at x, x is skipped
// as a stray byte and 10 becomes a second element, giving [0,10]. For -inf the minus alone is
// taken as a number worth 0, and the rest is ignored as trailing text. A key without a value gets
// null, and an unquoted key reads as an empty one.
INSTANTIATE_TEST_SUITE_P(
    Json, JsonParseDocumentTest,
    testing::Values(
        ParseCase{"Empty", "", "null"},
        ParseCase{"OnlySpace", " \t\r\n", "null"},
        ParseCase{"FormFeedIsNoSpace", "\f1", "null"},
        ParseCase{"True", " true", "true"},
        ParseCase{"False", "false", "false"},
        ParseCase{"Null", "null", "null"},
        ParseCase{"Tru", "tru", "null"},
        ParseCase{"NegativeExponent", "-0.5e2", "-50"},
        ParseCase{"LeadingPlus", "+1", "null"},
        ParseCase{"LeadingPoint", ".5", "null"},
        ParseCase{"TrailingTextIgnored", "1 2 garbage", "1"},
        ParseCase{"MinusInfIsNoInfinity", "-inf", "0"},
        ParseCase{"HexStopsAtX", "[0x10]", "[0,10]"},
        ParseCase{"String", "\"a b\"", "\"a b\""},
        ParseCase{"UnterminatedString", "\"abc", "\"abc\""},
        ParseCase{"RepeatedKey", "{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}"},
        ParseCase{"BlankSeparatedArray", "[1 2  3]", "[1,2,3]"},
        ParseCase{"MissingColon", "{\"a\" 1 \"b\":2}", "{\"a\":1,\"b\":2}"},
        ParseCase{"MissingCommas", "{\"a\":1 \"b\":[true false] \"c\":\"x\"}",
                  "{\"a\":1,\"b\":[true,false],\"c\":\"x\"}"},
        ParseCase{"EmptyContainers", "[[],{},[ ],{ }]", "[[],{},[],{}]"},
        ParseCase{"TrailingCommas", "[1,2,]", "[1,2]"},
        ParseCase{"TrailingCommaInObject", "{\"a\":1, }", "{\"a\":1}"},
        ParseCase{"CommaAfterBrace", "{,\"a\":1}", "{\"a\":1}"},
        ParseCase{"DoubleComma", "[1,,2]", "[1,2]"},
        ParseCase{"UnterminatedArray", "[1, [2, 3", "[1,[2,3]]"},
        ParseCase{"UnterminatedObject", "{\"a\":{\"b\":1", "{\"a\":{\"b\":1}}"},
        ParseCase{"KeyAtEnd", "{\"a\"", "{\"a\":null}"},
        ParseCase{"MissingValue", "{\"a\":,\"b\":2}", "{\"a\":null,\"b\":2}"},
        ParseCase{"UnquotedKeyIsEmpty", "{a:1}", "{\"\":1}"},
        // A byte that starts no value is skipped on its own and adds nothing.
        ParseCase{"StrayByteInArray", "[1 x 2]", "[1,2]"},
        ParseCase{"StrayWordInArray", "[tru, nul, 3]", "[3]"},
        ParseCase{"StrayCloseOfOtherKind", "[1 } 2]", "[1,2]"},
        ParseCase{"StrayByteInObject", "{\"a\":1 x \"b\":2}", "{\"a\":1,\"b\":2}"},
        ParseCase{"StrayCloseInObject", "{\"a\":1 ] \"b\":2}", "{\"a\":1,\"b\":2}"},
        ParseCase{"StrayValueByte", "{\"a\": x, \"b\": 2}", "{\"a\":null,\"b\":2}"},
        ParseCase{"LoneMinus", "[-]", "[0]"},
        ParseCase{"Nested", " { \"e\" : [ { \"t\" : 1.5 , \"k\" : \"x\" } ] , \"n\" : null } ",
                  "{\"e\":[{\"t\":1.5,\"k\":\"x\"}],\"n\":null}"}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// cursorAfter is a byte offset from the start of the text, so leading white space counts towards
// it.
struct CursorCase {
    const char* name;
    std::string text;
    std::string expected;
    size_t cursorAfter;
};

void PrintTo(const CursorCase& c, std::ostream* os)
{
    *os << c.name;
}

class JsonParseValueCursorTest : public testing::TestWithParam<CursorCase> {};

TEST_P(JsonParseValueCursorTest, LeavesCursorAfterValue)
{
    const CursorCase& c = GetParam();
    ExactBuffer buffer(c.text);
    // The cursor is set up as current position, end of text and number of containers already
    // entered.
    JsonCursor cursor{buffer.bytes.get(), buffer.bytes.get() + buffer.size, 0};
    EXPECT_EQ(Describe(JsonParseValue(cursor)), c.expected);
    EXPECT_EQ(static_cast<size_t>(cursor.p - buffer.bytes.get()), c.cursorAfter);
    // The depth must be back at its starting value even when the text ended inside a container, as
    // in [1,2 without its bracket.
    EXPECT_EQ(cursor.depth, 0);
}

// When no value starts, the cursor passes the white space but stays on the offending byte: two
// blanks and tru leave it at 2. Literals are matched without looking at what follows, so nullx
// reads as null and stops at 4. An unclosed array leaves the cursor at the end of the text.
INSTANTIATE_TEST_SUITE_P(
    Json, JsonParseValueCursorTest,
    testing::Values(CursorCase{"NullX", "nullx", "null", 4},
                    CursorCase{"TruStays", "  tru", "null", 2},
                    CursorCase{"TrueMoves", "true,", "true", 4},
                    CursorCase{"FalseMoves", "false]", "false", 5},
                    CursorCase{"PlusStays", "+1", "null", 0},
                    CursorCase{"ArrayClosed", "[1,2] 3", "[1,2]", 5},
                    CursorCase{"ObjectClosed", "{\"a\":1}x", "{\"a\":1}", 7},
                    CursorCase{"StringClosed", "\"ab\"c", "\"ab\"", 4},
                    CursorCase{"UnterminatedArrayToEnd", "[1,2", "[1,2]", 4}),
    [](const testing::TestParamInfo<CursorCase>& info) { return std::string(info.param.name); });

// The expected value is compared exactly, without tolerance, so it has to be the very double the
// conversion should yield.
struct NumberCase {
    const char* name;
    std::string text;
    double expected;
    size_t cursorAfter;
};

void PrintTo(const NumberCase& c, std::ostream* os)
{
    *os << c.name;
}

class JsonParseNumberTest : public testing::TestWithParam<NumberCase> {};

TEST_P(JsonParseNumberTest, ScansAndConverts)
{
    const NumberCase& c = GetParam();
    ExactBuffer buffer(c.text);
    JsonCursor cursor{buffer.bytes.get(), buffer.bytes.get() + buffer.size, 0};
    const double value = JsonParseNumber(cursor);
    EXPECT_EQ(value, c.expected);
    // Negative zero compares equal to zero, so the check above cannot tell -0 from 0; the sign bit
    // can.
    EXPECT_EQ(std::signbit(value), std::signbit(c.expected)) << "sign of " << value;
    EXPECT_EQ(static_cast<size_t>(cursor.p - buffer.bytes.get()), c.cursorAfter);
}

constexpr double kInf = std::numeric_limits<double>::infinity();

// An exponent mark without digits is consumed but changes nothing: 1e, gives 1 and stops at 2.
// Results too large for a double become infinity and those too small become zero, both keeping the
// sign. 123456789e308 overflows although its exponent alone is in range, since the digits lift it
// to about 1.2e316. Text that starts no number gives 0 with the cursor unmoved.
INSTANTIATE_TEST_SUITE_P(
    Json, JsonParseNumberTest,
    testing::Values(NumberCase{"Integer", "42,", 42.0, 2},
                    NumberCase{"NegativeExponent", "-0.5e2", -50.0, 6},
                    NumberCase{"UpperExponentWithPlus", "1.25E+3]", 1250.0, 7},
                    NumberCase{"NegativeZero", "-0", -0.0, 2},
                    NumberCase{"TrailingPoint", "1.}", 1.0, 2},
                    NumberCase{"DanglingExponent", "1e,", 1.0, 2},
                    NumberCase{"DanglingExponentSign", "2e-", 2.0, 3},
                    NumberCase{"LoneMinus", "-x", 0.0, 1},
                    NumberCase{"MinusInf", "-inf", 0.0, 1},
                    NumberCase{"MinusPoint", "-.5", -0.5, 3},
                    NumberCase{"NotANumber", "x", 0.0, 0},
                    NumberCase{"Overflow", "1e999", kInf, 5},
                    NumberCase{"NegativeOverflow", "-1e999", -kInf, 6},
                    NumberCase{"LongOverflow", "123456789e308", kInf, 13},
                    NumberCase{"Underflow", "1e-999", 0.0, 6},
                    NumberCase{"NegativeUnderflow", "-1e-999", -0.0, 7},
                    NumberCase{"FractionUnderflow", "0.0001e-400", 0.0, 11},
                    NumberCase{"HugeExponentDigits", "1e99999999999999999999", kInf, 22},
                    NumberCase{"LargestDouble", "1.7976931348623157e308", 1.7976931348623157e308, 22},
                    NumberCase{"Subnormal", "5e-324", 5e-324, 6},
                    NumberCase{"ManyDigits", "3.14159265358979323846264338327950288", 3.141592653589793, 37}),
    [](const testing::TestParamInfo<NumberCase>& info) { return std::string(info.param.name); });

// Short numbers are converted on a fast path; it must agree bit for bit with a correctly rounded
// conversion, including the cases just outside it.
TEST(JsonParseNumber, AgreesWithFromChars)
{
    // These values sit at rounding borders. 9007199254740992 is 2 to the power 53; the next
    // integer has no double of its own and rounds back to it. 1e22 is the largest power of ten
    // that a double holds exactly, and 1e23 must be rounded.
    std::vector<std::string> texts = {"9007199254740992", "9007199254740993", "9007199254740993e-5", "1e22", "1e23",
                                      "1e-22", "1e-23", "123456789012345678", "1234567890123456789",
                                      "12345678901234567890", "0.1", "0.3", "-0.0", "4.35", "0.000001", "8e-7",
                                      "1.7976931348623157e308", "2.2250738585072014e-308", "00000000000000000001.5"};
    uint64_t state = 0x2545F4914F6CDD1Dull;
    // A xorshift generator: each call mixes the state with three shifted copies of itself. The
    // seed must not be zero, because a zero state would stay zero for good.
    auto next = [&state]() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int i = 0; i < 50000; ++i) {
        std::string text = next() % 4 == 0 ? "-" : "";
        const int digits = 1 + static_cast<int>(next() % 22);
        // The point position runs from 0 to digits + 1, but only positions 1 to digits - 1 write a
        // point. With 3 digits the range is 0 to 4 and only 1 and 2 count, so a point has digits
        // on both sides and some numbers have none.
        const int point = static_cast<int>(next() % (digits + 2));
        for (int d = 0; d < digits; ++d) {
            if (d == point && d > 0) text += '.';
            text += static_cast<char>('0' + next() % 10);
        }
        // Exponents run from -30 to 30. With at most 22 digits the magnitude stays far inside the
        // range of a double, so the reference conversion below cannot overflow or underflow.
        if (next() % 2) text += "e" + std::to_string(static_cast<int>(next() % 61) - 30);
        texts.push_back(text);
    }
    for (const std::string& text : texts) {
        double expected = 0.0;
        // from_chars leaves its output untouched on a range error, so without this check a failed
        // reference conversion would compare against the initial 0.
        ASSERT_EQ(std::from_chars(text.data(), text.data() + text.size(), expected).ec, std::errc()) << text;
        ExactBuffer buffer(text);
        JsonCursor cursor{buffer.bytes.get(), buffer.bytes.get() + buffer.size, 0};
        const double value = JsonParseNumber(cursor);
        // Comparing bytes catches a difference in the last bit as well as zeros of different sign.
        ASSERT_EQ(std::memcmp(&value, &expected, sizeof value), 0) << text << ": " << value << " vs " << expected;
        ASSERT_EQ(cursor.p, cursor.end) << text;
    }
}

// The text includes the opening quote and, unless the case is about a missing one, the closing
// quote. The expected value is the decoded bytes.
struct StringCase {
    const char* name;
    std::string text;
    std::string expected;
};

void PrintTo(const StringCase& c, std::ostream* os)
{
    *os << c.name;
}

class JsonParseStringTest : public testing::TestWithParam<StringCase> {};

TEST_P(JsonParseStringTest, DecodesEscapes)
{
    const StringCase& c = GetParam();
    ExactBuffer buffer(c.text);
    JsonCursor cursor{buffer.bytes.get(), buffer.bytes.get() + buffer.size, 0};
    EXPECT_EQ(JsonParseString(cursor), c.expected);
    // This holds for the unterminated cases too: a string without a closing quote runs to the end
    // of the text.
    EXPECT_EQ(cursor.p, buffer.bytes.get() + buffer.size) << "the whole text is one string";
}

INSTANTIATE_TEST_SUITE_P(
    Json, JsonParseStringTest,
    testing::Values(StringCase{"Plain", "\"abc\"", "abc"},
                    StringCase{"Simple", R"("\"\\\/\n\r\t")", "\"\\/\n\r\t"},
                    StringCase{"UnknownEscapes", R"("\q\b\f")", "qbf"},
                    StringCase{"TwoByteUtf8", R"("\u00e9")", "\xC3\xA9"},
                    StringCase{"UpperHex", R"("\u00E9")", "\xC3\xA9"},
                    StringCase{"OneByte", R"("\u0041")", "A"},
                    StringCase{"LastTwoByte", R"("\u07ff")", "\xDF\xBF"},
                    StringCase{"FirstThreeByte", R"("\u0800")", "\xE0\xA0\x80"},
                    StringCase{"Euro", R"("\u20ac")", "\xE2\x82\xAC"},
                    StringCase{"SurrogateHalvesStaySeparate", R"("\ud83d\ude00")", "\xED\xA0\xBD\xED\xB8\x80"},
                    StringCase{"ZeroByte", R"("a\u0000b")", std::string("a\0b", 3)},
                    StringCase{"NonHexCountsAsZero", R"("\u4zz1")", "\xE4\x80\x81"},
                    // \u takes the next four bytes whatever they are, even the closing quote.
                    StringCase{"UEatsQuote", R"("\u00"x")", std::string(1, '\0')},
                    StringCase{"UTruncatedByEnd", R"("\u00e)", "\x0E"},
                    StringCase{"BackslashAtEnd", R"("ab\)", "ab"},
                    StringCase{"Unterminated", R"("abc)", "abc"},
                    StringCase{"Utf8PassesThrough", "\"\xC3\xA9\xE2\x82\xAC\"", "\xC3\xA9\xE2\x82\xAC"}),
    [](const testing::TestParamInfo<StringCase>& info) { return std::string(info.param.name); });

TEST(JsonParseString, LeavesCursorWhenNotOnQuote)
{
    ExactBuffer buffer("abc");
    JsonCursor cursor{buffer.bytes.get(), buffer.bytes.get() + buffer.size, 0};
    EXPECT_EQ(JsonParseString(cursor), "");
    // An empty result alone could also mean an empty string literal; the unmoved cursor shows that
    // there was no string at all.
    EXPECT_EQ(cursor.p, buffer.bytes.get());
}

TEST(JsonLookup, MissesGiveSharedNull)
{
    const JsonValue doc = Parse(R"({"a":1,"a":2,"list":[10,20,30],"s":"1","b":true})");
    // This is a reference into doc, so doc has to stay alive for as long as list is used.
    const JsonValue& list = JsonObjectGet(doc, "list");

    EXPECT_EQ(JsonGetInt(JsonObjectGet(doc, "a"), -1), 1) << "the first of repeated keys wins";
    EXPECT_TRUE(JsonHasKey(doc, "list"));
    EXPECT_FALSE(JsonHasKey(doc, "List")) << "keys match case-sensitively";
    // Comparing addresses proves that a miss returns the one shared null node and not just some
    // value of type Null.
    EXPECT_EQ(&JsonObjectGet(doc, "List"), &JsonNull());
    EXPECT_EQ(&JsonObjectGet(list, "a"), &JsonNull()) << "an array has no members";

    EXPECT_EQ(JsonArraySize(list), 3);
    EXPECT_EQ(JsonArraySize(doc), 0) << "an object is no array";
    EXPECT_EQ(JsonGetInt(JsonArrayAt(list, 2), 0), 30);
    // The list has indexes 0 to 2, so -1 and 3 are the nearest misses on either side.
    EXPECT_EQ(&JsonArrayAt(list, -1), &JsonNull());
    EXPECT_EQ(&JsonArrayAt(list, 3), &JsonNull());
    EXPECT_EQ(&JsonArrayAt(doc, 0), &JsonNull());

    EXPECT_EQ(JsonGetFloat(JsonObjectGet(doc, "s"), 7.5f), 7.5f) << "a string holding 1 is no number";
    EXPECT_EQ(JsonGetInt(JsonObjectGet(doc, "missing"), 9), 9);
    EXPECT_TRUE(JsonGetBool(JsonObjectGet(doc, "b"), false));
    // The same lookup is made with both fallbacks: getting true here and false below shows that
    // the fallback itself is returned, not a fixed value.
    EXPECT_TRUE(JsonGetBool(JsonObjectGet(doc, "a"), true)) << "a number is not turned into a boolean";
    EXPECT_FALSE(JsonGetBool(JsonObjectGet(doc, "a"), false));

    const JsonValue& null = JsonNull();
    EXPECT_EQ(null.type(), JsonValue::Null);
    // The accessors may be called on a node of another type and then give empty results.
    // CountNodes relies on this when it loops over elements and members without checking the type.
    EXPECT_TRUE(null.text().empty() && null.elements().empty() && null.members().empty());
}

// Builds a number node without going through text, which the tables need for NaN since JSON has no
// way to write it.
JsonValue NumberNode(double n)
{
    return JsonValue::MakeNumber(n);
}

struct IntCase {
    const char* name;
    JsonValue node;
    int32_t expected;
};

void PrintTo(const IntCase& c, std::ostream* os)
{
    *os << c.name;
}

class JsonGetIntTest : public testing::TestWithParam<IntCase> {};

TEST_P(JsonGetIntTest, TruncatesAndSaturates)
{
    // No numeric row expects -7, so this result can only come from the fallback.
    EXPECT_EQ(JsonGetInt(GetParam().node, -7), GetParam().expected);
}

// Fractions are cut towards zero, so -2.9 gives -2, and values outside the range are clamped to
// the nearest limit, infinities included. 2147483647.9 is above the maximum as a double yet
// truncates to exactly that maximum. NaN has no nearest limit and takes the fallback, as do
// strings and booleans.
INSTANTIATE_TEST_SUITE_P(
    Json, JsonGetIntTest,
    testing::Values(IntCase{"Positive", Parse("2.9"), 2},
                    IntCase{"Negative", Parse("-2.9"), -2},
                    IntCase{"Large", Parse("1e10"), INT32_MAX},
                    IntCase{"LargeNegative", Parse("-1e10"), INT32_MIN},
                    IntCase{"Infinite", Parse("1e999"), INT32_MAX},
                    IntCase{"NegativeInfinite", Parse("-1e999"), INT32_MIN},
                    IntCase{"Underflow", Parse("1e-999"), 0},
                    IntCase{"JustBelowMax", Parse("2147483647.9"), INT32_MAX},
                    IntCase{"Max", Parse("2147483647"), INT32_MAX},
                    IntCase{"JustAboveMax", Parse("2147483648"), INT32_MAX},
                    IntCase{"JustAboveMin", Parse("-2147483648.9"), INT32_MIN},
                    IntCase{"JustBelowMin", Parse("-2147483649"), INT32_MIN},
                    IntCase{"NaN", NumberNode(std::numeric_limits<double>::quiet_NaN()), -7},
                    IntCase{"String", Parse("\"5\""), -7},
                    IntCase{"Boolean", Parse("true"), -7}),
    [](const testing::TestParamInfo<IntCase>& info) { return std::string(info.param.name); });

struct FloatCase {
    const char* name;
    JsonValue node;
    float expected;
};

void PrintTo(const FloatCase& c, std::ostream* os)
{
    *os << c.name;
}

class JsonGetFloatTest : public testing::TestWithParam<FloatCase> {};

TEST_P(JsonGetFloatTest, RoundsOrFallsBack)
{
    const float value = JsonGetFloat(GetParam().node, -7.0f);
    EXPECT_EQ(value, GetParam().expected);
    // Tells -0 from 0, which the equality check above accepts as the same.
    EXPECT_EQ(std::signbit(value), std::signbit(GetParam().expected));
}

// Unlike the integer getter, this one does not clamp: a number too large for a float gives the
// fallback. The largest float is about 3.4028e38, so 3.4e38 passes and 3.5e38 does not. Values
// that underflow are still numbers and give a zero with their sign.
INSTANTIATE_TEST_SUITE_P(
    Json, JsonGetFloatTest,
    testing::Values(FloatCase{"Tenth", Parse("0.1"), 0.1f},
                    FloatCase{"Negative", Parse("-2.9"), -2.9f},
                    FloatCase{"Large", Parse("1e10"), 1e10f},
                    FloatCase{"NearFloatMax", Parse("3.4e38"), 3.4e38f},
                    FloatCase{"BeyondFloat", Parse("3.5e38"), -7.0f},
                    FloatCase{"BeyondFloatNegative", Parse("-3.5e38"), -7.0f},
                    FloatCase{"Infinite", Parse("1e999"), -7.0f},
                    FloatCase{"Underflow", Parse("1e-999"), 0.0f},
                    FloatCase{"NegativeUnderflow", Parse("-1e-999"), -0.0f},
                    FloatCase{"NaN", NumberNode(std::numeric_limits<double>::quiet_NaN()), -7.0f},
                    FloatCase{"String", Parse("\"1\""), -7.0f},
                    FloatCase{"Null", Parse("null"), -7.0f}),
    [](const testing::TestParamInfo<FloatCase>& info) { return std::string(info.param.name); });

// A document with a value of each kind; member i ends at byte offset kSampleEnds[i].
const std::string kSample =
    "{\n  \"format\": \"Quorvane\",\n  \"version\": 5,\n  \"ok\": true,\n  \"text\": \"a\\\"b\\u00e9\",\n"
    "  \"list\":\n  [\n    1.5,\n    -2e-3\n  ],\n  \"obj\": {\"x\": null, \"y\": [[], {}]},\n  \"last\": 7\n}";

TEST(JsonTruncated, EveryPrefixKeepsWhatWasRead)
{
    struct Expectation {
        std::string key;
        std::string value;
        std::string closingText;  // the member counts as read once the prefix holds this text
    };
    // A closing text is searched for from its key onwards, so it only has to be unique between
    // that point and the end of the member. For numbers it includes the byte after the last digit,
    // which is what shows that the number is complete.
    const std::vector<Expectation> expectations = {
        {"format", "\"Quorvane\"", "\"Quorvane\""},
        {"version", "5", "5,"},
        {"ok", "true", "true"},
        {"text", "\"a\"b\xC3\xA9\"", "e9\""},
        {"list", "[1.5,-0.002]", "  ]"},
        {"obj", "{\"x\":null,\"y\":[[],{}]}", "{}]}"},
        {"last", "7", "7\n}"},
    };
    ASSERT_EQ(Describe(Parse(kSample)),
              "{\"format\":\"Quorvane\",\"version\":5,\"ok\":true,\"text\":\"a\"b\xC3\xA9\",\"list\":[1.5,-0.002],"
              "\"obj\":{\"x\":null,\"y\":[[],{}]},\"last\":7}");

    // The bound is inclusive, so the last round parses the whole sample.
    for (size_t length = 0; length <= kSample.size(); ++length) {
        const std::string_view prefix(kSample.data(), length);
        ExactBuffer buffer(prefix);
        JsonCursor cursor{buffer.bytes.get(), buffer.bytes.get() + buffer.size, 0};
        const JsonValue doc = JsonParseValue(cursor);
        ASSERT_LE(cursor.p, cursor.end);
        // The sample starts with its opening brace, so a single byte is already enough to give an
        // object.
        ASSERT_EQ(doc.type(), length == 0 ? JsonValue::Null : JsonValue::Object) << "prefix length " << length;
        for (const Expectation& e : expectations) {
            // Finds the quoted key, then the closing text after it, and adds its length to get the
            // shortest prefix that holds the member. For format the closing text starts at offset
            // 14 and is 10 bytes long, so prefixes of 24 bytes and more must contain the value.
            const size_t done = kSample.find(e.closingText, kSample.find("\"" + e.key + "\"")) + e.closingText.size();
            if (length >= done) {
                EXPECT_EQ(Describe(JsonObjectGet(doc, e.key)), e.value) << "prefix length " << length;
            }
        }
    }
}

// How a document's text ended around its root value; the tree is the same with or without asking.
TEST(JsonDocumentStatus, TellsACutRootAndTextAfterIt)
{
    // Cutting this text at 450 bytes, as the last row does, leaves 300 opening and 150 closing
    // brackets, so the root stays open.
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    // No row has both flags set: an unclosed root has used up the text, so nothing can follow it.
    // A closing mark of the wrong kind closes nothing, and a closing quote taken by an escape does
    // not end its string. Text that holds no value at all counts as trailing text.
    const struct {
        const char* name;
        std::string text;
        bool unclosed;
        bool trailing;
    } cases[] = {
        {"empty", "", false, false},
        {"only white space", " \t\r\n", false, false},
        {"object", "{\"a\":1}", false, false},
        {"object and white space", " {\"a\":1} \r\n\t", false, false},
        {"array", "[1,2]", false, false},
        {"number", "12", false, false},
        {"literal", "true ", false, false},
        {"closed string", "\"a\\\"b\"", false, false},
        {"cut object", "{\"a\":1", true, false},
        {"cut inside a key", "{\"a\":1,\"b", true, false},
        {"cut inside a nested array", "{\"a\":[1,2", true, false},
        {"array closed by a brace", "{\"a\":[1,2}", true, false},
        {"object closed by a bracket", "{\"a\":1]", true, false},
        {"brace inside a cut string", "{\"a\":\"}", true, false},
        {"cut string", "\"abc", true, false},
        {"cut after an escaped quote", "\"ab\\\"", true, false},
        {"quote taken by a unicode escape", "\"\\u1\"", true, false},
        {"second brace", "{\"a\":1}}", false, true},
        {"second value", "{} {}", false, true},
        {"stray byte after", "[1] x", false, true},
        {"two numbers", "1 2", false, true},
        {"no value at all", "  hello", false, true},
        {"deeper than the limit, closed", deep, false, false},
        {"deeper than the limit, cut", deep.substr(0, 450), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExactBuffer buffer(c.text);
        // Both flags start out true so that the parse has to write them; a flag left alone would
        // fail the rows that expect false.
        JsonDocumentStatus status{true, true};
        const JsonValue withStatus = JsonParseDocument(buffer.View(), &status);
        EXPECT_EQ(status.rootUnclosed, c.unclosed);
        EXPECT_EQ(status.trailingText, c.trailing);
        EXPECT_EQ(status.Whole(), !c.unclosed && !c.trailing);
        EXPECT_EQ(Describe(withStatus), Describe(JsonParseDocument(buffer.View())));
    }
}

TEST(JsonDocumentStatus, EveryCutOfADocumentIsSeen)
{
    // Starts at 1 because empty text has no root that could be unclosed.
    for (size_t length = 1; length <= kSample.size(); ++length) {
        ExactBuffer buffer(std::string_view(kSample.data(), length));
        JsonDocumentStatus status;
        const JsonValue doc = JsonParseDocument(buffer.View(), &status);
        // The sample's last byte is the brace that closes the root, so only the full length counts
        // as closed.
        ASSERT_EQ(status.rootUnclosed, length < kSample.size()) << "prefix length " << length;
        ASSERT_FALSE(status.trailingText) << "prefix length " << length;
        ASSERT_EQ(doc.type(), JsonValue::Object);
    }
}

// A parse told to stop ends there: it keeps what came before as a tree cut at that point (as a cut text
// reads), says so, and asks no more. Each kind of long run is watched: objects in an array, numbers alone, members of an object.
TEST(JsonDocumentStatus, AStoppedParseEndsThereKeepingWhatCameBefore)
{
    // The lists must be long enough for the parser to ask at least three times and still have
    // values left to drop.
    constexpr int kCount = 100000;
    std::string objects = "{\"list\":[";
    std::string numbers = "{\"list\":[";
    std::string members = "{\"list\":{";
    for (int i = 0; i < kCount; ++i) {
        const std::string n = std::to_string(i);
        const char* comma = i + 1 < kCount ? "," : "";
        objects += "{\"n\":" + n + "}" + comma;
        numbers += n + comma;
        members += "\"k" + n + "\":" + n + comma;
    }
    objects += "]}";
    numbers += "]}";
    members += "}}";
    const struct {
        const char* name;
        std::string text;
    } cases[] = {{"objects", objects}, {"numbers", numbers}, {"members", members}};
    // The i-th value of the list, whichever form it has.
    const auto valueAt = [](const JsonValue& list, size_t i) {
        // Works for all three texts: members of an object, objects holding n, and plain numbers.
        // Since value i was written as i, the result can be checked against its index; -1 marks a
        // value that is missing or no number.
        if (list.type() == JsonValue::Object) return JsonGetInt(list.members()[i].value, -1);
        const JsonValue& e = list.elements()[i];
        return e.type() == JsonValue::Object ? JsonGetInt(JsonObjectGet(e, "n"), -1) : JsonGetInt(e, -1);
    };
    const auto count = [](const JsonValue& list) {
        return list.type() == JsonValue::Object ? list.members().size() : list.elements().size();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExactBuffer buffer(c.text);
        int asked = 0;
        JsonDocumentStatus status;
        // Returning true tells the parser to stop. The counter does not become negative here, so
        // this run only counts the questions and must give the same tree as a parse without a
        // callback.
        const JsonValue whole = JsonParseDocument(buffer.View(), status, [&asked] { return ++asked < 0; });
        EXPECT_GT(asked, 0) << "never asked";
        EXPECT_TRUE(status.Whole());
        EXPECT_FALSE(status.stopped);
        EXPECT_EQ(Describe(whole), Describe(JsonParseDocument(buffer.View())));

        // Stops once at the very first question and once after two answers to go on.
        for (const int stopAt : {1, 3}) {
            asked = 0;
            // The callback keeps answering stop from stopAt onwards, so a parser that asked again
            // would push the counter past stopAt and fail the next check.
            const JsonValue cut = JsonParseDocument(buffer.View(), status, [&asked, stopAt] { return ++asked >= stopAt; });
            EXPECT_EQ(asked, stopAt) << "asked again after it said stop";
            EXPECT_TRUE(status.stopped);
            EXPECT_TRUE(status.rootUnclosed);
            EXPECT_FALSE(status.trailingText);
            EXPECT_FALSE(status.Whole());
            const JsonValue& list = JsonObjectGet(cut, "list");
            const size_t kept = count(list);
            EXPECT_LT(kept, static_cast<size_t>(kCount));
            // Every value before the cut is whole (the last one may have been cut inside).
            EXPECT_GT(kept, 1u);
            // Writing i + 1 < kept leaves out the last value and also copes with kept being 0,
            // where kept - 1 would wrap around.
            for (size_t i = 0; i + 1 < kept; ++i) ASSERT_EQ(valueAt(list, i), static_cast<int32_t>(i)) << "value " << i;
        }
    }
}

size_t CountNodes(const JsonValue& v)
{
    // The node itself counts as one, so [1,2] gives 3. The recursion goes no deeper than the tree,
    // whose depth the parser limits.
    size_t n = 1;
    for (const JsonValue& e : v.elements()) n += CountNodes(e);
    for (const JsonMember& m : v.members()) n += CountNodes(m.value);
    return n;
}

TEST(JsonGarbage, MutatedDocumentsEndCleanly)
{
    // Bytes that matter to the scanner, plus arbitrary ones.
    const char interesting[] = {'[', ']', '{', '}', '"', '\\', 'u', ',', ':', '-', 'e', '.', 't', 'n', '\0', '\x80'};
    uint32_t state = 12345;
    auto next = [&state]() {
        state = state * 1664525u + 1013904223u;
        // With an odd multiplier and an odd increment the lowest bit of the state simply
        // alternates, so the low bits are dropped before callers take remainders by small numbers.
        return state >> 8;
    };
    for (int round = 0; round < 3000; ++round) {
        std::string text = kSample;
        const int mutations = 1 + static_cast<int>(next() % 8);
        for (int m = 0; m < mutations; ++m) {
            // The text cannot be empty here, because mutations only replace or insert bytes; the
            // remainder is therefore well defined.
            const size_t at = next() % text.size();
            const char byte = next() % 2 ? interesting[next() % sizeof(interesting)] : static_cast<char>(next());
            if (next() % 3 == 0)
                text.insert(at, 1, byte);
            else
                text[at] = byte;
        }
        // Cuts at a random length from 0 up to the full size, so empty and uncut texts both can
        // occur.
        text.resize(next() % (text.size() + 1));
        ExactBuffer buffer(text);
        JsonCursor cursor{buffer.bytes.get(), buffer.bytes.get() + buffer.size, 0};
        const JsonValue doc = JsonParseValue(cursor);
        ASSERT_GE(cursor.p, buffer.bytes.get());
        ASSERT_LE(cursor.p, cursor.end) << text;
        // Every node stands for at least one byte of text that was consumed.
        ASSERT_LE(CountNodes(doc), static_cast<size_t>(cursor.p - buffer.bytes.get()) + 1) << text;
    }
}

// Counts how many arrays or objects hold each other in a chain of single children.
int ChainDepth(const JsonValue* v, const JsonValue** innermost)
{
    // Walks down in a loop, without recursion. Only containers with exactly one child count, so
    // [[]] gives 1 and innermost is the empty inner array. That pointer refers into the tree
    // passed in and is valid only as long as the tree.
    int levels = 0;
    for (;;) {
        if (v->type() == JsonValue::Array && v->elements().size() == 1) {
            v = &v->elements()[0];
        } else if (v->type() == JsonValue::Object && v->members().size() == 1) {
            v = &v->members()[0].value;
        } else {
            break;
        }
        ++levels;
    }
    *innermost = v;
    return levels;
}

TEST(JsonDepth, HundredThousandOpenBracketsStopAtTheLimit)
{
    const std::string opens[] = {"[", "{\"a\":"};
    for (const std::string& open : opens) {
        std::string text;
        for (int i = 0; i < 100000; ++i) text += open;
        // None of the containers is closed, so the end of the text has to finish all of them.
        const JsonValue doc = Parse(text);
        const JsonValue* innermost = nullptr;
        // Each container up to the limit holds one child, and the child of the last one is the
        // null that stands for everything deeper.
        EXPECT_EQ(ChainDepth(&doc, &innermost), kJsonMaxDepth) << open;
        EXPECT_EQ(innermost->type(), JsonValue::Null) << "the value beyond the limit reads as null";
    }
}

TEST(JsonDepth, ParsingGoesOnAfterTooDeepValue)
{
    // Each payload is placed at a shallow depth and beyond the limit; the text after it must be read the
    // same way both times, which means the skipping without recursion ends exactly where parsing would.
    struct Payload {
        std::string text;
        bool balanced;
    };
    const Payload payloads[] = {
        {"[1, 2, {\"k\": [3]}]", true},
        {"[\"]]]\", \"\\\"]\", \"\\\\\"]", true},
        {"[} 1 } {\"a\": ] }]", true},
        {"{\"]\": \"}\", \"x\": [\"{\"]}", true},
        {"[\"\\u\"]\"]x\"]", true},  // \u swallows the quote and the bracket after it
        {"[[[", false},  // takes three of the closing brackets that follow
    };
    for (const Payload& payload : payloads) {
        // Three levels are parsed normally, while 1000 put the payload into the part that is
        // skipped.
        for (const int nesting : {3, 1000}) {
            const std::string text = "{\"deep\": " + std::string(nesting, '[') + payload.text +
                                     std::string(nesting, ']') + ", \"after\": 7, \"tail\": [1]}";
            const JsonValue doc = Parse(text);
            // The reference has the payload under three brackets, where it is fully parsed.
            // Comparing against it also works for the unbalanced payload: there the later members
            // end up inside the open arrays, so both lookups must miss in the same way.
            const JsonValue shallow = Parse("{\"deep\": [[[" + payload.text + "]]], \"after\": 7, \"tail\": [1]}");
            EXPECT_EQ(Describe(JsonObjectGet(doc, "after")), Describe(JsonObjectGet(shallow, "after")))
                << payload.text << " at " << nesting;
            EXPECT_EQ(Describe(JsonObjectGet(doc, "tail")), Describe(JsonObjectGet(shallow, "tail")))
                << payload.text << " at " << nesting;
            if (payload.balanced) {
                EXPECT_EQ(Describe(JsonObjectGet(doc, "after")), "7") << payload.text << " at " << nesting;
            }
            if (payload.balanced && nesting > kJsonMaxDepth) {
                const JsonValue* innermost = nullptr;
                // The outer object uses one level of the limit, which leaves kJsonMaxDepth - 1 for
                // the arrays.
                EXPECT_EQ(ChainDepth(&JsonObjectGet(doc, "deep"), &innermost), kJsonMaxDepth - 1) << payload.text;
                EXPECT_EQ(innermost->type(), JsonValue::Null);
            }
        }
    }
    const JsonValue doc = Parse("{\"deep\": " + std::string(5000, '[') + std::string(5000, ']') + ", \"after\": 7}");
    EXPECT_EQ(JsonGetInt(JsonObjectGet(doc, "after"), 0), 7);
}

TEST(JsonDepth, LimitIsExact)
{
    // The limit counts containers, not values: a number inside the deepest permitted array is
    // still read.
    const std::string atLimit = std::string(kJsonMaxDepth, '[') + "1" + std::string(kJsonMaxDepth, ']');
    const JsonValue* innermost = nullptr;
    const JsonValue doc = Parse(atLimit);
    EXPECT_EQ(ChainDepth(&doc, &innermost), kJsonMaxDepth);
    EXPECT_EQ(Describe(*innermost), "1");

    // The cursor's depth counts containers the caller is already inside.
    ExactBuffer buffer("[1] 2");
    // Starting at the limit makes the first array too deep, so the skipping can be seen on a short
    // text. The result is null, but the cursor must end just behind the closing bracket, at offset
    // 3, with the depth unchanged.
    JsonCursor cursor{buffer.bytes.get(), buffer.bytes.get() + buffer.size, kJsonMaxDepth};
    EXPECT_EQ(JsonParseValue(cursor).type(), JsonValue::Null);
    EXPECT_EQ(cursor.p - buffer.bytes.get(), 3) << "the too-deep array is skipped";
    EXPECT_EQ(cursor.depth, kJsonMaxDepth);
}

}  // namespace
