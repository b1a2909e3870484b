// libFuzzer target for SMB listings: one entry as libsmbclient hands it over (a share of the share list, or a folder
// entry with its attributes, size and times), turned into a listing entry. Input: a byte choosing share or folder
// entry, the DOS attributes (2 bytes), the size and the modification time (8 bytes each, little end first), then the
// name. The entry keeps its name, stays on the listing's server, and its URL's path is the folder's path with the
// name as one component.
#include "netfile/ksn_backends.h"

#include <libsmbclient.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 19) return 0;
    const bool isShare = data[0] & 1;
    uint16_t attrs = 0;
    uint64_t fileSize = 0;
    int64_t mtime = 0;
    std::memcpy(&attrs, data + 1, 2);
    std::memcpy(&fileSize, data + 3, 8);
    std::memcpy(&mtime, data + 11, 8);
    // A name holds at most 255 UTF-16 units, 765 bytes in UTF-8, so an entry's URL stays within the layer's 4,095.
    const std::string nameBytes(reinterpret_cast<const char*>(data + 19), std::min<size_t>(size - 19, 765));
    const char* name = nameBytes.c_str(); // as the library gives it: zero-terminated

    const ksn_url_components folder = url2Component(isShare ? "smb://u:p@nas:4445/" : "smb://u:p@nas:4445/films/2019/");
    const std::string path = isShare ? "/" : "/films/2019/";
    libsmb_file_info info{};
    info.name = const_cast<char*>(name);
    info.attrs = attrs;
    info.size = fileSize;
    info.mtime_ts.tv_sec = mtime;
    info.btime_ts.tv_sec = mtime / 2;
    info.atime_ts.tv_sec = mtime / 3;

    ksn_file_item item;
    const bool listed = set_file_item(&item, isShare ? nullptr : &info, isShare ? name : nullptr, folder, path);
    const bool dots = !std::strcmp(name, ".") || !std::strcmp(name, "..");
    if (listed != (isShare || !dots)) __builtin_trap();
    if (!listed) return 0;
    if (item.name != name) __builtin_trap();
    if (item.type != 1 && item.type != 2) __builtin_trap();
    if (isShare && item.type != 2) __builtin_trap();
    if (item.type == 2 && item.size != 0) __builtin_trap();
    if (item.size < 0) __builtin_trap();
    if (!isShare && (item.mtime != mtime || item.wtime != mtime)) __builtin_trap();

    const ksn_url_components u = url2Component(item.url.c_str());
    if (u.scheme != "smb" || u.host != "nas" || u.port != 4445 || u.user != "u" || !u.query.empty()) __builtin_trap();
    if (u.path.compare(0, path.size(), path) != 0) __builtin_trap();
    const std::string last = u.path.substr(path.size());
    if (last.find('/') != std::string::npos || ksn_percent_decode(last) != name) __builtin_trap();
    return 0;
}
