/*
 * Opens a back-end handle for a job's type and starts its transfer, either straight from a URL or
 * from a listing callback that finds the job's name first. Back-end callbacks don't call the
 * delegate themselves: they store what they learned and queue a closure on the main loop, which
 * checks that the runner still exists and still runs the same transfer. The job dictionary is
 * shared with whoever passed it in, so status and partial-file keys written here show up there.
 */
#include "WIFIView/Downloader.h"

#include "platform/foundation/AddressText.h"
#include "platform/foundation/RunLoop.h"
#include "shell/ShellStores.h"

#include <QUrl>

#include <cstdio>

namespace {

// A missing key and an empty value both come back as an empty string, so code that must tell them
// apart has to ask the map itself.
std::string text(const QVariantMap& m, const char* key) {
    return m.value(QString::fromLatin1(key)).toString().toStdString();
}

} // namespace

Downloader::Downloader() : m_alive(std::make_shared<Downloader*>(this)) {}

// The token goes first, so closures still queued on the main loop find it expired and do nothing.
Downloader::~Downloader() {
    m_alive.reset();
    if (m_handle) ex_release(m_handle);
}

// The order at the top matters: the partial name is read from the old handle and stored in the old
// job, so it must happen before either is replaced.
void Downloader::startWithSize(int64_t size, std::shared_ptr<QVariantMap> info) {
    notePartial();
    m_info = std::move(info);
    m_completeSize = size;
    if (m_handle) {
        ex_release(m_handle); // stops the old transfer; its partial file stays
        m_handle = nullptr;
    }
    // Reports queued by the previous transfer carry the old count and are dropped from here on.
    ++m_run;
    QVariantMap& job = *m_info;
    const std::string type = text(job, "type");
    const std::string folder = text(job, "download_folder");
    if (type == "DLNA") {
        // A listed DLNA size is the server's own 64-bit count; without one the transfer's clean end decides.
        if (m_completeSize <= 0) m_completeSize = -1;
        m_handle = ex_url_download(this, EX_DLNA, text(job, "download_url").c_str(), text(job, "name").c_str(),
                                   folder.c_str(), cb_download);
    } else if (type == "Streaming") {
        // The file name is the last path segment with escapes decoded, so a URL ending in
        // "/My%20Song.mp3" is saved as "My Song.mp3".
        const QUrl url(job.value(QStringLiteral("download_url")).toString());
        const std::string name = url.fileName(QUrl::FullyDecoded).toStdString();
        m_handle = ex_url_download(this, EX_WEBDAV, text(job, "download_url").c_str(), name.c_str(), folder.c_str(),
                                   cb_download);
        m_completeSize = -1;
    } else if (type == "FTP" || type == "WEBDAV") {
        const std::string address = text(job, "address"), user = text(job, "user"), pass = text(job, "password");
        // Presence of the key decides, not its content: an empty user is still passed as a login,
        // while a missing one becomes null.
        const bool hasUser = job.contains(QStringLiteral("user"));
        m_handle =
            ex_init(this, type == "FTP" ? EX_FTP : EX_WEBDAV, address.c_str(), "", hasUser ? user.c_str() : nullptr,
                    hasUser ? pass.c_str() : nullptr, static_cast<uint32_t>(job.value(QStringLiteral("port")).toInt()));
        // Only the listing is requested here; the transfer begins in downloadStart, once
        // cb_list_for_download reports the entries.
        const std::string current = text(job, "current");
        if (type == "FTP")
            ex_list_ex(m_handle, current.c_str(), 0, cb_list_for_download,
                       job.value(QStringLiteral("encoding")).toInt(), job.value(QStringLiteral("passive")).toInt());
        else
            ex_list(m_handle, current.c_str(), 0, cb_list_for_download);
    } else if (type == "DROPBOX") {
        // The handle lists the job's own folder (not the account's root), where the job's name is looked for.
        m_handle = ex_init(this, EX_DROPBOX, "", text(job, "current").c_str(), "", "", 0);
        ex_list(m_handle, text(job, "current").c_str(), 0, cb_list_for_download);
    } else if (type == "GOOGLEDRIVE") {
        startGoogleDrive(job, folder);
    } else {
        m_handle = ex_init(this, EX_GOOGLEDRIVE, "", "", "", "", 0);
    }
    ex_update_status(m_handle, nullptr);
    m_isFailed = false;
    ex_update_fail(m_handle, cb_failed_download);
    m_status = 1;
    job.insert(QStringLiteral("status"), QStringLiteral("Downloading"));
    job.remove(QStringLiteral("failed"));
    shell::stores::setKeepAlive(1);
}

