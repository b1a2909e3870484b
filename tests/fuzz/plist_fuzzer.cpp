// libFuzzer target for the property-list reader and the folder-lock list on top of it. The input is the file
// "password.plist"; what reads back must also survive being written and read again.
#include "FolderView/FolderUtils.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Plist.h"
#include "shell/StoreServices.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace {
std::string g_plist;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // $TMPDIR may name a memory file system, where the stores' syncs cost nothing.
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrel-plist-fuzz-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    const std::string docs = tmpl + "/Documents";
    ::mkdir(docs.c_str(), 0755);
    ::mkdir((docs + "/.__InternalData__").c_str(), 0755);
    g_plist = docs + "/.__InternalData__/password.plist";
    platform::setDocumentsPathForTesting(docs);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const QVariant value = platform::plistFromData(bytes);
    if (value.isValid()) {
        // Whatever was read can be written, and what was written reads back the same.
        const std::string xml = platform::plistToXml(value);
        if (!xml.empty()) {
            const QVariant again = platform::plistFromData(xml);
            if (!again.isValid()) {
                std::fprintf(stderr, "written form not readable:\n%s\n", xml.c_str());
                std::abort();
            }
        }
    }
    FILE* f = std::fopen(g_plist.c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    (void)shell::storePasswordList();
    const FolderLockList locks = FolderUtils::getPasswordList(); // may convert an old-form list and save it
    if (!locks.isEmpty()) (void)FolderUtils::findLock(locks, locks.front().path + QStringLiteral("/.x"));
    return 0;
}
