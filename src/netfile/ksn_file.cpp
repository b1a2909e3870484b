// Read-ahead file access: every open file has a reader thread that asks the back-end for the size and carries out
// seeks. A caller that finds the ring empty hands its own buffer to the reader, which has the back-end fill it
// directly: the bytes are copied once on their way, and a large read reaches the back-end as one large request. For a
// back-end that sends nothing unasked (SMB) the reader also keeps a 1 MiB ring filled ahead of the reading position,
// in blocks as large as the ring's free room. Callers block on the reader's events.
#include "netfile/ksn.h"
#include "netfile/ksn_backends.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

enum : uint32_t {
    EV_SIZE = 4,
    EV_SPACE = 8,
    EV_DATA = 16,
    EV_SEEK = 32,
    EV_SEEK_DONE = 64,
    EV_DIRECT = 128, // a caller's buffer waits to be filled
    EV_CANCEL = 0x3FFFFFF,
    EV_ENDED = 0x4000000,
    EV_CLOSE = 0x8000000,
    EV_CLOSED = 0x10000000,
};
constexpr int32_t kBufferSize = 1 << 20;
constexpr int64_t kMinFill = kBufferSize / 4; // the smallest read-ahead request, but for a file's last bytes

} // namespace

struct ksn_async_file_tag {
    std::thread thread;
    std::atomic<int64_t> seek_target{-1};
    int32_t flags = 0;
    void* backend_file = nullptr;
    ksn_data_queue* buffer = nullptr;
    std::atomic<int64_t> size{-1};
    ksn_backend_fns fns;
    ac_sync* sync = nullptr;
    ksn_session* session = nullptr;
    ksn_file* handle = nullptr;
    std::atomic<int32_t> sizeKnown{0};
    std::atomic<int32_t> eof{0};
    std::atomic<int32_t> cancelled{0};
    std::atomic<int32_t> ended{0};
    std::atomic<int32_t> closed{0};
    bool failedDirect = false; // the last direct read failed (reader thread only)
    // Whether the reader fills the ring ahead of the caller. Only a back-end that sends nothing unasked (SMB) needs
    // it: a curl transfer keeps arriving in libcurl's and the kernel's buffers while it waits for the next read, so
    // it goes straight from there to the caller, and a local file is in the page cache.
    bool readAhead = false;
    // A caller's buffer handed to the reader while the ring is empty (guarded by directLock). The caller may take
    // it back only while it is posted; once claimed, the reader writes into it until it marks it done.
    enum class Direct { None, Posted, Claimed, Done };
    std::mutex directLock;
    Direct direct = Direct::None;
    uint8_t* directDst = nullptr;
    int64_t directRoom = 0;
    int64_t directGot = 0;
};

// ---- data queue ----
ksn_data_queue* ksn_init_data_queue(int32_t size) {
    auto* q = new ksn_data_queue;
    q->size = size > 0 ? size : 1;
    q->data = new uint8_t[q->size];
    return q;
}

void ksn_free_data_queue(ksn_data_queue* q) {
    if (!q) return;
    delete[] q->data;
    delete q;
}

int64_t ksn_data_queue_free_size(const ksn_data_queue* q) {
    return q->size + q->read.load(std::memory_order_acquire) - q->write.load(std::memory_order_acquire);
}

int64_t ksn_data_queue_filled_size(const ksn_data_queue* q) {
    return q->write.load(std::memory_order_acquire) - q->read.load(std::memory_order_acquire);
}

void ksn_write_data_queue(ksn_data_queue* q, const uint8_t* src, int64_t count) {
    const int64_t w = q->write.load(std::memory_order_relaxed);
    const int64_t at = w % q->size;
    const int64_t first = std::min<int64_t>(count, q->size - at);
    std::memcpy(q->data + at, src, static_cast<size_t>(first));
    if (count > first) std::memcpy(q->data, src + first, static_cast<size_t>(count - first));
    q->write.store(w + count, std::memory_order_release);
}

