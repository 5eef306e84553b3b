// The preferences reader on the input as the file's text, and the writer on what it read.

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/AppState.h"
#include "fuzz/FuzzSupport.h"
#include "library/LibraryManager.h"
#include "model/Prefs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzFolder();  // the private home: recent projects are looked up, nothing of the user's is read
    {
        AppState app;
        ApplyPrefsText(app, FuzzText(data, size));
        const std::string written = BuildPrefsText(app);
        (void)written;
    }
    // The library folders the file named wait in the process-wide add-folder queue.
    LibraryManager& libraries = GetLibraryManager();
    libraries.libraries.clear();
    libraries.pendingFolders.clear();
    return 0;
}
