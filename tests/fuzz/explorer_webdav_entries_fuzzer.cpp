// The WebDAV explorer's entries: a PROPFIND reply, as a server sends it, read by the request and turned by the
// explorer into the entries of a browsing handle (the listed folder itself left out, names from the hrefs, file or
// folder from the length and type). The first byte picks the listed folder and the reply's status; the rest is the
// reply's body, served by a server of this program on loopback to the real explorer. Every reply ends the listing
// with exactly one report, the list or the failure, and leaves the explorer idle.
#include "LoopbackHttp.h"
#include "ResourceExplorer/KSExplorer.h"
#include "ResourceExplorer/WebDav/WebDavCtrl.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

int g_reports = 0;

void markDone(ex_handle*) {
    ++g_reports;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzzsupport::LoopbackHttp* server = [] {
        static int argc = 1;
        static char name[] = "explorer_webdav_entries_fuzzer";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
        return new fuzzsupport::LoopbackHttp(nullptr);
    }();
    if (size < 1) return 0;
    static const char* const folders[] = {"", "dav", "dav/films", "a b/é", "dav/"};
    const char* folder = folders[data[0] % 5];
    const int status = (data[0] & 0x80) ? 404 : 207;
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    server->setHandler([body, status](const std::string&, const std::string&, const std::string&) {
        return fuzzsupport::Reply{status, "Content-Type: application/xml; charset=\"utf-8\"\r\n", body};
    });

    ex_handle* h =
        ex_init(nullptr, EX_WEBDAV, "127.0.0.1", "", nullptr, nullptr, static_cast<uint32_t>(server->port()));
    g_reports = 0;
    ex_update_fail(h, markDone);
    ex_list(h, folder, 0, markDone);
    QElapsedTimer waited;
    waited.start();
    while (g_reports == 0 && waited.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    // A listing that never reports leaves its screen waiting; a second report would come from a finished request.
    if (g_reports != 1 || static_cast<WebDavCtrl*>(h->context->controller)->request) __builtin_trap();
    for (int32_t i = 0; i < h->count; ++i) {
        const ex_item& it = h->items[i];
        if (!it.name || (it.type != EX_ITEM_FILE && it.type != EX_ITEM_FOLDER) || it.size < 0) __builtin_trap();
    }
    ex_release(h);
    return 0;
}