void ksn_read_data_queue(ksn_data_queue* q, uint8_t* dst, int64_t count) {
    const int64_t r = q->read.load(std::memory_order_relaxed);
    const int64_t at = r % q->size;
    const int64_t first = std::min<int64_t>(count, q->size - at);
    std::memcpy(dst, q->data + at, static_cast<size_t>(first));
    if (count > first) std::memcpy(dst + first, q->data, static_cast<size_t>(count - first));
    q->read.store(r + count, std::memory_order_release);
}

void ksn_data_queue_reset(ksn_data_queue* q, int64_t position) {
    q->read.store(position, std::memory_order_release);
    q->write.store(position, std::memory_order_release);
}

int64_t ksn_queue_read_count(const ksn_data_queue* q) {
    return q->read.load(std::memory_order_acquire);
}

int64_t ksn_queue_write_count(const ksn_data_queue* q) {
    return q->write.load(std::memory_order_acquire);
}

// ---- the reader ----
namespace {

// On the reader thread: when a caller's buffer is posted and the ring is empty, reads from the back-end straight into
// it. False when there was nothing to do.
bool fillDirect(ksn_async_file_tag* t, int64_t size) {
    ksn_data_queue* b = t->buffer;
    uint8_t* dst;
    int64_t want;
    {
        std::lock_guard g(t->directLock);
        if (t->direct != ksn_async_file_tag::Direct::Posted || ksn_data_queue_filled_size(b) > 0) return false;
        t->direct = ksn_async_file_tag::Direct::Claimed;
        dst = t->directDst;
        want = std::min({t->directRoom, size - ksn_queue_write_count(b), int64_t{1} << 30});
    }
    int64_t n = 0;
    // Nothing yet is normal (the transfer is on its way); a seek cannot come while the caller waits in a read.
    while (want > 0 && (n = t->fns.fread(t->backend_file, dst, static_cast<int32_t>(want))) == 0 && !t->cancelled)
        ;
    if (n > 0) {
        // The ring's counters are file positions: the bytes went past it.
        ksn_data_queue_reset(b, ksn_queue_write_count(b) + n);
        if (ksn_queue_write_count(b) >= size) t->eof.store(1);
    }
    t->failedDirect = n < 0;
    {
        std::lock_guard g(t->directLock);
        t->directGot = std::max<int64_t>(n, 0);
        t->direct = ksn_async_file_tag::Direct::Done;
    }
    ac_send_flag_event(t->sync, EV_DATA);
    return true;
}

bool directPosted(ksn_async_file_tag* t) {
    std::lock_guard g(t->directLock);
    return t->direct == ksn_async_file_tag::Direct::Posted;
}

void file_read_mode_thread(ksn_async_file_tag* t) {
    // The opener stores the thread handle under the event lock; pass it before touching anything.
    ac_lock(t->sync);
    ac_unlock(t->sync);

    const int64_t size = t->fns.fsize ? t->fns.fsize(t->backend_file) : -1;
    t->size.store(size);
    if (size == 0) t->eof.store(1);
    t->sizeKnown.store(1);
    ac_send_flag_event(t->sync, EV_SIZE);

    ksn_data_queue* b = t->buffer;
    if ((t->flags & KSN_READ) && !t->cancelled.load() && size >= 1) {
        for (;;) {
            const int64_t target = t->seek_target.load();
            if (target != -1) {
                if (target == size) {
                    t->eof.store(1);
                    ksn_data_queue_reset(b, size);
                } else if (target >= ksn_queue_read_count(b) && target <= ksn_queue_write_count(b)) {
                    // Inside the ring, or just at its end, where the back-end stands anyway.
                    b->read.store(target, std::memory_order_release);
                } else {
                    t->fns.fseek(t->backend_file, target, 0);
                    ksn_data_queue_reset(b, target);
                    t->eof.store(0);
                }
                // Only this seek is done: a newer request that came meanwhile stays pending.
                int64_t expected = target;
                t->seek_target.compare_exchange_strong(expected, -1);
                ac_send_flag_event(t->sync, EV_SEEK_DONE);
            } else if (fillDirect(t, size)) {
                if (t->failedDirect) {
                    std::fprintf(stderr, "file read error\n");
                    break;
                }
            } else if (!t->readAhead || ksn_queue_write_count(b) >= size ||
                       ksn_data_queue_free_size(b) < std::min<int64_t>(kMinFill, size - ksn_queue_write_count(b)) ||
                       directPosted(t)) {
                // Nothing to read ahead, too little room for a large block, or a caller's buffer waits for the ring
                // to be drained: it is filled directly then.
                ac_wait_flag_event(t->sync, EV_SPACE | EV_SEEK | EV_DIRECT, 1, 0);
            } else {
                const int64_t want = std::min(ksn_data_queue_free_size(b), size - ksn_queue_write_count(b));
                // Contiguous room in the ring, so the back-end writes straight into it, in as large a block as fits.
                const int64_t at = ksn_queue_write_count(b) % b->size;
                const int64_t n = t->fns.fread(t->backend_file, b->data + at,
                                               static_cast<int32_t>(std::min<int64_t>(want, b->size - at)));
                if (n > 0) {
                    b->write.store(ksn_queue_write_count(b) + n, std::memory_order_release);
                    if (ksn_queue_write_count(b) >= size) t->eof.store(1);
                    ac_send_flag_event(t->sync, EV_DATA);
                } else if (n < 0) {
                    std::fprintf(stderr, "file read error\n");
                    break;
                }
            }
            if (t->cancelled.load()) break;
        }
    }
    t->ended.store(1);
    ac_send_flag_event(t->sync, EV_ENDED);
    while (!(ac_wait_flag_event(t->sync, EV_CLOSE, 0, 0) & EV_CLOSE)) {
    }
    if (t->fns.fclose) t->fns.fclose(t->backend_file);
    t->backend_file = nullptr;
    t->closed.store(1);
    ac_send_flag_event(t->sync, EV_CLOSED);
}

// A cancel ends the wait too: the reader may not have started yet (its open waits behind the session's connection).
void waitSize(ksn_async_file_tag* t) {
    while (!t->sizeKnown.load() && !t->cancelled.load())
        ac_wait_flag_event(t->sync, EV_SIZE, 0, 100);
}

// Hands the caller's buffer to the reader and waits until the reader has filled some of it, or the ring got bytes
// first, or reading ended. Returns the bytes put into the buffer; the reader no longer touches it afterwards.
int64_t readDirect(ksn_async_file_tag* t, uint8_t* dst, int64_t room) {
    using Direct = ksn_async_file_tag::Direct;
    {
        std::lock_guard g(t->directLock);
        t->direct = Direct::Posted;
        t->directDst = dst;
        t->directRoom = room;
        t->directGot = 0;
    }
    ac_send_flag_event(t->sync, EV_DIRECT);
    for (;;) {
        {
            std::lock_guard g(t->directLock);
            if (t->direct == Direct::Done) {
                t->direct = Direct::None;
                return t->directGot;
            }
            // Not taken yet: the caller may take its buffer back when bytes came into the ring meanwhile or the
            // reader is gone.
            if (t->direct == Direct::Posted && (ksn_data_queue_filled_size(t->buffer) > 0 || t->ended.load() ||
                                                t->cancelled.load() || t->seek_target.load() != -1)) {
                t->direct = Direct::None;
                return 0;
            }
        }
        ac_wait_flag_event(t->sync, EV_DATA | EV_ENDED, 1, 0);
    }
}

int64_t ksn_sync_read(ksn_async_file_tag* t, uint8_t* dst, int64_t n) {
    waitSize(t);
    if (t->cancelled.load()) return -1;
    ksn_data_queue* b = t->buffer;
    int64_t remaining = n;
    for (;;) {
        if (const int64_t target = t->seek_target.load(); target != -1) {
            if (t->ended.load()) {
                // The reader stopped before it saw the seek (an empty file ends at once): only the end is reachable.
                if (target != t->size.load()) return -1;
                t->seek_target.store(-1);
                t->eof.store(1);
                ksn_data_queue_reset(b, target);
                continue;
            }
            if (ac_wait_flag_event(t->sync, EV_SEEK_DONE, 1, 100) < 0 && t->seek_target.load() != -1)
                ac_send_flag_event(t->sync, EV_SEEK);
            if (t->cancelled.load()) return -1;
            continue;
        }
        const int64_t take = std::min(remaining, ksn_data_queue_filled_size(b));
        if (take > 0) {
            ksn_read_data_queue(b, dst + (n - remaining), take);
            remaining -= take;
            ac_send_flag_event(t->sync, EV_SPACE);
        }
        if (remaining == 0) return n;
        if (t->eof.load() && ksn_data_queue_filled_size(b) == 0) return n - remaining;
        if (t->ended.load()) {
            // An empty file reads as at its end; after a failure or cancel reading stops.
            if (t->eof.load() && ksn_data_queue_filled_size(b) == 0) return n - remaining;
            return -1;
        }
        if (ksn_data_queue_filled_size(b) == 0) {
            remaining -= readDirect(t, dst + (n - remaining), remaining);
            if (t->cancelled.load()) return -1;
            continue;
        }
        ac_wait_flag_event(t->sync, EV_DATA | EV_ENDED, 1, 0);
        if (t->cancelled.load()) return -1;
    }
}

void ksn_sync_cancel(ksn_async_file_tag* t) {
    t->cancelled.store(1);
    if (t->fns.cancel && t->backend_file) t->fns.cancel(t->backend_file);
    if (!t->ended.load()) ac_send_flag_event(t->sync, EV_CANCEL);
}

ksn_backend_fns backendFor(int type) {
    ksn_backend_fns f;
    if (type == KSN_SMB) {
        f = {ksn_smb_fread, ksn_smb_write, ksn_smb_fseek, ksn_smb_fsize, ksn_smb_fclose, ksn_smb_cancel};
    } else if (type == KSN_FILE) {
        f = {ksn_local_fread, ksn_local_fwrite, ksn_local_fseek, ksn_local_fsize, ksn_local_fclose, ksn_local_cancel};
    } else {
        f = {ksn_curl_fread, nullptr, ksn_curl_fseek, ksn_curl_fsize, ksn_curl_fclose, ksn_curl_cancel};
    }
    return f;
}

void op_open(ksn_file* f, std::string url) {
    ksn_session* s = f->session;
    ksn_async_file_tag* t = f->reader;
    const int flags = f->flags & ~KSN_DIRECT;
    switch (s->info->type) {
    case KSN_SMB:
        ksn_smb_fopen(static_cast<ksn_smb_session*>(s->handle), t->backend_file, url.c_str(), flags);
        break;
    case KSN_FILE:
        ksn_local_fopen(s->handle, t->backend_file, url.c_str(), flags);
        break;
    default: {
        const int ty = s->info->type;
        ksn_curl_fopen(ty >= KSN_SFTP && ty <= KSN_HTTP ? static_cast<ksn_curl_session*>(s->handle) : nullptr,
                       t->backend_file, url.c_str(), flags);
        break;
    }
    }
    ac_lock(t->sync);
    t->thread = std::thread(file_read_mode_thread, t);
    ac_unlock(t->sync);
}

} // namespace