// The job already holds its URL, so no listing is needed and the transfer starts at once.
void Downloader::startGoogleDrive(const QVariantMap& job, const std::string& folder) {
    // A temporary entry of the job's name and URL; the back-end copies what it keeps.
    const std::string name = text(job, "name"), url = text(job, "download_url");
    ex_item item;
    item.name = const_cast<char*>(name.c_str());
    item.url = const_cast<char*>(url.c_str());
    item.type = EX_ITEM_FILE;
    m_handle = ex_init(this, EX_GOOGLEDRIVE, "", "", "", "", 0);
    ex_download(m_handle, &item, folder.c_str(), cb_download);
}

// An empty name from the back-end leaves an earlier "partial" value in the job untouched.
void Downloader::notePartial() {
    const std::string partial = ex_download_partial(m_handle);
    if (m_info && !partial.empty()) m_info->insert(QStringLiteral("partial"), QString::fromStdString(partial));
}

// The job stays in m_info after a stop; only the handle goes.
void Downloader::stop() {
    notePartial();
    if (m_handle) ex_release(m_handle);
    m_handle = nullptr;
    ++m_run;
    m_status = 0;
}

bool Downloader::getIsIdle() {
    if (!m_handle) {
        m_status = 0;
        return true;
    }
    return m_status == 0;
}

bool Downloader::getIsDownload() {
    if (!m_handle) {
        m_status = 0;
        return false;
    }
    return m_status == 1;
}

void Downloader::downloadStart() {
    if (!m_handle || !m_info) return;
    const std::string name = text(*m_info, "name");
    const int32_t i = find_index(m_handle, name.c_str());
    if (i < 0) return;
    const std::string folder = text(*m_info, "download_folder");
    ex_download(m_handle, &m_handle->items[i], folder.c_str(), cb_download);
}

// The size is read when the closure runs, not when it was queued, so several waiting updates all
// report the newest count.
void Downloader::callUpdate() {
    m_status = 1;
    if (delegate && m_info) delegate->downloadUpdate_downloadedSize(*m_info, m_downloadedSize);
}

// The status drops to 0 before the delegate is told, so a delegate that checks getIsIdle inside
// downloadComplete already sees a free runner.
void Downloader::callComplete() {
    m_status = 0;
    if (delegate && m_info) delegate->downloadComplete(*m_info);
}

void Downloader::cb_list_for_download(ex_handle* h) {
    if (auto* self = static_cast<Downloader*>(h->owner)) self->downloadStart();
}

void Downloader::cb_download(ex_handle* h, int64_t bytes, int32_t done) {
    auto* self = static_cast<Downloader*>(h->owner);
    if (!self) return;
    self->m_downloadedSize = bytes;
    std::weak_ptr<Downloader*> alive = self->m_alive;
    // The count is taken when the report is made: a report made in run 4 is dropped if a stop has
    // raised the count to 5 before the main loop reaches it.
    const uint64_t run = self->m_run;
    platform::dispatchMain([alive, done, run] {
        auto p = alive.lock();
        if (!p || (*p)->m_run != run) return;
        if (done)
            (*p)->callComplete();
        else
            (*p)->callUpdate();
    });
}

// The flag is set at once, the delegate hears of it later on the main loop. m_status is not
// changed, so a failed job still counts as downloading and isFailed tells the two apart.
void Downloader::cb_failed_download(ex_handle* h) {
    auto* self = static_cast<Downloader*>(h->owner);
    if (!self) return;
    self->m_isFailed = true;
    std::weak_ptr<Downloader*> alive = self->m_alive;
    const uint64_t run = self->m_run;
    platform::dispatchMain([alive, run] {
        auto p = alive.lock();
        if (!p || (*p)->m_run != run || !(*p)->m_info) return;
        if ((*p)->delegate) (*p)->delegate->downloadFailed(*(*p)->m_info);
    });
    // The screens show nothing for a failed job (it waits for the next restart); the console says which one.
    if (self->m_info) {
        QString what = self->m_info->value(QStringLiteral("name")).toString();
        if (what.isEmpty())
            what = platform::withoutUserInfo(self->m_info->value(QStringLiteral("download_url")).toString());
        std::fprintf(stderr, "download: %s failed\n", what.toUtf8().constData());
        std::fflush(stderr);
    }
}
