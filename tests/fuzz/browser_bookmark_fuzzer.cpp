// libFuzzer target for the bookmark file reader: the file sits in the shared Documents folder.
#include "WIFIView/Bookmark.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    if (auto items = unarchiveBookmarks(bytes)) {
        // What was read writes back and reads again the same.
        const auto again = unarchiveBookmarks(archiveBookmarks(*items));
        if (!again || again->size() != items->size()) __builtin_trap();
        for (size_t i = 0; i < items->size(); ++i)
            if ((*again)[i].name() != (*items)[i].name() || (*again)[i].url() != (*items)[i].url()) __builtin_trap();
    }
    return 0;
}
