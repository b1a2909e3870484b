#pragma once
// The explorer layer: one handle type over the source back-ends (FTP, DLNA, WebDAV, Dropbox, Google Drive). The
// dispatcher keeps the handle's current folder, works out which entry a listing request enters, and forwards list
// and download requests to the back-end through the handle's context. Results come back through the callbacks
// stored in the handle. Plain records; every text is an owned UTF-8 copy; nothing is thrown.
#include <cstdint>
#include <functional>
#include <set>
#include <string>

using ex_type = uint32_t;
enum : uint32_t { EX_FTP = 3, EX_DLNA = 4, EX_WEBDAV = 5, EX_DROPBOX = 6, EX_GOOGLEDRIVE = 7 };

enum ex_item_type : int32_t { EX_ITEM_FILE = 1, EX_ITEM_FOLDER = 2, EX_ITEM_MEDIA_SERVER = 10 };

// Selected index of a listing request that refreshes the current folder.
constexpr int32_t EX_REFRESH = 2147483647;

// A folder listing that moves no byte this long fails (a download waits longer): the screen waits on it.
constexpr long EX_LISTING_IDLE_SECONDS = 30;

struct ex_handle;

struct ex_item {
    char* name = nullptr;
    char* url = nullptr;
    char* id = nullptr;
    int32_t type = 0;
    int64_t size = 0;
    double date = 0;
};

using ex_list_callback = void (*)(ex_handle*);
using ex_status_callback = void (*)(ex_handle*, const char*);
using ex_fail_callback = void (*)(ex_handle*);
using ex_download_callback = void (*)(ex_handle*, int64_t bytes, int32_t done);

// The object that made a handle (the browsing handle or the download runner). Back-ends read and set the
// expected size of a download through it.
class ex_owner {
public:
    virtual ~ex_owner() = default;
    virtual int64_t complete_size() const { return 0; }
    virtual void setComplete_size(int64_t) {}
};

struct ex_context {
    void (*list)(ex_handle*, ex_list_callback) = nullptr;
    void (*download)(ex_handle*, ex_item*, const char* folder, ex_download_callback) = nullptr;
    void (*release)(ex_handle*) = nullptr;
    void* controller = nullptr;
    // The folder whose entries the handle holds, and the one a listing under way reads (FTP and WebDAV).
    std::string shown_path;
    std::string listing_path;
    bool listing = false;
    // The partial file of the handle's download once the back-end has opened it (main thread).
    std::string partial;
};

struct ex_handle {
    char* address = nullptr;
    char* path = nullptr;
    ex_type type = 0;
    ex_item* items = nullptr;
    int32_t count = 0;
    int32_t selected = 0;
    ex_list_callback list_cb = nullptr;
    ex_status_callback status_cb = nullptr;
    ex_fail_callback fail_cb = nullptr;
    char* user = nullptr;
    char* password = nullptr;
    uint32_t port = 0;
    int32_t dlna_state = 0;
    int32_t encoding = 0;
    int32_t passive = 0;
    uint32_t https = 0;
    ex_context* context = nullptr;
    ex_owner* owner = nullptr;
};

void copy_utf8(char** field, const char* text);
ex_handle* ex_init(ex_owner* owner, ex_type type, const char* address, const char* path, const char* user,
                   const char* password, uint32_t port);
ex_handle* ex_url_download(ex_owner* owner, ex_type type, const char* url, const char* name, const char* folder,
                           ex_download_callback cb);
int32_t find_index(ex_handle* handle, const char* name);
void ex_list(ex_handle* handle, const char* path, int32_t index, ex_list_callback cb);
void ex_list_ex(ex_handle* handle, const char* path, int32_t index, ex_list_callback cb, int32_t encoding,
                int32_t passive);
void ex_download(ex_handle* handle, ex_item* item, const char* folder, ex_download_callback cb);
void ex_free_current_items(ex_handle* handle);
void ex_update_status(ex_handle* handle, ex_status_callback cb);
void ex_update_fail(ex_handle* handle, ex_fail_callback cb);
void ex_release(ex_handle* handle);

// How a back-end keeps the handle's path true to its entries: the path names the folder whose entries the handle
// holds, or the folder a listing under way reads. A listing that fails, or a request dropped because another listing
// runs, leaves nothing pointing at a folder whose entries were never shown (a download or a play of an entry on
// screen is made from the path).
void ex_listing_started(ex_handle* handle); // a listing of the handle's path was sent
void ex_listing_ignored(ex_handle* handle); // a listing request was dropped
void ex_listing_done(ex_handle* handle);    // that listing replaced the entries
void ex_listing_failed(ex_handle* handle);  // that listing ended without replacing them

