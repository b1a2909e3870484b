/*
 * Lists folders and downloads files over FTP for an ex_handle, and turns the end of each transfer
 * into the handle's callbacks. The glue functions at the end find the FTPCtrl in handle->context,
 * store the caller's callback in it and start its FTPList or FTPDownload, each of which runs one
 * transfer at a time. A listing is parsed while its bytes arrive and then replaces the handle's
 * items. A download first claims a partial file, then decides how much of it can be kept, and is
 * stored under its target name once complete. Both halves hold plain pointers to the handle, so
 * the controller must be released before the handle is freed.
 */
#include "ResourceExplorer/FTPCtrl.h"

#include "netfile/ftpparse.h"
#include "platform/foundation/Iconv.h"
#include "platform/foundation/RunLoop.h"
#include "shell/SettingValue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// Gives null for a handle without context or controller. The handle's type is not checked, so call
// it only for handles whose controller was set here.
FTPCtrl* ctrlOf(ex_handle* h) {
    return h && h->context ? static_cast<FTPCtrl*>(h->context->controller) : nullptr;
}

// Escapes a URL text the way the FTP back-end sends it: unreserved bytes, "/", ":" and "@" stay.
std::string escapeUrlText(const std::string& bytes) {
    // Works on bytes, not characters: a space becomes "%20", and a UTF-8 "é" (C3 A9) becomes
    // "%C3%A9". A "%" already in the text is escaped too, to "%25", so the input must not be
    // escaped beforehand.
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (isalnum(c) || strchr("-._~/:@", c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// convertText takes the target charset first and the source second. A text the charset cannot
// express comes back empty, which the callers treat as having no URL.
std::string toCharset(const std::string& utf8, const std::string& charset) {
    if (charset == "UTF-8") return utf8;
    std::string out;
    if (!platform::convertText(charset, "UTF-8", utf8, out)) return {};
    return out;
}

std::string joinPath(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    std::string r = a;
    while (!r.empty() && r.back() == '/')
        r.pop_back();
    size_t i = 0;
    while (i < b.size() && b[i] == '/')
        ++i;
    return r + "/" + b.substr(i);
}

// A password without a user is dropped, and a user without a password sends an empty one. A
// passive value of 1 asks for active mode; other values leave it off.
explorer::TransferRequest baseRequest(const char* user, const char* password, int32_t passive) {
    explorer::TransferRequest req;
    if (user) {
        req.hasUser = true;
        req.user = user;
        req.password = password ? password : "";
    }
    req.ftpActive = passive == 1;
    return req;
}

} // namespace

// ---- FTPCtrl ----

FTPCtrl::FTPCtrl() : list(std::make_unique<FTPList>()), download(std::make_unique<FTPDownload>()) {
    list->delegate = this;
    download->delegate = this;
}

FTPCtrl::~FTPCtrl() = default;

// The handle is kept in three places that must agree; null detaches all of them before the
// controller is deleted.
void FTPCtrl::setExpHandle(ex_handle* h) {
    m_handle = h;
    list->exp_handle = h;
    download->exp_handle = h;
}

std::string FTPCtrl::smartURLForString(const std::string& text, const std::string& charset) {
    const std::string bytes = toCharset(text, charset);
    if (bytes.empty()) return {};
    std::string escaped = escapeUrlText(bytes);
    // The scheme is looked for in the text as given, while the result is built from the escaped
    // bytes. Both agree because ":" and "/" pass through the escaping unchanged.
    const size_t scheme = text.find("://");
    if (scheme != std::string::npos) {
        std::string s = text.substr(0, scheme);
        for (auto& c : s)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return s == "ftp" ? escaped : std::string();
    }
    const size_t repair = escaped.find(":/");
    if (repair != std::string::npos) return "ftp://" + escaped.substr(repair + 2);
    return "ftp://" + escaped;
}

std::string FTPCtrl::stringEncodingType(int32_t encoding) {
    return TranslateEncodingValue(encoding);
}

// ---- listing ----

void FtpListingReader::line(const char* text, size_t len) {
    ftpparse_entry e;
    // The length limit of 1 MiB keeps the cast to int32_t in range. Lines that ftpparse does not
    // take for an entry, such as a total line, are dropped without ending the listing.
    if (full() || len == 0 || len >= (1u << 20) || ftpparse(&e, text, static_cast<int32_t>(len)) != 1 || e.namelen <= 0)
        return;
    FtpListEntry item;
    // ftpparse leaves name pointing into the line with no terminator of its own, so it is copied
    // by length.
    item.name.assign(e.name, static_cast<size_t>(e.namelen));
    if (m_charset != "UTF-8") {
        std::string utf8;
        // A name that cannot be converted drops its entry alone; the rest of the listing goes on.
        if (!platform::convertText("UTF-8", m_charset, item.name, utf8, true)) return;
        item.name = std::move(utf8);
    }
    item.type = e.flagtrycwd ? EX_ITEM_FOLDER : EX_ITEM_FILE;
    // A size or time the server did not give becomes 0, so 0 can also mean unknown.
    item.size = e.sizetype ? e.size : 0;
    item.date = e.mtimetype ? static_cast<double>(e.mtime) : 0;
    m_entries.push_back(std::move(item));
}

bool FtpListingReader::feed(const char* data, size_t n) {
    m_splitter.feed(data, n, [this](const char* text, size_t len) { line(text, len); });
    // The whole chunk is split before the limit is looked at, so line() checks full() as well to
    // keep later lines of that chunk out.
    return !full();
}

void FtpListingReader::finish() {
    m_splitter.finish([this](const char* text, size_t len) { line(text, len); });
}

bool FtpListingReader::full() const {
    return m_entries.size() >= static_cast<size_t>(FTP_MAX_LISTING_ENTRIES);
}

std::vector<FtpListEntry> ftp_parse_listing(const std::string& text) {
    FtpListingReader reader;
    reader.feed(text.data(), text.size());
    reader.finish();
    return reader.take();
}

FTPList::~FTPList() {
    // The transfer's events capture this object, so the transfer is cancelled before the object
    // goes.
    stopError();
}

void FTPList::startReceive(const std::string& host, uint32_t port, const char* user, const char* password,
                           const std::string& current) {
    // By now h->path names the newly asked folder although its listing will not run, so it has to
    // be set back.
    if (running()) {
        ex_listing_ignored(exp_handle); // the handle stays at the folder being read
        return;
    }
    const int32_t encoding = exp_handle ? exp_handle->encoding : 0;
    const std::string charset = FTPCtrl::stringEncodingType(encoding);
    std::string text = "ftp://" + host + ":" + std::to_string(port);
    if (!current.empty()) text += "/" + current;
    if (text.back() != '/') text += "/";
    const std::string url = FTPCtrl::smartURLForString(text, charset);
    // No URL could be made, for example when the folder name does not exist in the charset. No
    // transfer starts, and the handle goes back to the folder shown.
    if (url.empty()) {
        ex_listing_failed(exp_handle);
        ex_send_status(exp_handle, "ConnectionFailed");
        return;
    }
    explorer::TransferRequest req = baseRequest(user, password, exp_handle ? exp_handle->passive : 2);
    req.url = url;
    req.idleSeconds = EX_LISTING_IDLE_SECONDS;
    // The listing is read into entries on the transfer's thread as it arrives: the text itself is never held.
    auto reader = std::make_shared<FtpListingReader>(charset);
    // The sink shares the reader and does not touch this object, so it keeps something to write to
    // even if the FTPList is gone. Its false at the entry limit ends the transfer.
    req.sink = [reader](const char* data, size_t n) { return reader->feed(data, n); };
    explorer::Transfer::Events ev;
    ev.opened = [this] { ex_send_status(exp_handle, "Openedconnection"); };
    ev.progress = [this](int64_t) { ex_send_status(exp_handle, "Receiving"); };
    ev.finished = [this, reader](const explorer::TransferResult& r, std::string) {
        if (!r.ok()) {
            // The entries on screen stay, and so does their folder, by the time the error is told.
            ex_listing_failed(exp_handle);
            // Bytes that had arrived mean the connection broke while reading; none mean that the
            // listing could not be opened.
            ex_send_status(exp_handle, r.bytes > 0 ? "Networkreaderror" : "Streamopenerror");
            stopError();
            // Whoever waits for the listing hears that it failed; the entries shown before stay.
            if (exp_handle && exp_handle->fail_cb) exp_handle->fail_cb(exp_handle);
            return;
        }
        // Reaching the entry limit is no error: the entries read so far are shown as the listing.
        if (r.sinkStopped) std::fprintf(stderr, "a folder listing was cut at %d entries\n", FTP_MAX_LISTING_ENTRIES);
        // Hands over a last line that has no line end, so it must come before take().
        reader->finish();
        stopReceive(reader->take());
    };
    // Noted before the transfer starts, so that its end finds which folder was being read.
    ex_listing_started(exp_handle);
    m_networkStream = explorer::Transfer::toMemory(std::move(req), std::move(ev));
    m_networkStream->start();
}

void FTPList::stopReceive(std::vector<FtpListEntry> entries) {
    // Clearing the stream first makes running() false, so list_callback may ask for the next
    // folder at once.
    m_networkStream.reset();
    if (!exp_handle) return;
    ex_listing_done(exp_handle);
    // The old items are freed while count still gives their number; the new count is set after
    // that.
    ex_free_current_items(exp_handle);
    // An empty folder still gets an array of one, so items is not null after a listing; count
    // stays 0.
    exp_handle->items = new ex_item[entries.size() ? entries.size() : 1];
    exp_handle->count = static_cast<int32_t>(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        ex_item& it = exp_handle->items[i];
        copy_utf8(&it.name, entries[i].name.c_str());
        // Each name is released as soon as it is copied, so a long listing is not held twice in
        // memory.
        std::string().swap(entries[i].name);
        it.type = entries[i].type;
        it.size = entries[i].size;
        it.date = entries[i].date;
    }
    std::vector<FtpListEntry>().swap(entries);
    if (delegate && delegate->list_callback) delegate->list_callback(exp_handle);
}

// Stops without a report to the caller. After a transfer's own end it just clears the stream.
void FTPList::stopError() {
    if (m_networkStream) m_networkStream->cancel();
    m_networkStream.reset();
}

// ---- download ----

FTPDownload::~FTPDownload() {
    stopError();
}

void FTPDownload::startDownload(const std::string& host, uint32_t port, const char* user, const char* password,
                                const std::string& current, const std::string& file, const std::string& folder,
                                int64_t expectedSize, double date) {
    // A second request during a download is dropped without a report. Waiting for the partial file
    // counts as running too.
    if (running()) return;
    const std::string charset = FTPCtrl::stringEncodingType(exp_handle ? exp_handle->encoding : 0);
    std::string remote = joinPath(joinPath("ftp://" + host + ":" + std::to_string(port), current), file);
    explorer::TransferRequest req = baseRequest(user, password, exp_handle ? exp_handle->passive : 2);
    req.url = FTPCtrl::smartURLForString(remote, charset);
    // The listing's size and date stand for the file a partial copy was fetched from.
    const std::string validator =
        expectedSize > 0 ? "ftp " + std::to_string(expectedSize) + " " + std::to_string(static_cast<int64_t>(date))
                         : std::string();
    start(std::move(req), file, folder, expectedSize, validator);
}

void FTPDownload::startDownloadURL(const std::string& url, const std::string& file, const std::string& folder) {
    if (running()) return;
    explorer::TransferRequest req;
    std::string scheme = url.substr(0, url.find("://"));
    for (auto& c : scheme)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // The URL is used as given, without escaping. Another scheme leaves req.url empty, which
    // start() reports as a failure.
    if (scheme == "ftp") req.url = url;
    start(std::move(req), file, folder, 0, {});
}

void FTPDownload::fail() {
    later([](FTPDownload& d) {
        if (d.exp_handle && d.exp_handle->fail_cb) d.exp_handle->fail_cb(d.exp_handle);
    });
}

void FTPDownload::later(std::function<void(FTPDownload&)> fn) {
    // Reported later on the main loop, as a transfer's end would be, so the owner has set its callbacks by then.
    // The token dies with this object (or a stop), and the report with it.
    auto token = std::make_shared<int>(0);
    // Replacing the token drops a report still waiting, so at most one is pending.
    m_pendingReport = token;
    platform::dispatchMain([this, weak = std::weak_ptr<int>(token), fn = std::move(fn)] {
        if (!weak.lock()) return;
        // Cleared before fn runs, because the callback may release the handle and this object with
        // it; nothing here is touched afterwards.
        m_pendingReport.reset();
        fn(*this);
    });
}

void FTPDownload::start(explorer::TransferRequest req, const std::string& file, const std::string& folder,
                        int64_t expected, const std::string& validator) {
    // The file name can come from the server's listing, so it has to be a single name inside the
    // folder before anything is opened.
    const std::string target = ex_safe_child_path(folder, file);
    if (target.empty() || req.url.empty()) {
        fail();
        return;
    }
    // The partial file is the one of this server's file (and login): another server's file of the name never
    // continues it.
    const std::string source = ex_partial_source(req.url, req.hasUser ? req.user.c_str() : nullptr);
    // On the main loop: a job just stopped may hold the partial file for a moment, and the window must not wait.
    m_partial.openWhenFree(source, target,
                           [this, req = std::move(req), expected, validator](ex_partial::Result r) mutable {
                               // Reached from within start() when the first try settles it, or
                               // later from the main loop. fail() defers its report either way.
                               if (r != ex_partial::Opened) {
                                   fail();
                                   return;
                               }
                               // Lets ex_download_partial name the partial file of this handle.
                               if (exp_handle && exp_handle->context) exp_handle->context->partial = m_partial.path();
                               resume(std::move(req), expected, validator);
                           });
}

void FTPDownload::resume(explorer::TransferRequest req, int64_t expected, const std::string& validator) {
    const int fd = m_partial.fd();
    // The offset must match the file's real length: the descriptor appends, so bytes fetched from
    // any other offset would land in the wrong place.
    int64_t offset = m_partial.sizeAtOpen();
    if (validator.empty() && offset > 0) {
        // The size of the file is unknown, so nothing says the partial file is a part of it: fetched whole.
        if (::ftruncate(fd, 0) != 0) {
            m_partial.close();
            fail();
            return;
        }
        offset = 0;
        // Removes the old validator too, so these new bytes are not later taken for the file it
        // described.
        ex_set_partial_validator(fd, {});
    }
    if (!validator.empty()) {
        // A partial file continues only the file it was fetched from: one as long as the listed file is that file
        // whole; one of another file or of unknown origin, or one as long or longer, starts over.
        const std::string kept = ex_partial_validator(fd);
        const bool same = kept == validator;
        // With 1000 bytes expected and a matching validator, a partial of 1000 is stored without a
        // transfer, one of 400 continues at 400, and one of 1200 is emptied. With another
        // validator all three start at 0.
        if (offset > 0 && offset == expected && same) {
            downloadFileName = m_partial.path();
            // Storing waits for the main loop as well, so the partial file stays open and locked
            // until then and a stop can still call it off.
            later([expected](FTPDownload& d) {
                if (d.m_partial.store().empty()) {
                    if (d.exp_handle && d.exp_handle->fail_cb) d.exp_handle->fail_cb(d.exp_handle);
                    return;
                }
                d.downloadFileName.clear();
                d.downloaded_size = static_cast<uint64_t>(expected);
                if (d.exp_handle && d.delegate && d.delegate->download_callback)
                    d.delegate->download_callback(d.exp_handle, expected, 1);
            });
            return;
        }
        if (offset > 0 && (offset >= expected || !same)) {
            if (::ftruncate(fd, 0) != 0) {
                m_partial.close();
                fail();
                return;
            }
            offset = 0;
        }
        // Written after the truncation and before the first new byte. The other order could leave
        // old bytes marked as part of the new file.
        ex_set_partial_validator(fd, validator);
    }
    // The transfer writes through its own descriptor, while m_partial keeps one for storing the
    // file at the end.
    const int writer = m_partial.dupForWriting();
    if (writer < 0) {
        m_partial.close();
        fail();
        return;
    }
    req.offset = offset;
    downloaded_size = static_cast<uint64_t>(offset);
    downloadFileName = m_partial.path();
    explorer::Transfer::Events ev;
    ev.progress = [this](int64_t total) {
        downloaded_size = static_cast<uint64_t>(total);
        // Progress is passed on with a last argument of 0 and only while the downloader is
        // displayed; the final report, with 1, does not depend on that.
        if (exp_handle && delegate && delegate->download_callback && ex_display_downloader())
            delegate->download_callback(exp_handle, total, 0);
    };
    ev.finished = [this, expected](const explorer::TransferResult& r, std::string) {
        m_networkStream.reset();
        downloaded_size = static_cast<uint64_t>(r.bytes);
        // Compared with the whole listed size, so a resumed transfer counts from the start of the
        // file: 400 kept and 600 fetched make 1000.
        const bool sizeOk = expected <= 0 || r.bytes == expected;
        // A finished file never replaces one that is there: it takes a free name beside it.
        if (!r.ok() || !sizeOk || m_partial.store().empty()) {
            // A partial file the disk filled under is never resumed: it goes, and the space with it.
            if (r.noSpace)
                m_partial.discard();
            else
                m_partial.close();
            if (exp_handle && exp_handle->fail_cb) exp_handle->fail_cb(exp_handle);
            return;
        }
        downloadFileName.clear();
        if (exp_handle && delegate && delegate->download_callback) delegate->download_callback(exp_handle, r.bytes, 1);
    };
    m_networkStream = explorer::Transfer::toFile(std::move(req), writer, std::move(ev));
    m_networkStream->start();
}

// Makes no callback and keeps the partial file on disk. Closing m_partial also ends a wait for its
// lock.
void FTPDownload::stopError() {
    if (m_networkStream) m_networkStream->cancel();
    m_networkStream.reset();
    m_pendingReport.reset();
    m_partial.close();
}

// ---- glue ----

void init_new_ftp(ex_handle* h) {
    auto* ctrl = new FTPCtrl;
    ctrl->setExpHandle(h);
    h->context->controller = ctrl;
    h->context->list = list_ftp;
    h->context->download = download_ftp;
    h->context->release = release_new_ftp;
}

void list_ftp(ex_handle* h, ex_list_callback cb) {
    FTPCtrl* ctrl = ctrlOf(h);
    if (!ctrl) return;
    // Set even if a listing is already running; that listing then reports to the new callback.
    ctrl->list_callback = cb;
    ctrl->list->startReceive(h->address ? h->address : "", h->port, h->user, h->password, h->path ? h->path : "");
}

void download_ftp(ex_handle* h, ex_item* item, const char* folder, ex_download_callback cb) {
    FTPCtrl* ctrl = ctrlOf(h);
    if (!ctrl || !item) return;
    ctrl->download_callback = cb;
    ctrl->download->startDownload(h->address ? h->address : "", h->port, h->user, h->password, h->path ? h->path : "",
                                  item->name ? item->name : "", folder ? folder : "", item->size, item->date);
}

void url_download_ftp(ex_handle* h, const char* url, const char* name, const char* folder, ex_download_callback cb) {
    FTPCtrl* ctrl = ctrlOf(h);
    // A handle made for a single URL has no controller yet. It gets just the controller and its
    // release function, not the list and download entries.
    if (!ctrl) {
        ctrl = new FTPCtrl;
        h->context->controller = ctrl;
        h->context->release = release_new_ftp;
    }
    ctrl->setExpHandle(h);
    ctrl->download_callback = cb;
    ctrl->download->startDownloadURL(url ? url : "", name ? name : "", folder ? folder : "");
}

void release_new_ftp(ex_handle* h) {
    FTPCtrl* ctrl = ctrlOf(h);
    if (!ctrl) return;
    // Detached first, so nothing that runs during the deletion can reach the handle.
    ctrl->setExpHandle(nullptr);
    delete ctrl; // cancels any running transfer: no report follows
    h->context->controller = nullptr;
}
