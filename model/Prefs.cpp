/*
 * Turns the application's settings into "key=value" lines and back, and puts them on disk. Saving
 * gathers values from the AppState, the audio engine, the open project, the library manager and
 * the display hooks into one text, which a background writer stores, or the caller itself when no
 * writer runs. Loading sends the lines one by one to a table of handlers keyed by name, then
 * settles what depends on several lines: spatial placement, monitoring, text size, recent projects
 * and library folders. The display hooks must be set before loading for theme, colours and text
 * size to take effect. The writer and the saving thread share one mutex-guarded record, and two
 * sequence numbers in it let a flush wait for what was handed over.
 */
#include "model/Prefs.h"

#include <pthread.h>

#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/AppState.h"
#include "audio/AudioEngine.h"
#include "audio/AudioOutput.h"
#include "audio/Binaural.h"
#include "audio/ChannelLayout.h"
#include "audio/MixMultichannel.h"
#include "library/LibraryManager.h"
#include "model/AppFolders.h"
#include "model/RecentProjects.h"
#include "model/TextHelpers.h"

namespace {

// The audio thread copies the engine's reverb settings at the start of every mix, under the engine mutex;
// a change made while the output runs is written under it too.
template <typename Change>
void SetReverbSetting(Change change) {
    // The change runs with the engine mutex held, and that mutex is not recursive: it must not
    // call anything that locks it again. The callers parse their value first and do just the store
    // in here.
    AudioEngine& engine = GetAudioEngine();
    std::lock_guard<std::mutex> lock(engine.mutex);
    change(engine.reverb);
}

// Empty until SetPrefsDisplayHooks is called. Every use tests its hook first, so settings can be
// read and written with no display: theme, colour and text size lines then have no effect on it,
// and a save writes theme 0 and the default weight colours.
PrefsDisplayHooks gHooks;

// ---- Writing ----

bool HasByteBelow32(std::string_view text, bool allowTab) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, count as
    // below 32 and get ordinary accented names refused.
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 32 && !(allowTab && byte == '\t')) return true;
    }
    return false;
}

// A library folder whose name holds a control byte (a line break would end the line) is written under
// "libraryEscaped": "\\" for a backslash and "\xNN" (two upper-case hexadecimal digits) for each byte
// below 32 (a tab included) and 127. Other folders, a tab alone included, keep the plain "libraryEx" line.
constexpr const char* kEscapedLibraryKey = "libraryEscaped";

// The backslash is escaped along with the control bytes so that a folder whose name really
// contains the four characters \x0A is not read back as a line break. A name "a", line break,
// "b\c" comes out as a\x0Ab\\c.
std::string EscapeFolderForPrefs(std::string_view folder) {
    std::string out;
    out.reserve(folder.size() + 8);
    for (const char c : folder) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            out.append("\\\\");
        } else if (byte < 32 || byte == 127) {
            AppendHexEscape(out, byte);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Gives 0 to 15, or -1 for anything else, which UnescapeFolderFromPrefs uses as its test for a
// genuine escape. Lower-case digits are taken too, although the writer makes upper-case ones.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reverses EscapeFolderForPrefs; a backslash before anything else is kept as it stands.
std::string UnescapeFolderFromPrefs(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // The doubled backslash is tested before the \x form. In \\x41 the first two characters
        // give one backslash and x41 then follows as plain text; tested the other way round, the
        // second backslash could start a false escape.
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
            out.push_back('\\');
            ++i;
        } else if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && HexDigit(text[i + 2]) >= 0 &&
                   HexDigit(text[i + 3]) >= 0) {
            // For \x0A this is 0 * 16 + 10 = 10, a line break. The extra step of 3 and the loop's
            // own step of 1 pass the four characters of the escape.
            out.push_back(static_cast<char>(HexDigit(text[i + 2]) * 16 + HexDigit(text[i + 3])));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Collects the whole file in memory, one line per call, so that the disk is touched once with a
// finished text. Numbers go through std::to_chars, which ignores the locale: a decimal comma can
// never get into the file.
class PrefsWriter {
public:
    std::string text;

    void Int(const char* key, int64_t value) {
        // 32 bytes hold any int64_t, whose longest text is 20 characters. to_chars adds no
        // terminator, so the length comes from the end pointer.
        char buffer[32];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
        Line(key, std::string_view(buffer, static_cast<size_t>(end - buffer)));
    }
    void Bool(const char* key, bool value) { Line(key, value ? "1" : "0"); }
    // Writes a fixed number of decimals, so 0.9 with 4 decimals is "0.9000" and finer differences
    // are lost on the way through the file. A value whose text does not fit the 64 bytes is
    // written as "0".
    void Fixed(const char* key, double value, int decimals) {
        char buffer[64];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
        Line(key, result.ec == std::errc() ? std::string_view(buffer, static_cast<size_t>(result.ptr - buffer))
                                           : std::string_view("0"));
    }
    // A text value; one holding a byte below 32 (a tab allowed for paths) would break the line format and
    // is left out.
    void Text(const std::string& key, std::string_view value, bool allowTab = false) {
        // The key is tested as well because channel map keys contain a device key that comes from
        // outside this code. The tab allowance covers the value alone. A skipped line leaves the
        // setting as it was when the file is read.
        if (HasByteBelow32(value, allowTab) || HasByteBelow32(key, false)) {
            std::printf("[SavePrefs] Skipping %s: the value holds control characters\n",
                        PrintablePath(key).c_str());
            return;
        }
        Line(key, value);
    }
    // Red sits in the lowest byte of the packed colour and alpha in the highest. 0xFF540144 gives
    // 0x44, 0x01, 0x54 and is written as "#440154"; alpha is dropped, and the reader puts 0xFF
    // back.
    void Color(const char* key, uint32_t color) {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "#%02X%02X%02X", color & 0xFFu, (color >> 8) & 0xFFu, (color >> 16) & 0xFFu);
        Line(key, buffer);
    }

private:
    // Adds the text unchecked. Callers must pass a key without "=" and no line break in either
    // part, or the reader would split the line elsewhere.
    void Line(std::string_view key, std::string_view value) {
        text.append(key);
        text.push_back('=');
        text.append(value);
        text.push_back('\n');
    }
};

// Low, mid and high, packed with red in the lowest byte. Written when no hook supplies the colours
// in use.
constexpr uint32_t kDefaultWeightColors[3] = {0xFF540144u, 0xFF8C9121u, 0xFF25E7FDu};

// ---- Reading ----

std::string_view TrimLeft(std::string_view text) {
    // std::from_chars skips no white space, unlike the C conversion functions, so the number
    // parsers below call this first.
    size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r' ||
                                text[at] == '\f' || text[at] == '\v')) {
        ++at;
    }
    return text.substr(at);
}

