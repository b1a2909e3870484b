// libFuzzer target for the FTP listing parser: listings come from any server. The input is a whole listing reply;
// every line goes through the parser and the entries are built as a listing would.
#include "netfile/ftpparse.h"
#include "netfile/ksn_backends.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    ftpparse_entry e;
    ftpparse(&e, text.data(), static_cast<int32_t>(text.size()));
    if (e.name && e.namelen > 0) {
        // The name must lie inside the line.
        const char* end = e.name + e.namelen;
        if (e.name < text.data() || end > text.data() + text.size()) __builtin_trap();
    }
    int32_t n = 0;
    ksn_file_item* items = ksn_parse_ftp_list(text, "ftp://u:p@h:21/dir/", size % 2 ? 5 : 0, &n);
    ksn_free_file_item(items);
    items = ksn_parse_propfind(text, "http://h/dav/", &n);
    ksn_free_file_item(items);
    return 0;
}