// Sends the localized text of a "custom" key to the handle's status callback, if any.
void ex_send_status(ex_handle* handle, const char* key);

// The local file a remote name may become: folder + "/" + name, or the empty text when the name is empty, ".",
// "..", holds "/" or NUL, or the folder is not absolute. Every download target goes through it.
std::string ex_safe_child_path(const std::string& folder, const std::string& name);

// The partial file of one download. It lives in the internal folder, which the shares never serve, under a name
// made from the source (the remote file's URL, see ex_partial_source) and the target's path: a target name of any
// length has one, a later job of the same file into the same target resumes it, and a job of another server's file
// of the same name never sees it. The job holds it open and locked from its start to its end: a second job for the
// same file and target is refused, and the file put in place at the end is the one this job wrote, whatever any
// path names by then.
class ex_partial {
public:
    enum Result { Opened, Busy, Failed };
    ex_partial() = default;
    ex_partial(const ex_partial&) = delete;
    ex_partial& operator=(const ex_partial&) = delete;
    ~ex_partial() { close(); }

    // Opens (creating or resuming) the partial file of `source` into `target`. A partial file a running job of
    // this program holds is Busy at once. A lock held by no running job here (a job just stopped, whose transfer
    // lets go at its next callback, or another program) is waited for a moment: this call sleeps meanwhile, so it
    // is for worker threads and blocking requests only.
    Result open(const std::string& source, const std::string& target);
    // The same on the main thread without sleeping: `done` gets the result at once, or, while the lock is held by
    // no running job here, from the run loop once it is free (or the moment has passed). A close() or the end of
    // this object drops a pending `done`.
    void openWhenFree(const std::string& source, const std::string& target, std::function<void(Result)> done);
    bool waiting() const { return m_waiting; }
    bool isOpen() const { return m_fd >= 0; }
    // A descriptor of its own for a writer (same file, same lock), or -1.
    int dupForWriting() const;
    int fd() const { return m_fd; }
    int64_t sizeAtOpen() const { return m_size; }
    const std::string& target() const { return m_target; }
    const std::string& path() const { return m_path; }
    // Puts the file in place as the target, or, when a file of that name is there, under the first free name
    // "stem (n).ext" beside it: a download never replaces a file. Then the partial is gone. The path it got, or
    // the empty text (the partial stays).
    std::string store();
    // Ends the job's hold; the file stays for a later resume.
    void close();
    // Ends the job's hold and removes the file: what it holds can never be resumed (the disk filled under it).
    void discard();

private:
    // One try, never waiting; `held` tells a lock held by no running job of this program.
    Result tryOpen(const std::string& source, const std::string& target, bool& held);
    void retryOpen(const std::string& source, const std::string& target, std::function<void(Result)> done,
                   int waitedMs);
    bool m_running = false; // this object's path is in the table of running jobs
    bool m_waiting = false;
    int m_fd = -1;
    int64_t m_size = 0;
    std::string m_target, m_path;
};

// The source a partial file is kept for: the URL without its password (and with `user` as its user name when one is
// given), so that the same remote file names the same partial whatever login text reached it. A source that is no
// URL (a cloud path) is taken as it is.
std::string ex_partial_source(const std::string& url, const char* user = nullptr);
// Where the partial file of `source` into `target` lives.
std::string ex_partial_path(const std::string& source, const std::string& target);
// The partial file the handle's download holds or left, or the empty text when none was opened yet.
std::string ex_download_partial(ex_handle* handle);
// Removes a partial file of the internal folder that no running job of this program holds (a deleted job's).
bool ex_remove_partial(const std::string& path);
// Removes every partial file of the internal folder but those in `keep` and those a running job holds (of this
// program or another: they are locked). Returns how many went.
int ex_sweep_partials(const std::set<std::string>& keep);

// What a partial file was fetched against (an HTTP validator for If-Range, the listing's size and date, or, from a
// server that names no validator, the total length it stated: ex_length_record), kept with the file; empty when
// none is known. A partial file with none is of unknown origin and is fetched whole.
std::string ex_partial_validator(int fd);
// The record of a file known by its total length only.
std::string ex_length_record(int64_t total);
// Keeps a validator with the partial file; the empty text removes it.
void ex_set_partial_validator(int fd, const std::string& validator);

// Whether progress reports are wanted (the Download Center is on screen). The application sets the question;
// without one, progress is always reported.
bool ex_display_downloader();
void ex_set_display_downloader_query(bool (*query)());