// Leading digits count, the rest is ignored, no digits give 0; saturated to the range.
int64_t ParseInt64(std::string_view text) {
    text = TrimLeft(text);
    bool negative = false;
    // from_chars into an unsigned type accepts no sign, so it is taken off here and applied at the
    // end. "-7" gives magnitude 7 and then -7; "48000abc" gives 48000; "abc" gives 0.
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    uint64_t magnitude = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // On overflow from_chars leaves the magnitude at 0, so this case has to be told apart before
    // the general failure test, which would turn a huge number into 0.
    if (result.ec == std::errc::result_out_of_range) return negative ? INT64_MIN : INT64_MAX;
    if (result.ec != std::errc()) return 0;
    // The magnitude is compared before the cast. 9223372036854775808 with a minus sign is exactly
    // INT64_MIN, but as a positive int64_t it does not exist and could not be negated.
    if (negative) return magnitude > static_cast<uint64_t>(INT64_MAX) ? INT64_MIN : -static_cast<int64_t>(magnitude);
    return magnitude > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(magnitude);
}

// Saturates instead of wrapping: "5000000000" becomes 2147483647, so a range limit applied
// afterwards gives the upper end and not some arbitrary value.
int32_t ParseInt(std::string_view text) {
    const int64_t value = ParseInt64(text);
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// Any number other than zero is true. Words are not understood: "true" has no leading digits,
// parses as 0 and is therefore false.
bool ParseBool(std::string_view text) { return ParseInt64(text) != 0; }

// Gives 0 for text that is no number and for one outside double's range. from_chars also accepts
// "inf" and "nan", so callers have to deal with values that are not finite, as ClampF and the tm_
// handlers do.
double ParseDouble(std::string_view text) {
    text = TrimLeft(text);
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    double value = 0.0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec == std::errc::result_out_of_range) return 0.0;
    return result.ec == std::errc() ? value : 0.0;
}

float ParseFloat(std::string_view text) { return static_cast<float>(ParseDouble(text)); }

// Text that is no number parses as 0 and is then clamped, so "abc" with the range 0.01 to 60 gives
// 0.01.
float ClampF(std::string_view text, float low, float high) {
    const float value = ParseFloat(text);
    // NaN compares false with both bounds, so std::clamp would hand it through. Infinity needs no
    // such test: it is clamped to the upper bound.
    if (std::isnan(value)) return low;
    return std::clamp(value, low, high);
}

// The rates taken for varSampleRate and projectSampleRate. Their handlers treat a refused rate
// differently: the first falls back to 48000, the second keeps the current rate.
bool IsAcceptedSampleRate(int32_t rate) { return rate == 44100 || rate == 48000 || rate == 88200 || rate == 96000; }

// Splits a "libraryEx" value at its last two "|": folder names may hold "|" themselves.
LibraryFolderRequest ParseLibraryRecord(std::string_view value) {
    // "/snd/a|b|1|3" is cut at its last two separators into the folder "/snd/a|b", enabled 1 and
    // track group 3. With fewer separators the fields not read keep the defaults of
    // LibraryFolderRequest.
    LibraryFolderRequest record;
    const size_t last = value.rfind('|');
    if (last == std::string_view::npos) {
        record.folder = std::string(value);
        return record;
    }
    // With the separator at position 0, last - 1 would wrap to npos and the search would find the
    // same "|" again, so that case is answered directly as "no second separator".
    const size_t before = last == 0 ? std::string_view::npos : value.rfind('|', last - 1);
    if (before == std::string_view::npos) {
        // A single separator ends the folder, and the text after it is dropped: it could be either
        // of the two settings.
        record.folder = std::string(value.substr(0, last));
        return record;
    }
    record.folder = std::string(value.substr(0, before));
    record.enabled = ParseInt(value.substr(before + 1, last - before - 1)) != 0 ? 1 : 0;
    record.trackGroup = ParseInt(value.substr(last + 1));
    return record;
}

// What the handlers can't act on at once. ApplyPrefsText uses it when all lines are in: the flag
// decides whether the old placement mode is converted, and the library folders are matched against
// those already known.
struct ReadState {
    bool hadSpatialEnhanced = false;
    std::vector<LibraryFolderRequest> libraries;
};

// Makes sure there is an UpdateInfo to write into. The version, address, date and note handlers
// all call it first, so their lines may come in any order: the first starts a fresh record and
// raises the flag, and the rest fill in the same record.
void EngageUpdate(AppState& app) {
    if (!app.updateAvailable.load()) {
        app.updateInfo = UpdateInfo{};
        app.updateAvailable.store(true);
    } else if (!app.updateInfo) {
        app.updateInfo = UpdateInfo{};
    }
}

using LineHandler = std::function<void(AppState&, ReadState&, std::string_view)>;

