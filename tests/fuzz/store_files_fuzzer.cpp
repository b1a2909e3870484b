// libFuzzer target for the start-up load of the stores: "settings.dat", "fileInfo.dat" and the journal of a
// single-record write, all from the input, then one record written back and everything loaded again.
// Input: byte 0 picks the journal's form, bytes 1-2 the length of settings.dat; then settings.dat, then (with a
// journal) a 2-byte length and the journal part, then fileInfo.dat.
#include "platform/foundation/Paths.h"
#include "shell/FileInfo.h"
#include "shell/SettingValue.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string g_internal;

void put(const std::string& name, const uint8_t* data, size_t size) {
    const std::string path = g_internal + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
}

size_t take16(const uint8_t*& data, size_t& size) {
    if (size < 2) return 0;
    const size_t n = data[0] | data[1] << 8;
    data += 2;
    size -= 2;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // $TMPDIR may name a memory file system, where the stores' syncs cost nothing.
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrel-store-fuzz-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    const std::string docs = tmpl + "/Documents";
    g_internal = docs + "/.__InternalData__";
    ::mkdir(docs.c_str(), 0755);
    ::mkdir(g_internal.c_str(), 0755);
    platform::setDocumentsPathForTesting(docs);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t mode = data[0] % 3; // 0 no journal, 1 journal bytes as given, 2 a journal made from the input
    ++data;
    --size;
    size_t n = std::min(take16(data, size), size);
    put("settings.dat", data, n);
    data += n;
    size -= n;
    ::unlink((g_internal + "/fileInfo.dat.journal").c_str());
    if (mode != 0) {
        n = std::min(take16(data, size), size);
        if (mode == 1) {
            put("fileInfo.dat.journal", data, n);
        } else if (n >= 2) {
            uint8_t record[kFileInfoSize] = {};
            std::memcpy(record, data + 2, std::min(n - 2, kFileInfoSize));
            shell::writeFileInfoJournal(data[0], record, 1, data[1]);
        }
        data += n;
        size -= n;
    }
    put("fileInfo.dat", data, size);

    ReadInformation();
    if (FileInfo* info = CreateFileInfoWithLock("fuzz.mkv", 0)) {
        info->playPosition += 1;
        WriteSingleFileInfo(info);
        ReleaseFileInfoWithUnlock();
    }
    if (GetFileInfoCount() > 0) {
        FileInfo* first = CreateFileInfoWithLock(FileInfoText(GetFileInfoAt(0)->filename).c_str(), 0);
        if (first) {
            first->audioDelay += 1;
            WriteSingleFileInfo(first);
            ReleaseFileInfoWithUnlock();
        }
    }
    ReadInformation();
    return 0;
}