ksn_file* ksn_fopen_(const char* url, int32_t flags, ksn_session* session) {
    if (session)
        ksn_retain_session(session);
    else
        session = ksn_create_session(url);
    auto* f = new ksn_file;
    f->session = session;
    const int type = session->info->type;
    if (type != KSN_FTP && type != KSN_HTTP) flags &= ~KSN_DIRECT;
    f->flags = flags;
    session->info->file_url = url ? url : "";
    session->direct.store(flags & KSN_DIRECT ? 1 : 0);
    if ((flags & KSN_DIRECT) || type == KSN_FFIO || type == KSN_UNKNOWN) return f;

    auto* t = new ksn_async_file_tag;
    t->flags = flags;
    t->fns = backendFor(type);
    t->backend_file = type == KSN_SMB    ? ksn_smb_fopen_alloc()
                      : type == KSN_FILE ? ksn_local_fopen_alloc()
                                         : ksn_curl_fopen_alloc();
    t->buffer = ksn_init_data_queue(kBufferSize);
    t->readAhead = type == KSN_SMB;
    t->sync = ac_sync_create(1);
    t->session = session;
    f->backend_file = t->backend_file;
    f->reader = t;
    ksn_connect_(session, nullptr, nullptr);
    ksn_add_op(session->worker, [f, u = std::string(url ? url : "")] { op_open(f, u); });
    return f;
}