// Built on the first call and kept for the life of the process. The map's keys are views, not
// copies, so a key must be a string literal or other text that lives as long; a temporary
// std::string would leave the map pointing at freed memory. A key added here needs its counterpart
// in BuildPrefsText to be saved.
const std::unordered_map<std::string_view, LineHandler>& LineHandlers() {
    static const std::unordered_map<std::string_view, LineHandler> handlers = [] {
        std::unordered_map<std::string_view, LineHandler> h;
        // These helpers build a handler from a pointer to a member. They exist only while the
        // table is built, so the handlers they store capture the member pointer and limits by
        // value.
        auto boolField = [&h](const char* key, bool AppState::*field) {
            h[key] = [field](AppState& app, ReadState&, std::string_view v) { app.*field = ParseBool(v); };
        };
        auto clampInt = [&h](const char* key, int32_t AppState::*field, int32_t low, int32_t high) {
            h[key] = [=](AppState& app, ReadState&, std::string_view v) { app.*field = ClampInt(ParseInt(v), low, high); };
        };
        auto clampFloat = [&h](const char* key, float AppState::*field, float low, float high) {
            h[key] = [=](AppState& app, ReadState&, std::string_view v) { app.*field = ClampF(v, low, high); };
        };
        // Writes into the open project and not into the AppState, so loading the preferences
        // changes the current project's generation settings.
        auto projectInt = [&h](const char* key, int32_t Project::*field, int32_t low, int32_t high) {
            h[key] = [=](AppState&, ReadState&, std::string_view v) { GetProject().*field = ClampInt(ParseInt(v), low, high); };
        };
        auto reverbFloat = [&h](const char* key, float ReverbSettings::*field, float low, float high) {
            h[key] = [=](AppState&, ReadState&, std::string_view v) {
                // Parsed before the lock is taken, so the audio thread waits for no more than the
                // assignment.
                const float value = ClampF(v, low, high);
                SetReverbSetting([&](ReverbSettings& reverb) { reverb.*field = value; });
            };
        };

        clampFloat("handleDuration", &AppState::handleDuration, 0.01f, 60.0f);
        boolField("handleFullSource", &AppState::handleFullSource);
        clampFloat("fadeInDuration", &AppState::fadeInDuration, 0.0f, 30.0f);
        clampFloat("fadeOutDuration", &AppState::fadeOutDuration, 0.0f, 30.0f);
        boolField("exportAAFMarkers", &AppState::exportAAFMarkers);
        boolField("exportAAFVolAuto", &AppState::exportAAFVolAuto);
        boolField("exportAAFSourceChannels", &AppState::exportAAFSourceChannels);
        boolField("exportFormatAAF", &AppState::exportFormatAAF);
        boolField("exportFormatWAV", &AppState::exportFormatWAV);
        boolField("exportWavMixdown", &AppState::exportWavMixdown);
        boolField("exportWavStems", &AppState::exportWavStems);
        clampInt("exportWavLayout", &AppState::exportWavLayout, 0, 3);
        clampInt("exportWavLUFSIndex", &AppState::exportWavLUFSIndex, 0, 4);
        clampInt("exportSpatialMode", &AppState::exportSpatialMode, 0, 2);
        // The amount is held twice, in the AppState for display and saving and in the engine for
        // the sound. Both must be set together.
        h["spatialAmount"] = [](AppState& app, ReadState&, std::string_view v) {
            app.spatialAmount = ClampF(v, 0.0f, 1.0f);
            GetAudioEngine().spatialAmount.store(app.spatialAmount);
        };
        h["spatialEnhanced"] = [](AppState& app, ReadState& state, std::string_view v) {
            app.spatialEnhanced = ParseBool(v);
            GetAudioEngine().spatialEnhanced.store(app.spatialEnhanced);
            // Marks the file as one that has the newer key. Without it ApplyPrefsText would derive
            // the flag again from exportSpatialMode and overwrite what was just read.
            state.hadSpatialEnhanced = true;
        };
        h["spatialAmountLast"] = [](AppState& app, ReadState&, std::string_view v) {
            app.spatialAmountLast = RememberedSpatialAmount(ParseFloat(v));
        };
        // This and monitorBinaural are merely noted here. Their effect on the engine and the
        // output depends on both, and on the channel maps, so ApplyMonitoring brings it about
        // after the last line.
        clampInt("monitorLayout", &AppState::monitorLayout, 0, 2);
        boolField("monitorBinaural", &AppState::monitorBinaural);
        // The engine's value is the one that counts: BuildPrefsText reads the gain back from the
        // engine and not from the AppState.
        h["monitorGain"] = [](AppState&, ReadState&, std::string_view v) {
            GetAudioEngine().monitorGain.store(ClampF(v, 0.0f, 10.0f));
        };
        boolField("exportWavTracks", &AppState::exportWavTracks);
        boolField("exportWavClips", &AppState::exportWavClips);
        boolField("exportReverbStem", &AppState::exportReverbStem);
        clampInt("varCount", &AppState::varCount, 1, 999);
        // Two choices with a default: 2 stays 2, and everything else, unreadable text included,
        // becomes 1. varBitDepth and varNameStyle work alike.
        h["varChannels"] = [](AppState& app, ReadState&, std::string_view v) { app.varChannels = ParseInt(v) == 2 ? 2 : 1; };
        h["varSampleRate"] = [](AppState& app, ReadState&, std::string_view v) {
            const int32_t rate = ParseInt(v);
            app.varSampleRate = IsAcceptedSampleRate(rate) ? rate : 48000;
        };
        h["varBitDepth"] = [](AppState& app, ReadState&, std::string_view v) { app.varBitDepth = ParseInt(v) == 16 ? 16 : 24; };
        boolField("varReverb", &AppState::varReverb);
        boolField("varShowAdvanced", &AppState::varShowAdvanced);
        h["varNameStyle"] = [](AppState& app, ReadState&, std::string_view v) { app.varNameStyle = ParseInt(v) == 1 ? 1 : 0; };
        boolField("varNormalize", &AppState::varNormalize);
        h["projectSampleRate"] = [](AppState& app, ReadState&, std::string_view v) {
            const int32_t rate = ParseInt(v);
            // A refused rate leaves the current one in place, where varSampleRate would fall back
            // to 48000.
            if (IsAcceptedSampleRate(rate)) app.projectSampleRate = rate;
        };
        h["maxEventDuration"] = [](AppState&, ReadState&, std::string_view v) {
            GetProject().maxEventDuration = ClampF(v, 0.1f, 600.0f);
        };
        boolField("protectSilence", &AppState::protectSilence);
        boolField("destructiveEQ", &AppState::destructiveEQ);
        boolField("chainsImportAsGroup", &AppState::chainsImportAsGroup);
        h["channelOrderFallback"] = [](AppState& app, ReadState&, std::string_view v) {
            app.channelOrderFallback = ClampInt(ParseInt(v), 0, 2);
            // The channel layout code is told as well, through this call; storing the field alone
            // would not reach it.
            SetChannelOrderFallback(app.channelOrderFallback);
        };
        boolField("showSpectralHeatmap", &AppState::showSpectralHeatmap);
        projectInt("scaleType", &Project::scaleType, 0, 16);
        projectInt("scaleRoot", &Project::scaleRoot, 0, 11);
        projectInt("pitchShiftProb", &Project::pitchShiftProb, 0, 100);
        projectInt("freqShiftIntensity", &Project::freqShiftIntensity, 0, 100);
        projectInt("reverseProb", &Project::reverseProb, 0, 100);
        // The size and the bold flag both reapply the preset. BuildPrefsText writes fontSizePreset
        // first, so the call made for boldFonts already uses the loaded size. An automatic size,
        // if on, replaces it at the end of ApplyPrefsText.
        h["fontSizePreset"] = [](AppState& app, ReadState&, std::string_view v) {
            app.fontSizePreset = ClampInt(ParseInt(v), 0, 2);
            if (gHooks.setTextSizePreset) gHooks.setTextSizePreset(app, app.fontSizePreset);
        };
        boolField("fontSizeAuto", &AppState::fontSizeAuto);
        h["boldFonts"] = [](AppState& app, ReadState&, std::string_view v) {
            app.boldFonts = ParseBool(v);
            if (gHooks.setTextSizePreset) gHooks.setTextSizePreset(app, app.fontSizePreset);
        };
        // The theme lives behind the hooks and has no copy here, so a "theme" line read before the
        // hooks are set is lost.
        h["theme"] = [](AppState&, ReadState&, std::string_view v) {
            if (gHooks.applyColorTheme) gHooks.applyColorTheme(ClampInt(ParseInt(v), 0, 6));
        };
        boolField("colorByWeight", &AppState::colorByWeight);
        boolField("showAdvancedInspector", &AppState::showAdvancedInspector);
        clampInt("lastIntensityMode", &AppState::lastIntensityMode, 0, 2);
        boolField("autoSaveEnabled", &AppState::autoSaveEnabled);
        boolField("audioFocusLatched", &AppState::audioFocusLatched);
        clampFloat("autoSaveInterval", &AppState::autoSaveInterval, 30.0f, 3600.0f);
        clampInt("maxBackups", &AppState::maxBackups, 1, 50);
        const char* colorKeys[3] = {"weightColorLow", "weightColorMid", "weightColorHigh"};
        for (int32_t slot = 0; slot < 3; ++slot) {
            // The slot is captured by value because the loop variable is gone when the handler
            // runs.
            h[colorKeys[slot]] = [slot](AppState&, ReadState&, std::string_view v) {
                unsigned r = 0, g = 0, b = 0;
                // sscanf needs terminated text and a view into the file is not terminated, hence
                // the copy.
                const std::string value(v);
                // All three parts must be read, otherwise the colour in use stays.
                if (std::sscanf(value.c_str(), "#%02x%02x%02x", &r, &g, &b) != 3) return;
                // Packs red lowest and makes the colour opaque: "#440154" becomes 0xFF540144, the
                // same value the writer started from.
                if (gHooks.setWeightColor) gHooks.setWeightColor(slot, 0xFF000000u | (b << 16) | (g << 8) | r);
            };
        }
        h["reverbEnabled"] = [](AppState&, ReadState&, std::string_view v) {
            const bool enabled = ParseBool(v);
            SetReverbSetting([&](ReverbSettings& reverb) { reverb.enabled = enabled; });
        };
        reverbFloat("reverbSize", &ReverbSettings::size, 0.0f, 1.0f);
        reverbFloat("reverbDecay", &ReverbSettings::decay, 0.0f, 1.0f);
        reverbFloat("reverbDamping", &ReverbSettings::damping, 0.0f, 1.0f);
        reverbFloat("reverbPreDelay", &ReverbSettings::preDelay, 0.0f, 0.2f);
        reverbFloat("reverbDiffusion", &ReverbSettings::diffusion, 0.0f, 1.0f);
        reverbFloat("reverbModulation", &ReverbSettings::modulation, 0.0f, 1.0f);
        reverbFloat("reverbMacro", &ReverbSettings::macro, 0.0f, 1.0f);
        for (int32_t g = 0; g < 3; ++g) {
            static const char* sendKeys[3] = {"reverbSend0", "reverbSend1", "reverbSend2"};
            h[sendKeys[g]] = [g](AppState&, ReadState&, std::string_view v) {
                const float send = ClampF(v, 0.0f, 1.0f);
                SetReverbSetting([&](ReverbSettings& reverb) { reverb.sends[static_cast<size_t>(g)] = send; });
            };
        }
        // Stored as 0 or 1. When it was 0 at the save, no other tm_ line was written, so the
        // remaining fields keep what they held before loading.
        h["tm_valid"] = [](AppState& app, ReadState&, std::string_view v) { app.traceModel.valid = ParseBool(v) ? 1 : 0; };
        auto tmCount = [&h](const char* key, int32_t TraceModel::*field) {
            h[key] = [field](AppState& app, ReadState&, std::string_view v) {
                // A negative count is raised to 0; there is no upper limit besides that of the
                // type.
                app.traceModel.*field = std::max(0, ParseInt(v));
            };
        };
        auto tmFloat = [&h](const char* key, float TraceModel::*field) {
            h[key] = [field](AppState& app, ReadState&, std::string_view v) {
                const float value = ParseFloat(v);
                // "nan" and "inf" parse successfully but would spread through any sum they enter,
                // so they are dropped and the field keeps its value. Text that is no number
                // arrives as 0, which is finite and is stored.
                if (std::isfinite(value)) app.traceModel.*field = value;
            };
        };
        tmCount("tm_totalSpots", &TraceModel::totalSpots);
        tmFloat("tm_w0", &TraceModel::w0);
        tmFloat("tm_w1", &TraceModel::w1);
        tmFloat("tm_w2", &TraceModel::w2);
        tmFloat("tm_w3", &TraceModel::w3);
        tmFloat("tm_w4", &TraceModel::w4);
        tmFloat("tm_defaultCompositeMean", &TraceModel::defaultCompositeMean);
        tmFloat("tm_thresholdScale", &TraceModel::thresholdScale);
        tmFloat("tm_subtleScale", &TraceModel::subtleScale);
        tmFloat("tm_spotCutoff", &TraceModel::spotCutoff);
        tmFloat("tm_gainA", &TraceModel::gainA);
        tmFloat("tm_gainB", &TraceModel::gainB);
        tmFloat("tm_weightBias", &TraceModel::weightBias);
        tmFloat("tm_spotDurScale", &TraceModel::spotDurScale);
        tmFloat("tm_sweepDurScale", &TraceModel::sweepDurScale);
        tmFloat("tm_minGap", &TraceModel::minGap);
        tmCount("tm_posCount", &TraceModel::posCount);
        tmFloat("tm_posMean0", &TraceModel::posMean0);
        tmFloat("tm_posMean1", &TraceModel::posMean1);
        tmFloat("tm_posMean2", &TraceModel::posMean2);
        tmFloat("tm_posMean3", &TraceModel::posMean3);
        tmFloat("tm_posMean4", &TraceModel::posMean4);
        tmCount("tm_negCount", &TraceModel::negCount);
        tmFloat("tm_negMean0", &TraceModel::negMean0);
        tmFloat("tm_negMean1", &TraceModel::negMean1);
        tmFloat("tm_negMean2", &TraceModel::negMean2);
        tmFloat("tm_negMean3", &TraceModel::negMean3);
        tmFloat("tm_negMean4", &TraceModel::negMean4);
        boolField("showLauncherOnStartup", &AppState::showLauncherOnStartup);
        boolField("updateCheckEnabled", &AppState::updateCheckEnabled);
        h["dismissedUpdateVersion"] = [](AppState& app, ReadState&, std::string_view v) { app.dismissedUpdateVersion = v; };
        h["lastUpdateCheck"] = [](AppState& app, ReadState&, std::string_view v) { app.lastUpdateCheck = ParseInt64(v); };
        h["updateAvailableVersion"] = [](AppState& app, ReadState&, std::string_view v) {
            EngageUpdate(app);
            app.updateInfo->version = v;
        };
        h["updateAvailablePageUrl"] = [](AppState& app, ReadState&, std::string_view v) {
            // The page is opened later: only an https address is taken.
            if (v.rfind("https://", 0) != 0) return;
            // Called after the address is accepted, so a refused address alone does not announce
            // an update.
            EngageUpdate(app);
            app.updateInfo->url = v;
        };
        h["updateAvailableDate"] = [](AppState& app, ReadState&, std::string_view v) {
            EngageUpdate(app);
            app.updateInfo->date = v;
        };
        h["updateAvailableNote"] = [](AppState& app, ReadState&, std::string_view v) {
            EngageUpdate(app);
            // The key may repeat: the writer makes one line per note, and they are added in file
            // order.
            app.updateInfo->notes.emplace_back(v);
        };
        h["recentProject"] = [](AppState& app, ReadState&, std::string_view v) {
            // Added in file order, which is the order of the list when it was saved. Entries whose
            // file is gone are removed later, in ApplyPrefsText.
            if (IsValidRecentProjectPath(v)) app.recentProjects.emplace_back(v);
        };
        h["libraryEx"] = [](AppState&, ReadState& state, std::string_view v) {
            // Collected and not applied: whether the folder is already known is looked up after
            // the last line.
            state.libraries.push_back(ParseLibraryRecord(v));
        };
        h[kEscapedLibraryKey] = [](AppState&, ReadState& state, std::string_view v) {
            // Split first: the escaped folder holds no raw byte that could pass for the separators' line.
            LibraryFolderRequest record = ParseLibraryRecord(v);
            record.folder = UnescapeFolderFromPrefs(record.folder);
            state.libraries.push_back(std::move(record));
        };
        h["library"] = [](AppState&, ReadState& state, std::string_view v) {
            // The plain form has no settings: the whole value is the folder, "|" included, taken
            // as enabled and with track group -1.
            state.libraries.push_back(LibraryFolderRequest{std::string(v), 1, -1});
        };
        // Older keys, recognised and ignored.
        for (const char* key : {"maxLayersPerEvent", "deconflictEnabled", "adaptiveLayerCount", "dynamicRangePreserve",
                                "murchCeiling", "narrativeDensity"}) {
            h[key] = [](AppState&, ReadState&, std::string_view) {};
        }
        return h;
    }();
    return handlers;
}

