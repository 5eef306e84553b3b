#pragma once
// A private home folder for the preset tests: HOME, XDG_CONFIG_HOME and XDG_DATA_HOME (so the trash is
// <home>/.local/share/Trash) point into a temporary folder for the life of the object (so the documents folder is <home>/Documents/Quorvane), and the recipe and chain
// lists are emptied on both ends. Also the strict JSON check every written file must pass.

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/AppFolders.h"
#include "presets/PresetRecords.h"
#include "tests/support/TempDir.h"

class PresetHome {
public:
    PresetHome() {
        Save("HOME", home_);
        Save("XDG_CONFIG_HOME", config_);
        Save("XDG_DATA_HOME", data_);
        setenv("HOME", dir_.path().c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir_ / ".config").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir_ / ".local/share").c_str(), 1);
        RecipeList().clear();
        ChainList().clear();
    }
    ~PresetHome() {
        Restore("HOME", home_);
        Restore("XDG_CONFIG_HOME", config_);
        Restore("XDG_DATA_HOME", data_);
        RecipeList().clear();
        ChainList().clear();
    }
    PresetHome(const PresetHome&) = delete;
    PresetHome& operator=(const PresetHome&) = delete;

    const TempDir& dir() const { return dir_; }
    std::string Docs() const { return GetDocumentsDir(); }
    std::string Recipes() const { return Docs() + "/Recipes"; }
    std::string Chains() const { return Docs() + "/Chains"; }
    std::string Trash() const { return dir_ / ".local/share/Trash"; }

private:
    static void Save(const char* name, std::optional<std::string>& slot) {
        const char* value = getenv(name);
        if (value != nullptr) slot = value;
    }
    static void Restore(const char* name, const std::optional<std::string>& slot) {
        if (slot) {
            setenv(name, slot->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }

    TempDir dir_;
    std::optional<std::string> home_;
    std::optional<std::string> config_;
    std::optional<std::string> data_;
};

// The text is one standard JSON document (RapidJSON's strict parser, no trailing content).
inline ::testing::AssertionResult IsStrictJson(const std::string& text) {
    rapidjson::Document document;
    document.Parse<rapidjson::kParseValidateEncodingFlag>(text.c_str(), text.size());
    if (document.HasParseError()) {
        return ::testing::AssertionFailure() << rapidjson::GetParseError_En(document.GetParseError()) << " at offset "
                                             << document.GetErrorOffset();
    }
    if (!document.IsObject()) return ::testing::AssertionFailure() << "not an object";
    return ::testing::AssertionSuccess();
}

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A whole preset file's text spoilt the ways a copy that stopped or a stray write spoils it, each with
// what its reader must make of it: "incomplete" (cut short), "damaged" (more after the object), "stray"
// (bytes that are no JSON inside it) or nothing (read as whole). The cuts fall just after the first occurrence of each anchor text.
struct DamagedPresetText {
    std::string name;
    std::string text;
    const char* damage;
};

inline std::vector<DamagedPresetText> DamagedPresetTexts(const std::string& whole, const std::string& inString,
                                                         const std::string& afterMember,
                                                         const std::string& inArray) {
    const auto cutAfter = [&whole](const std::string& anchor) {
        const size_t at = whole.find(anchor);
        EXPECT_NE(at, std::string::npos) << anchor;
        return whole.substr(0, at == std::string::npos ? 0 : at + anchor.size());
    };
    return {
        {"cut inside a string", cutAfter(inString), "incomplete"},
        {"cut between members", cutAfter(afterMember), "incomplete"},
        {"cut inside an array", cutAfter(inArray), "incomplete"},
        {"cut at half its length", whole.substr(0, whole.size() / 2), "incomplete"},
        {"cut before the closing brace", whole.substr(0, whole.size() - 1), "incomplete"},
        {"a second closing brace", whole + "\n}", "damaged"},
        {"another object after it", whole + " {\"name\": \"x\"}", "damaged"},
        // Bytes that are no JSON written over the middle, a closing brace among them: not cut short, damaged.
        {"stray bytes with a brace between members",
         cutAfter(afterMember) + "\x01@@\xfe}\x02" + whole.substr(cutAfter(afterMember).size()), "stray"},
        {"white space after it", whole + " \r\n\t\n", nullptr},
    };
}

// The reason a reader gives for a damaged text of `what` ("recipe", "chain") at `path`.
inline std::string PresetRefusal(const std::string& path, const char* damage, const char* what) {
    if (std::string(damage) == "incomplete") return path + " is incomplete: it ends before the " + what + " does";
    if (std::string(damage) == "stray") return path + " is damaged: part of it is not " + what + " text";
    return path + " is damaged: something follows the end of the " + what;
}
