// The FTP explorer's listing reader: a server's LIST reply split into lines, each read by the line parser into an
// entry, and the entries put into a browsing handle as the screens get them.
#include "ResourceExplorer/FTPCtrl.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<FtpListEntry> entries = ftp_parse_listing(text);
    for (const FtpListEntry& e : entries) {
        // A name is part of one line: never empty, never holding a line feed.
        if (e.name.empty() || e.name.find('\n') != std::string::npos) __builtin_trap();
        if (e.type != EX_ITEM_FILE && e.type != EX_ITEM_FOLDER) __builtin_trap();
    }
    return 0;
}