void ApplyLine(AppState& app, ReadState& state, std::string_view line) {
    // The first "=" divides the line, so a value may contain more of them but a key can't. A line
    // without one is ignored.
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) return;
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    // These keys end in a device key, so they can't be listed in the handler table and are
    // recognised by their prefix.
    if (key.rfind("chmap.", 0) == 0) {
        std::vector<int32_t> map;
        size_t start = 0;
        // For "1,0" the pieces start at 0 and 2, and the next start, 4, is past the length 3 and
        // ends the loop. Start may equal the length, after a trailing comma or in an empty value;
        // the piece is then empty and is skipped.
        while (start <= value.size()) {
            size_t comma = value.find(',', start);
            if (comma == std::string_view::npos) comma = value.size();
            const std::string_view piece = value.substr(start, comma - start);
            if (!piece.empty()) map.push_back(ParseInt(piece));
            start = comma + 1;
        }
        // Position 6 is just past "chmap.". An empty list leaves any earlier map for the device
        // alone, and a second line for the same device replaces the first.
        if (!map.empty()) app.channelMaps[std::string(key.substr(6))] = std::move(map);
        return;
    }
    const auto& handlers = LineHandlers();
    const auto found = handlers.find(key);
    // An unknown key is passed over without a message, so a file with settings this code does not
    // know still loads.
    if (found != handlers.end()) found->second(app, state, value);
}

