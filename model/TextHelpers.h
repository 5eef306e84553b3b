#pragma once
// Small shared helpers: clamping, control bytes in paths and their printable form, 16-digit hex
// identifiers, XML escaping and element text for iXML metadata, keyword and word tokenisers, ASCII case
// changes, project and event lookups, the work-area test, system random bytes and the wait for a
// finished worker thread. All are safe on any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct AppState;
struct Event;
struct Project;

// A keyword of an event or recipe: "+word" is required (mode 1), "-word" excluded (mode 2).
struct KeywordToken {
    std::string word;  // without its prefix
    int32_t mode = 0;  // 0 plain, 1 required, 2 excluded
};

// A worker thread and whether it has been started.
struct ThreadHandleSlot {
    std::thread handle;
    bool valid = false;
};

// low when value < low, else min(value, max(low, high)): a high below low acts as low.
int32_t ClampInt(int32_t value, int32_t low, int32_t high);
// The same rule; a NaN value comes back unchanged.
float ClampFloat(float value, float low, float high);

// The text holds a control byte (below 0x20, or 0x7F). Paths from files and other programs are
// checked with this: such a byte has no business in a path and would reach logs and terminals.
bool HasControlBytes(std::string_view text);
// The path with every byte but ASCII letters, digits, "-._~" and "/" written as %XX (upper-case hex): the
// path part of a file URL, and the Path of a trash info file.
std::string PercentEncodePath(std::string_view path);
// The text with every control byte (as HasControlBytes) written as \xNN (two upper-case hexadecimal
// digits); all other bytes copied. For log lines and messages that show a path.
std::string PrintablePath(std::string_view text);
// Appends `byte` to `out` as \xNN (two upper-case hexadecimal digits), as PrintablePath writes it.
void AppendHexEscape(std::string& out, unsigned char byte);

// Length of the well-formed UTF-8 sequence at `p` (1 to 4), or 0 when the bytes there do not form one
// (overlong forms, surrogates and code points past U+10FFFF included); `end` is where the text ends.
size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end);

// Exactly 16 lower-case hexadecimal digits, zero-padded.
std::string HashToHex16(uint64_t value);

// Escapes & < > " and ' as the five XML entities; every other byte is copied.
std::string XmlEscape(std::string_view text);
// Text between the first <tag> and the first </tag> after it, with the five XML entities unescaped
// (nothing else, no numeric references); empty when either tag is missing.
std::string XmlElementText(std::string_view xml, std::string_view tag);

// First byte upper-case, the others lower-case (ASCII letters only).
std::string CapitalizeWord(std::string word);
// Every ASCII letter lower-case.
std::string ToLower(std::string text);

bool ProjectIsBanned(const Project& project, std::string_view path);  // byte-for-byte comparison
bool EventHasPin(const Event& event, std::string_view path);          // byte-for-byte comparison

// The work area is set: In and Out are not negative and Out lies after In.
bool WorkAreaIsValid(const AppState& state);

// Fills the buffer from the kernel's random generator (getrandom, else /dev/urandom). False only when
// no source could fill all `count` bytes; the buffer must then not be used.
[[nodiscard]] bool RandomBytes(void* buffer, std::size_t count);
// Fills the buffer from a random device file such as /dev/urandom: the fallback of RandomBytes.
// False when the file cannot be opened or ends before `count` bytes.
[[nodiscard]] bool RandomBytesFromFile(const char* path, void* buffer, std::size_t count);

// Joins the thread (when it is joinable; no time limit) and clears the slot. The UI thread calls it
// only after the worker has reported that it is done.
void WaitAndCloseThreadHandle(ThreadHandleSlot& slot);

// Keyword tokens separated by spaces, tabs, commas and semicolons; case unchanged. A lone "+" or "-" is
// a plain token.
std::vector<KeywordToken> SplitTokens(std::string_view text);

// Appends the text's lower-case alphanumeric words of at least 2 characters that `words` does not hold
// yet, in order of first appearance.
void SplitLowercaseWords(std::string_view text, std::vector<std::string>& words);

// The text's words (lower-case alphanumeric runs of at least 2 characters, repeats kept), each reduced
// to a singular when `singular` is set, capitalised and joined by single spaces.
std::string SplitWords(std::string_view text, bool singular);