int64_t ksn_fsize(ksn_file* f) {
    if (!f || !f->reader) return -1;
    waitSize(f->reader);
    return f->reader->size.load();
}

int64_t ksn_fread(ksn_file* f, void* dst, int64_t count) {
    if (!f || !f->reader) return 0;
    if (count <= 0) return 0;
    return ksn_sync_read(f->reader, static_cast<uint8_t*>(dst), count);
}

int64_t ksn_fseek(ksn_file* f, int64_t offset, int32_t whence) {
    if (!f || !f->reader) return 0;
    ksn_async_file_tag* t = f->reader;
    waitSize(t);
    const int64_t size = t->size.load();
    int64_t pos;
    if (whence == SEEK_CUR) {
        const int64_t pending = t->seek_target.load();
        pos = (pending != -1 ? pending : ksn_queue_read_count(t->buffer)) + offset;
    } else if (whence == SEEK_END) {
        pos = size - offset;
    } else {
        pos = offset;
    }
    // Positions before the start or past the end are refused; the ring's counters are positions from 0.
    if (pos < 0 || pos > size) return -1;
    if (t->ended.load()) {
        // No reader to carry the seek out: only the end stays reachable (an empty file's start).
        if (pos != size) return -1;
        t->eof.store(1);
        ksn_data_queue_reset(t->buffer, size);
        return 0;
    }
    t->seek_target.store(pos);
    ac_send_flag_event(t->sync, EV_SEEK);
    return 0;
}