// Monitoring on the output and the channel map of the current device.
void ApplyMonitoring(AppState& app) {
    AudioEngine& engine = GetAudioEngine();
    AudioOutput& out = GetAudioOutput();
    // Binaural takes precedence: the engine works in layout 2, the 12-channel one, and binaural is
    // switched on after that layout is in place. app.monitorLayout is not touched, so the user's
    // own choice is still there when binaural is turned off.
    if (app.monitorBinaural) {
        SetMonitorLayout(engine, 2);
        engine.monitorLayout.store(2);
        engine.binaural.store(true);
    } else {
        engine.binaural.store(false);
        engine.monitorLayout.store(app.monitorLayout);
    }
    // Two channels are assumed when no listed device is selected. Otherwise the device's count is
    // kept between 2 and 12.
    int32_t deviceChannels = 2;
    if (out.selectedIndex >= 0 && out.selectedIndex < static_cast<int32_t>(out.devices.size())) {
        deviceChannels = std::clamp(out.devices[static_cast<size_t>(out.selectedIndex)].outputChannels, 2, 12);
    }
    int32_t channels = deviceChannels;
    // Layouts 1 and 2 ask for 6 and 12 channels whatever the device reports. Layout 0 and binaural
    // take the device's own count.
    if (!app.monitorBinaural && app.monitorLayout == 1) channels = 6;
    if (!app.monitorBinaural && app.monitorLayout == 2) channels = 12;
    out.requestedChannels = channels;
    out.channelRoles = MonitorChannelRoles(app.monitorBinaural ? 2 : app.monitorLayout, app.monitorBinaural);
    // An open stream keeps the channels it was opened with, so it is opened again after the new
    // count and roles are set. Playback is held off meanwhile and then put back as it was.
    if (out.streamOpen) {
        const bool wasPlaying = engine.playing.exchange(false);
        OpenAudioStream(out, out.deviceId, static_cast<uint32_t>(out.engineRate));
        engine.playing.store(wasPlaying);
    }
    // The output may grant fewer channels than asked for. With two or less a surround layout can't
    // be heard as such, so monitoring returns to layout 0 in the engine and in the AppState, from
    // which the next save takes it.
    if (!app.monitorBinaural && app.monitorLayout > 0 && out.streamOpen && out.openedChannels <= 2) {
        app.monitorLayout = 0;
        engine.monitorLayout.store(0);
    }
    const std::string key = MakeOutputDeviceKey(out);
    const auto map = app.channelMaps.find(key);
    std::lock_guard<std::mutex> lock(engine.mutex);
    for (size_t slot = 0; slot < engine.channelMap.size(); ++slot) {
        // Slots past the end of the saved map, or all of them when the device has none, feed their
        // own number. A map of {1, 0} swaps the first two and leaves 2, 3 and so on in place.
        const bool mapped = map != app.channelMaps.end() && slot < map->second.size();
        engine.channelMap[slot] = mapped ? map->second[slot] : static_cast<int32_t>(slot);
    }
}

}  // namespace

// Call this before LoadPrefs: lines handled while a hook is missing are not replayed when it is
// set later.
void SetPrefsDisplayHooks(const PrefsDisplayHooks& hooks) { gHooks = hooks; }

