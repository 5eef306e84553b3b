// The recipe and chain readers, each on the input written as its file, and the recipe writer on the recipe
// it read.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzState.h"
#include "fuzz/FuzzSupport.h"
#include "presets/ChainFile.h"
#include "presets/RecipeFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        const EventPreset recipe = LoadRecipe(WriteFuzzInput("Fuzz.qvrecipe", data, size));
        const std::string recipeText = RecipeFileText(recipe);
        const ChainPreset chain = LoadChain(WriteFuzzInput("Fuzz.qvchain", data, size));
        (void)recipeText;
        (void)chain;
    }
    ForgetFileIdentities();
    return 0;
}