int64_t ksn_ff_seek(ksn_file* f, int64_t offset, int32_t whence) {
    if (!f || !f->reader) return -1;
    if (whence == KSN_SEEK_SIZE) return ksn_fsize(f);
    whence &= ~KSN_SEEK_FORCE;
    return ksn_fseek(f, offset, whence);
}

int64_t ksn_fwrite(ksn_file* f, const void* src, int64_t length) {
    if (!f || !f->reader) return 0;
    ksn_async_file_tag* t = f->reader;
    waitSize(t);
    if (!t->sizeKnown.load() || !t->fns.fwrite || !t->backend_file) return -1;
    int64_t done = 0;
    const auto* p = static_cast<const uint8_t*>(src);
    while (done < length) {
        const int32_t piece = static_cast<int32_t>(std::min<int64_t>(length - done, 1 << 30));
        const int64_t n = t->fns.fwrite(t->backend_file, p + done, piece);
        if (n <= 0) return done ? done : n;
        done += n;
    }
    return done;
}

void ksn_cancel(ksn_file* f) {
    if (!f || !f->reader) return;
    ksn_sync_cancel(f->reader);
}

void ksn_fclose(ksn_file* f) {
    if (!f) return;
    ksn_async_file_tag* t = f->reader;
    if (t) {
        t->handle = f;
        ksn_sync_cancel(t);
        if (!t->ended.load()) ac_wait_flag_event(t->sync, EV_ENDED, 0, 10);
        ac_send_flag_event(t->sync, EV_CLOSE);
        // The reader may not have started yet (its open is still queued); wait for it to close the back-end file,
        // then take the thread down before anything is freed, so no one still waits on the event object.
        while (!t->closed.load())
            ac_wait_flag_event(t->sync, EV_CLOSED, 0, 100);
        ac_lock(t->sync);
        ac_unlock(t->sync);
        if (t->thread.joinable()) t->thread.join();
        ksn_free_data_queue(t->buffer);
        ac_sync_release(t->sync);
        delete t;
    }
    ksn_release_session(f->session);
    delete f;
}