// The keys must match those of LineHandlers, and the decimals given to Fixed decide what survives:
// a handleDuration of 1.234 is written as 1.23. It reads live application, engine and project
// state, so SavePrefs calls it on its own caller's thread and not on the writer's.
std::string BuildPrefsText(const AppState& app) {
    const AudioEngine& engine = GetAudioEngine();
    const Project& project = GetProject();
    const TraceModel& tm = app.traceModel;
    PrefsWriter w;
    w.Fixed("handleDuration", app.handleDuration, 2);
    w.Bool("handleFullSource", app.handleFullSource);
    w.Fixed("fadeInDuration", app.fadeInDuration, 3);
    w.Fixed("fadeOutDuration", app.fadeOutDuration, 3);
    w.Bool("exportAAFMarkers", app.exportAAFMarkers);
    w.Bool("exportAAFVolAuto", app.exportAAFVolAuto);
    w.Bool("exportAAFSourceChannels", app.exportAAFSourceChannels);
    w.Bool("exportFormatAAF", app.exportFormatAAF);
    w.Bool("exportFormatWAV", app.exportFormatWAV);
    w.Bool("exportWavMixdown", app.exportWavMixdown);
    w.Bool("exportWavStems", app.exportWavStems);
    w.Int("exportWavLayout", app.exportWavLayout);
    w.Int("exportWavLUFSIndex", app.exportWavLUFSIndex);
    // Derived from the two newer settings and not from app.exportSpatialMode: 0 without placement,
    // 1 with it, 2 when enhanced. An amount of 0.5 with enhancement on gives 1 + 1 = 2, the same
    // coding ApplyPrefsText converts from.
    w.Int("exportSpatialMode", app.spatialAmount <= 0.0001f ? 0 : 1 + (app.spatialEnhanced ? 1 : 0));
    w.Fixed("spatialAmount", app.spatialAmount, 4);
    w.Bool("spatialEnhanced", app.spatialEnhanced);
    w.Fixed("spatialAmountLast", app.spatialAmountLast, 4);
    w.Int("monitorLayout", app.monitorLayout);
    w.Bool("monitorBinaural", app.monitorBinaural);
    w.Fixed("monitorGain", engine.monitorGain.load(), 4);
    for (const auto& [deviceKey, map] : app.channelMaps) {
        // The reader splits at the first "=", so a key holding one cannot be read back.
        if (deviceKey.find('=') != std::string::npos) continue;
        // The slots are joined with commas, {1, 0} as "1,0". An empty map gives an empty value,
        // which the reader ignores.
        std::string value;
        for (size_t i = 0; i < map.size(); ++i) {
            if (i > 0) value.push_back(',');
            value += std::to_string(map[i]);
        }
        w.Text("chmap." + deviceKey, value);
    }
    w.Bool("exportWavTracks", app.exportWavTracks);
    w.Bool("exportWavClips", app.exportWavClips);
    w.Bool("exportReverbStem", app.exportReverbStem);
    w.Int("varCount", app.varCount);
    w.Int("varChannels", app.varChannels);
    w.Int("varSampleRate", app.varSampleRate);
    w.Int("varBitDepth", app.varBitDepth);
    w.Bool("varReverb", app.varReverb);
    w.Bool("varShowAdvanced", app.varShowAdvanced);
    w.Int("varNameStyle", app.varNameStyle);
    w.Bool("varNormalize", app.varNormalize);
    w.Int("projectSampleRate", app.projectSampleRate);
    w.Fixed("maxEventDuration", project.maxEventDuration, 1);
    w.Bool("protectSilence", app.protectSilence);
    w.Bool("destructiveEQ", app.destructiveEQ);
    w.Bool("chainsImportAsGroup", app.chainsImportAsGroup);
    w.Int("channelOrderFallback", app.channelOrderFallback);
    w.Bool("showSpectralHeatmap", app.showSpectralHeatmap);
    w.Int("scaleType", project.scaleType);
    w.Int("scaleRoot", project.scaleRoot);
    w.Int("pitchShiftProb", project.pitchShiftProb);
    w.Int("freqShiftIntensity", project.freqShiftIntensity);
    w.Int("reverseProb", project.reverseProb);
    w.Int("fontSizePreset", app.fontSizePreset);
    w.Bool("fontSizeAuto", app.fontSizeAuto);
    w.Bool("boldFonts", app.boldFonts);
    w.Int("theme", gHooks.colorTheme ? gHooks.colorTheme() : 0);
    w.Bool("colorByWeight", app.colorByWeight);
    w.Bool("showAdvancedInspector", app.showAdvancedInspector);
    w.Int("lastIntensityMode", app.lastIntensityMode);
    w.Bool("autoSaveEnabled", app.autoSaveEnabled);
    w.Bool("audioFocusLatched", app.audioFocusLatched);
    // No decimals: the interval is rounded to a whole number.
    w.Fixed("autoSaveInterval", app.autoSaveInterval, 0);
    w.Int("maxBackups", app.maxBackups);
    // The defaults go in first and the hook, when set, writes over the array.
    uint32_t colors[3] = {kDefaultWeightColors[0], kDefaultWeightColors[1], kDefaultWeightColors[2]};
    if (gHooks.getWeightColors) gHooks.getWeightColors(colors);
    w.Color("weightColorLow", colors[0]);
    w.Color("weightColorMid", colors[1]);
    w.Color("weightColorHigh", colors[2]);
    const ReverbSettings& reverb = engine.reverb;
    w.Bool("reverbEnabled", reverb.enabled);
    w.Fixed("reverbSize", reverb.size, 3);
    w.Fixed("reverbDecay", reverb.decay, 3);
    w.Fixed("reverbDamping", reverb.damping, 3);
    // One decimal more than its neighbours, since the reader's range for it is only 0 to 0.2.
    w.Fixed("reverbPreDelay", reverb.preDelay, 4);
    w.Fixed("reverbDiffusion", reverb.diffusion, 3);
    w.Fixed("reverbModulation", reverb.modulation, 3);
    w.Fixed("reverbMacro", reverb.macro, 3);
    w.Fixed("reverbSend0", reverb.sends[0], 3);
    w.Fixed("reverbSend1", reverb.sends[1], 3);
    w.Fixed("reverbSend2", reverb.sends[2], 3);
    w.Bool("tm_valid", tm.valid != 0);
    if (tm.valid) {
        w.Int("tm_totalSpots", tm.totalSpots);
        w.Fixed("tm_w0", tm.w0, 6);
        w.Fixed("tm_w1", tm.w1, 6);
        w.Fixed("tm_w2", tm.w2, 6);
        w.Fixed("tm_w3", tm.w3, 6);
        w.Fixed("tm_w4", tm.w4, 6);
        w.Fixed("tm_defaultCompositeMean", tm.defaultCompositeMean, 6);
        w.Fixed("tm_thresholdScale", tm.thresholdScale, 6);
        w.Fixed("tm_subtleScale", tm.subtleScale, 6);
        w.Fixed("tm_spotCutoff", tm.spotCutoff, 6);
        w.Fixed("tm_gainA", tm.gainA, 6);
        w.Fixed("tm_gainB", tm.gainB, 6);
        w.Fixed("tm_weightBias", tm.weightBias, 6);
        w.Fixed("tm_spotDurScale", tm.spotDurScale, 6);
        w.Fixed("tm_sweepDurScale", tm.sweepDurScale, 6);
        w.Fixed("tm_minGap", tm.minGap, 6);
        w.Int("tm_posCount", tm.posCount);
        w.Fixed("tm_posMean0", tm.posMean0, 6);
        w.Fixed("tm_posMean1", tm.posMean1, 6);
        w.Fixed("tm_posMean2", tm.posMean2, 6);
        w.Fixed("tm_posMean3", tm.posMean3, 6);
        w.Fixed("tm_posMean4", tm.posMean4, 6);
        w.Int("tm_negCount", tm.negCount);
        w.Fixed("tm_negMean0", tm.negMean0, 6);
        w.Fixed("tm_negMean1", tm.negMean1, 6);
        w.Fixed("tm_negMean2", tm.negMean2, 6);
        w.Fixed("tm_negMean3", tm.negMean3, 6);
        w.Fixed("tm_negMean4", tm.negMean4, 6);
    }
    w.Bool("showLauncherOnStartup", app.showLauncherOnStartup);
    w.Bool("updateCheckEnabled", app.updateCheckEnabled);
    // Empty texts here and in the update record get no line. The reader then leaves the field as
    // it is and does not set it to empty.
    if (!app.dismissedUpdateVersion.empty()) w.Text("dismissedUpdateVersion", app.dismissedUpdateVersion);
    w.Int("lastUpdateCheck", app.lastUpdateCheck);
    if (app.updateAvailable.load() && app.updateInfo && HasByteBelow32(app.updateInfo->version, false)) {
        // The version names the update: without it the page, date and notes would read back as an update
        // of no version, so the record is left out whole.
        std::printf("[SavePrefs] Skipping updateAvailableVersion and the rest of its update: the value holds "
                    "control characters\n");
    } else if (app.updateAvailable.load() && app.updateInfo) {
        const UpdateInfo& info = *app.updateInfo;
        w.Text("updateAvailableVersion", info.version);
        if (!info.url.empty()) w.Text("updateAvailablePageUrl", info.url);
        if (!info.date.empty()) w.Text("updateAvailableDate", info.date);
        // A note with control characters is left out by itself; the other notes are still written.
        for (const std::string& note : info.notes) w.Text("updateAvailableNote", note);
    }
    for (size_t i = 0; i < app.recentProjects.size(); ++i) {
        const std::string& entry = app.recentProjects[i];
        // An entry without any slash or backslash is no full path and is dropped silently, while
        // one that fails the validity test below is logged.
        if (entry.empty() || entry.find_first_of("/\\") == std::string::npos) continue;
        if (!IsValidRecentProjectPath(entry)) {
            std::printf("[SavePrefs] Skipping corrupted recent project entry %d\n", static_cast<int>(i));
            continue;
        }
        w.Text("recentProject", entry, true);
    }
    for (const LibraryIndex& library : GetLibraryManager().libraries) {
        // For an enabled library with track group -1 this is "|1|-1", the two last fields
        // ParseLibraryRecord cuts off again.
        const std::string settings =
            "|" + std::to_string(library.enabled ? 1 : 0) + "|" + std::to_string(library.trackGroup);
        if (HasByteBelow32(library.folder, true)) {
            // The folder is escaped before the settings are joined on. After escaping it holds no
            // byte below 32, so Text accepts it with tabs not allowed.
            w.Text(kEscapedLibraryKey, EscapeFolderForPrefs(library.folder) + settings);
        } else {
            // A backslash in the folder stays single under this key: the "libraryEx" handler does
            // not unescape.
            w.Text("libraryEx", library.folder + settings, true);
        }
    }
    std::fflush(stdout);
    // The text is a member of a local object, which return would copy; the move avoids copying the
    // whole file.
    return std::move(w.text);
}

