#pragma once
// A private home folder for the preset tests: HOME and XDG_CONFIG_HOME point into a temporary folder for
// the life of the object (so the documents folder is <home>/Documents/Quorvane), and the recipe and chain
// lists are emptied on both ends. Also the strict JSON check every written file must pass.

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "model/AppFolders.h"
#include "presets/PresetRecords.h"
#include "tests/support/TempDir.h"

class PresetHome {
public:
    PresetHome() {
        Save("HOME", home_);
        Save("XDG_CONFIG_HOME", config_);
        setenv("HOME", dir_.path().c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir_ / ".config").c_str(), 1);
        RecipeList().clear();
        ChainList().clear();
    }
    ~PresetHome() {
        Restore("HOME", home_);
        Restore("XDG_CONFIG_HOME", config_);
        RecipeList().clear();
        ChainList().clear();
    }
    PresetHome(const PresetHome&) = delete;
    PresetHome& operator=(const PresetHome&) = delete;

    const TempDir& dir() const { return dir_; }
    std::string Docs() const { return GetDocumentsDir(); }
    std::string Recipes() const { return Docs() + "/Recipes"; }
    std::string Chains() const { return Docs() + "/Chains"; }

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
