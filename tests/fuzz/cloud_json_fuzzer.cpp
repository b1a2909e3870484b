// The cloud drives' JSON replies: folder listings (Google Drive files pages, Dropbox list_folder and its
// continuation), the temporary link of a Dropbox file, and token replies (a refresh follows a reply that reports an
// error). The input holds three JSON texts cut at NUL bytes: the first listing page or link reply, the token reply,
// and every later page. A server of this program on loopback stands in for both services; the real readers ask it
// as they would ask the services.
// ksn.h first: its queue has a field named like a Qt keyword.
#include "netfile/ksn.h"

#include "LoopbackHttp.h"
#include "netfile/cloud/AuthToken.h"
#include "netfile/cloud/ksn_cloud.h"
#include "platform/foundation/UserDefaults.h"

#include <QCoreApplication>
#include <QDir>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

const char* const kAccount = "fuzz%40example.org";

fuzzsupport::LoopbackHttp* g_cloud = nullptr;

void setUp() {
    static int argc = 1;
    static char name[] = "cloud_json_fuzzer";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrel-cloud-fuzz-XXXXXX";
    if (!mkdtemp(dir.data())) std::abort();
    setenv("KESTREL_DOCUMENTS", dir.c_str(), 1);
    QDir().mkpath(QString::fromStdString(dir) + "/.__InternalData__");
    g_cloud = new fuzzsupport::LoopbackHttp(nullptr);
    platform::UserDefaults::resetForTesting(QString::fromStdString(dir) + "/defaults.ini");
    auto& d = platform::UserDefaults::standard();
    const QString base = QString::fromStdString(g_cloud->base());
    d.setString(CloudSettings::kGoogleClientID, QStringLiteral("fuzz.apps"));
    d.setString(CloudSettings::kGoogleTokenURL, base + "/token");
    d.setString(CloudSettings::kGoogleAPIBase, base);
    d.setString(CloudSettings::kDropboxAppKey, QStringLiteral("fuzzkey"));
    d.setString(CloudSettings::kDropboxTokenURL, base + "/oauth2/token");
    d.setString(CloudSettings::kDropboxAPIBase, base);
    d.setString(CloudSettings::kDropboxContentBase, base);
}

void freeItems(ksn_file_item* items, int32_t count) {
    for (int32_t i = 0; i < count; ++i)
        if (items[i].size < 0) __builtin_trap(); // a listed size is never negative
    delete[] items;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (setUp(), true);
    (void)ready;
    const std::vector<std::string> parts = fuzzsupport::splitInput(data, size, 3);
    auto first = std::make_shared<std::atomic<bool>>(true);
    g_cloud->setHandler([parts, first](const std::string&, const std::string& path, const std::string&) {
        fuzzsupport::Reply r;
        r.headers = "Content-Type: application/json\r\n";
        if (path.find("token") != std::string::npos)
            r.body = parts[1];
        else
            r.body = first->exchange(false) ? parts[0] : parts[2];
        return r;
    });
    AuthToken& tokens = AuthToken::sharedInstance();
    const QString account = QStringLiteral("fuzz@example.org"); // the store keeps plain addresses
    int32_t count = 0;

    tokens.add(account, AuthToken::Google, QStringLiteral("access-g"), QStringLiteral("refresh-g"));
    ksn_googledrv_session* g = ksn_googledrv_initialize(kAccount);
    // The count is read after the call returns (an argument beside it could be read first).
    ksn_file_item* items = ksn_googledrv_dir(g, (std::string("gd://") + kAccount + "@/").c_str(), &count);
    freeItems(items, count);
    ksn_googledrv_release(g);

    first->store(true);
    tokens.add(account, AuthToken::Dropbox, QStringLiteral("access-d"), QStringLiteral("refresh-d"));
    ksn_dropbox_session* d = ksn_dropbox_initialize(kAccount);
    items = ksn_dropbox_dir(d, (std::string("db://") + kAccount + "@/Films").c_str(), &count);
    freeItems(items, count);
    first->store(true);
    (void)ksn_dropbox_get_link(d, (std::string("db://") + kAccount + "@/Films/a.mp4").c_str());
    ksn_dropbox_release(d);

    // A stale token is refreshed before use: the token reply is read on its own too.
    tokens.setClockForTesting([] { return 4.0e9; });
    (void)tokens.accessToken(account, AuthToken::Dropbox);
    tokens.setClockForTesting({});
    return 0;
}