// Applies each line as it is met, so for a single-valued key the last line wins and a missing key
// leaves the current value. Returns true when recent projects were removed, which tells LoadPrefs
// that the file no longer matches.
bool ApplyPrefsText(AppState& app, std::string_view text) {
    ReadState state;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a line break is read like the others.
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // Files with Windows line ends would otherwise carry a carriage return at the end of every
        // value.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        ApplyLine(app, state, line);
        start = end + 1;
    }

    AudioEngine& engine = GetAudioEngine();
    // Files from before "spatialEnhanced" carried the placement as one mode.
    if (!state.hadSpatialEnhanced) {
        // Old mode 2 meant enhanced, and modes 1 and 2 both meant placement was on. A file with
        // mode 1 and an amount of 0 therefore gives enhanced off and the amount 0.9, since an
        // amount of 0 would silence the placement it asked for.
        app.spatialEnhanced = app.exportSpatialMode == 2;
        engine.spatialEnhanced.store(app.spatialEnhanced);
        if (app.exportSpatialMode >= 1 && app.spatialAmount <= 0.0001f) {
            app.spatialAmount = 0.9f;
            engine.spatialAmount.store(app.spatialAmount);
        }
        if (app.spatialAmount > 0.0001f) app.spatialAmountLast = RememberedSpatialAmount(app.spatialAmount);
    }

    // Needs the layout, the binaural flag and the channel maps, so it comes after the loop.
    ApplyMonitoring(app);

    // Comes after the fontSizePreset and boldFonts lines have been applied, so that the automatic
    // size is the one that stays.
    if (app.fontSizeAuto && gHooks.setTextSizePreset) gHooks.setTextSizePreset(app, app.autoFontPreset);

    const size_t before = app.recentProjects.size();
    std::erase_if(app.recentProjects, [](const std::string& path) {
        std::error_code ignored;
        // With an error code the test does not throw. A path that can't be examined counts as
        // missing too, so an entry whose folder can't be read is also removed.
        return !std::filesystem::exists(path, ignored);
    });
    const bool prunedRecent = app.recentProjects.size() != before;

    // These always start off, whatever the file says.
    app.destructiveEQ = false;
    app.showSpectralHeatmap = false;
    app.showSpectralDetail = false;
    engine.deconflictionOffRequested.store(false);

    LibraryManager& libraries = GetLibraryManager();
    for (const LibraryFolderRequest& record : state.libraries) {
        // A folder already in the manager gets its two settings at once, without being queued
        // again. Others are queued together with their settings.
        if (LibraryIndex* library = FindLibraryByFolder(libraries, record.folder)) {
            library->enabled = record.enabled;
            library->trackGroup = record.trackGroup;
        } else {
            QueueLibraryFolder(libraries, record);
        }
    }
    return prunedRecent;
}

void LoadPrefs() {
    const std::string path = PrefsPath();
    if (path.empty()) return;
    // A save of the preferences killed part-way (in this run's predecessors) left its temporary here.
    SweepAbandonedTempFiles(path, "[Prefs]");
    // A missing file is the normal first start, not an error: the settings keep their present
    // values.
    if (!FileIsReadable(path)) return;
    // Binary mode leaves the bytes as they were written; the carriage returns are dealt with line
    // by line in ApplyPrefsText.
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    std::ostringstream content;
    content << in.rdbuf();
    // Written back just when recent projects were removed, so an ordinary start leaves the file
    // alone. With the writer already running this save is handed to it.
    if (ApplyPrefsText(GetAppState(), content.str())) SavePrefs();
}

