// The library index reader on the input written as an index file, and the writer on what it read.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzState.h"
#include "fuzz/FuzzSupport.h"
#include "library/LibraryIndexFile.h"
#include "library/LibraryRecords.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = WriteFuzzInput("Fuzz.qvlib", data, size);
    {
        LibraryIndex library;
        if (ReadLibraryIndex(path, library)) {
            std::string text;
            BuildLibraryIndexText(library, text);
        }
    }
    ForgetFileIdentities();
    return 0;
}