namespace {

// Writes the file in place; the error text of a failure (logged) in `error`.
bool WritePrefsFile(const std::string& path, const std::string& text, std::string& error) {
    // Tells how far the write got, so that a failure to open the temporary can be traced to the
    // folder.
    AtomicWriteStage stage = AtomicWriteStage::None;
    if (WriteFileAtomic(path, text, &error, &stage)) return true;
    // A folder that could not be made (a read-only home) is the cause, not the missing folder it left.
    if (stage == AtomicWriteStage::Open) {
        if (const int folder = FolderFailureOf(path); folder != 0) error = SystemErrorText(folder);
    }
    // Logs but shows nothing on screen, because it also runs on the writer thread. The caller
    // decides how the user hears of it.
    std::printf("[SavePrefs] Could not write %s: %s\n", PrintablePath(path).c_str(), error.c_str());
    std::fflush(stdout);
    return false;
}

// Touches the AppState and so belongs on the user-interface thread. SavePrefs calls it for a write
// in place; a failure of the writer thread reaches it through ReportPrefsWriteFailure.
void ShowPrefsWriteFailure(const std::string& error) {
    GetAppState().ShowToast("Couldn't save the settings: " + PrintablePath(error), 6.0f, ToastKind::Error);
}

// The thread that writes the preferences for the user-interface thread. It holds at most one text: a
// save asked for while another is written replaces the one still waiting, so the file ends with the
// settings of the last save. Sequence numbers let a flush wait for exactly what was handed over before it.
struct PrefsWriteThread {
    // Guards the fields below, which the saving, flushing and writing threads share. The lock is
    // released during the disk write, so a save does not wait for the disk.
    std::mutex mutex;
    std::condition_variable wake;     // a text waits, or the thread is to end
    std::condition_variable written;  // a text was written (or failed)
    // A pointer and not a member object, so that a forked child can let go of it: destroying a
    // std::thread that is still joinable ends the process.
    std::thread* thread = nullptr;
    // Decides where a save goes: to the thread when true, straight to the file when false.
    bool running = false;
    bool stopping = false;
    std::string path;
    std::string text;
    bool waiting = false;      // `text` waits to be written
    uint64_t handed = 0;       // texts handed over
    uint64_t finished = 0;     // of them, written or failed (a replaced one counts with its replacement)
    bool lastWritten = true;   // the last finished write put its file in place
    std::string writtenPath;   // the file and text of the last write that put its file in place: the same
    std::string writtenText;   // text again is not written (a quit then waits for no disk)
    std::string failure;       // the reason of a failed write not yet reported on the user-interface thread
};

PrefsWriteThread& ThePrefsWriter() {
    // Created on first use and never deleted, so the record is still valid for a thread or fork
    // handler that uses it while static objects are being destroyed at exit.
    static PrefsWriteThread* writer = new PrefsWriteThread;
    return *writer;
}

void RunPrefsWriter() {
    PrefsWriteThread& writer = ThePrefsWriter();
    std::unique_lock<std::mutex> lock(writer.mutex);
    for (;;) {
        writer.wake.wait(lock, [&writer] { return writer.waiting || writer.stopping; });
        // A waiting text is looked at before the stop flag, so one handed over just before the
        // stop still gets written.
        if (!writer.waiting) return;  // stopping with nothing left to write
        const std::string path = std::move(writer.path);
        const std::string text = std::move(writer.text);
        // Read under the same lock as the text it belongs to. If texts 5 and 6 were handed over
        // while 4 was being written, 6 has replaced 5; finishing it sets the count to 6 and also
        // releases a flush waiting for 5.
        const uint64_t sequence = writer.handed;
        writer.waiting = false;
        lock.unlock();
        // Only this thread writes the last written text. A file removed or changed since is written again.
        std::error_code sizeError;
        // The disk is asked only when path and text are both the same. file_size sets the error
        // code, so that is tested last; a missing file sets it and leads to a new write.
        const bool unchanged = path == writer.writtenPath && text == writer.writtenText &&
                               std::filesystem::file_size(path, sizeError) == text.size() && !sizeError;
        std::string error;
        const bool ok = unchanged || WritePrefsFile(path, text, error);
        lock.lock();
        // Counted even when the write failed, otherwise FlushPrefsWrites would wait for ever.
        writer.finished = sequence;
        writer.lastWritten = ok;
        if (ok) {
            writer.writtenPath = path;
            writer.writtenText = text;
        } else {
            // Forgotten after a failure, so that saving the same settings again makes a new
            // attempt.
            writer.writtenPath.clear();
            writer.writtenText.clear();
            // Must not be empty: ReportPrefsWriteFailure takes an empty text to mean there is
            // nothing to report.
            writer.failure = error.empty() ? std::string("unknown error") : error;
        }
        writer.written.notify_all();
    }
}

// A child forked while the writer runs has no writer thread: its saves write in place. The mutex is held
// across the fork, so the child's copy is not left locked by the thread that did not come along.
void PrefsWriterBeforeFork() { ThePrefsWriter().mutex.lock(); }
// Releases the lock taken before the fork. Parent and child each have a copy of the locked mutex
// and each unlock their own.
void PrefsWriterAfterForkInParent() { ThePrefsWriter().mutex.unlock(); }
void PrefsWriterAfterForkInChild() {
    PrefsWriteThread& writer = ThePrefsWriter();
    writer.thread = nullptr;  // the parent's thread: neither joined nor freed here
    writer.running = false;
    writer.stopping = false;
    writer.waiting = false;
    // A text that was waiting is the parent's to write. Setting the counts equal leaves nothing
    // outstanding in the child, including when it starts a writer of its own.
    writer.finished = writer.handed;
    writer.mutex.unlock();
}

}  // namespace

void StartPrefsWriter() {
    // The static makes the registration happen once, however often the writer is stopped and
    // started. Registered twice, the handler before a fork would lock the mutex a second time and
    // hang.
    static const bool forkHandlers =
        pthread_atfork(PrefsWriterBeforeFork, PrefsWriterAfterForkInParent, PrefsWriterAfterForkInChild) == 0;
    (void)forkHandlers;
    PrefsWriteThread& writer = ThePrefsWriter();
    std::lock_guard<std::mutex> lock(writer.mutex);
    if (writer.running) return;
    writer.stopping = false;
    try {
        // Created with the mutex held: the new thread waits at its first lock until this function
        // has set the running flag and left.
        writer.thread = new std::thread(RunPrefsWriter);
        writer.running = true;
    } catch (const std::system_error& e) {
        // Without a thread of its own, every save writes the file at once, as before the writer.
        std::printf("[SavePrefs] No writer thread (%s); settings are written as they are saved\n", e.what());
        std::fflush(stdout);
    }
}

bool FlushPrefsWrites() {
    PrefsWriteThread& writer = ThePrefsWriter();
    std::unique_lock<std::mutex> lock(writer.mutex);
    if (!writer.running) return true;  // every save was written in place
    // Taken at the time of the call, so saves made during the wait do not prolong it.
    const uint64_t target = writer.handed;
    writer.written.wait(lock, [&writer, target] { return writer.finished >= target; });
    // The result of the latest finished write, which may be of a newer text than the one waited
    // for. As a replaced text was out of date anyway, this is the state of the file that matters.
    return writer.lastWritten;
}

void StopPrefsWriter() {
    PrefsWriteThread& writer = ThePrefsWriter();
    {
        std::lock_guard<std::mutex> lock(writer.mutex);
        if (!writer.running) return;
        // A text still waiting is written before the thread ends.
        writer.stopping = true;
        writer.wake.notify_all();
    }
    // Joined without the lock, because the thread needs the mutex to finish its write and see the
    // stop flag; holding it here would deadlock.
    writer.thread->join();
    std::lock_guard<std::mutex> lock(writer.mutex);
    delete writer.thread;
    writer.thread = nullptr;
    writer.running = false;
    // A writer started later then writes its first text whatever the file holds. The failure text
    // is not cleared, so a last failed write can still be reported after the stop.
    writer.writtenPath.clear();
    writer.writtenText.clear();
    writer.stopping = false;
}

void ReportPrefsWriteFailure() {
    PrefsWriteThread& writer = ThePrefsWriter();
    std::string failure;
    {
        std::lock_guard<std::mutex> lock(writer.mutex);
        // Taken out under the lock and shown after it is released. Each failure is reported once,
        // and of several since the last call just the latest remains.
        failure = std::move(writer.failure);
        // A moved-from string has no specified content, so it is emptied explicitly.
        writer.failure.clear();
    }
    if (!failure.empty()) ShowPrefsWriteFailure(failure);
}

// True means the settings were written or, with the writer running, handed over; the result of
// that write comes from FlushPrefsWrites or ReportPrefsWriteFailure. False means there is no path
// or the write in place failed.
bool SavePrefs() {
    const std::string path = PrefsPath();
    if (path.empty()) return false;
    std::string text = BuildPrefsText(GetAppState());
    PrefsWriteThread& writer = ThePrefsWriter();
    {
        std::lock_guard<std::mutex> lock(writer.mutex);
        if (writer.running) {
            // Replaces a text still waiting. The count goes up all the same, so a flush for the
            // replaced text is answered by this one.
            writer.path = path;
            writer.text = std::move(text);
            writer.waiting = true;
            ++writer.handed;
            writer.wake.notify_one();
            return true;
        }
    }
    // Reached with the lock released and no writer running, so the disk write happens on the
    // calling thread and its failure can be shown at once.
    std::string error;
    if (!WritePrefsFile(path, text, error)) {
        ShowPrefsWriteFailure(error);
        return false;
    }
    return true;
}
