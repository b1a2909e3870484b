#include "shell/FileInfo.h"

#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Paths.h"
#include "shell/SettingValue.h"
#include "shell/StoreServices.h"

#include <QDebug>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace {

// The record lock: one process-wide mutex over g_fileInfos, g_byKey and g_covered, taken by CreateFileInfoWithLock
// and released by ReleaseFileInfoWithUnlock. It is held only for memory work: saves are encoded under it and reach
// the disk after it is released, so a reader of a record never waits for a disk flush.
std::mutex g_fileInfoLock;
std::atomic<std::thread::id> g_lockOwner{};
// The records, in blocks: the first one as large as a load needs plus kFileInfoGrowth, each further one
// kFileInfoGrowth records. Growing adds a block and moves no record, so an append never copies the whole store while
// the record lock is held (readers on the main thread wait for that lock), and a record pointer stays valid until
// the store is cleared.
class RecordArray {
public:
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    size_t capacity() const { return m_capacity; }
    FileInfo& operator[](size_t i) {
        if (i < m_firstSize) return m_blocks[0][i];
        const size_t rest = i - m_firstSize;
        return m_blocks[1 + rest / kFileInfoGrowth][rest % kFileInfoGrowth];
    }
    FileInfo& back() { return (*this)[m_size - 1]; }
    void pop_back() { --m_size; }
    // Room for at least `n` records, in one new block. Throws std::bad_alloc.
    void reserve(size_t n) {
        if (n <= m_capacity) return;
        const size_t add = m_blocks.empty() ? n : kFileInfoGrowth;
        m_blocks.push_back(std::make_unique<FileInfo[]>(add));
        try {
            m_starts.emplace(m_blocks.back().get(), m_blocks.size() - 1);
        } catch (...) {
            m_blocks.pop_back();
            throw;
        }
        if (m_blocks.size() == 1) m_firstSize = add;
        m_capacity += add;
    }
    // Throws std::bad_alloc, leaving the records as they were.
    void push_back(const FileInfo& info) {
        if (m_size == m_capacity) reserve(m_capacity + kFileInfoGrowth);
        (*this)[m_size] = info;
        ++m_size;
    }
    void clear() {
        m_blocks.clear();
        m_starts.clear();
        m_size = m_capacity = m_firstSize = 0;
    }
    // The index of a record pointer, if it is one of the records in use.
    std::optional<size_t> indexOf(const FileInfo* info) const {
        const std::less<const FileInfo*> before;
        auto it = m_starts.upper_bound(info);
        if (!info || it == m_starts.begin()) return std::nullopt;
        --it;
        const size_t block = it->second;
        const size_t blockSize = block == 0 ? m_firstSize : kFileInfoGrowth;
        if (!before(info, it->first + blockSize)) return std::nullopt;
        const size_t index =
            (block == 0 ? 0 : m_firstSize + (block - 1) * kFileInfoGrowth) + static_cast<size_t>(info - it->first);
        if (index >= m_size) return std::nullopt;
        return index;
    }

private:
    std::vector<std::unique_ptr<FileInfo[]>> m_blocks;
    std::map<const FileInfo*, size_t, std::less<const FileInfo*>> m_starts; // block address -> block number
    size_t m_size = 0, m_capacity = 0, m_firstSize = 0;
};
RecordArray g_fileInfos;
// Each key's first record, so a lookup does not walk the whole store.
std::unordered_map<std::string, size_t> g_byKey;
// Records [0, g_covered) are in the file or queued for it; a save beyond that appends the ones in between too, so
// the file never gets a gap.
size_t g_covered = 0;

// Saves waiting for the disk: record images by index, and a whole-file image, encoded under the record lock. The
// thread that queued them writes them after releasing it (whoever gets g_fileLock first writes everything queued).
using RecordImage = std::array<uint8_t, kFileInfoSize>;
std::mutex g_queueLock;
std::map<size_t, RecordImage> g_queued;
std::optional<std::vector<uint8_t>> g_queuedWhole;
// Records saved by WriteFileInfoAttempt, written without the journal. A record is in at most one of g_queued and
// g_queuedAttempts: a whole save supersedes a light one, and a light save of a record queued whole updates that.
std::map<size_t, RecordImage> g_queuedAttempts;
// Serialises the writes to the file. Taken without the record lock held; it may take the record lock inside.
std::mutex g_fileLock;
thread_local bool t_hasQueued = false;

bool lockHeldHere() {
    return g_lockOwner.load() == std::this_thread::get_id();
}

void takeRecordLock() {
    g_fileInfoLock.lock();
    g_lockOwner.store(std::this_thread::get_id());
}

std::string keyOf(const FileInfo& info) {
    return std::string(info.filename, strnlen(info.filename, kFileInfoKeySize));
}

void rebuildIndex() {
    g_byKey.clear();
    for (size_t i = 0; i < g_fileInfos.size(); ++i)
        g_byKey.emplace(keyOf(g_fileInfos[i]), i);
}

#define FI_FIELD(name, off, kind, count)                                                                               \
    { #name, off, shell::FieldKind::kind, count, offsetof(FileInfo, name) }

const std::vector<shell::FieldDesc> kFileInfoFields = {
    FI_FIELD(filename, 0, Bytes, 1024),     FI_FIELD(filesize, 1024, I64, 1),
    FI_FIELD(duration, 1032, F32, 1),       FI_FIELD(playPosition, 1036, F32, 1),
    FI_FIELD(thumbnailTime, 1040, F32, 1),  FI_FIELD(playDone, 1044, F32, 1),
    FI_FIELD(title, 1048, Bytes, 64),       FI_FIELD(album, 1112, Bytes, 64),
    FI_FIELD(artist, 1176, Bytes, 64),      FI_FIELD(width, 1240, I32, 1),
    FI_FIELD(height, 1244, I32, 1),         FI_FIELD(decodingMethod, 1248, I32, 1),
    FI_FIELD(audioIndex, 1252, I32, 1),     FI_FIELD(videoIndex, 1256, I32, 1),
    FI_FIELD(sub1index, 1260, I32, 1),      FI_FIELD(sub2index, 1264, I32, 1),
    FI_FIELD(sub1delay, 1268, F32, 1),      FI_FIELD(sub2delay, 1272, F32, 1),
    FI_FIELD(openFailed, 1276, I32, 1),     FI_FIELD(crashed, 1280, I32, 1),
    FI_FIELD(firstTry, 1284, I32, 1),       FI_FIELD(useHWDecoding, 1288, I32, 1),
    FI_FIELD(useColorEffect, 1292, I32, 1), FI_FIELD(colorEffect, 1296, F32, 8),
    FI_FIELD(encoding, 1328, I32, 1),       FI_FIELD(audioBoost, 1332, F32, 1),
    FI_FIELD(audioDelay, 1336, F32, 1),     FI_FIELD(reserved, 1340, F32, 6),
    FI_FIELD(padding, 1364, Bytes, 4),
};

#undef FI_FIELD

// The bytes of a record a thumbnail attempt changes: duration, thumbnailTime, the tags, the size and openFailed lie
// in [from, marker); crashed and firstTry in [marker, end).
struct AttemptSpans {
    size_t from, marker, end;
};
const AttemptSpans& attemptSpans() {
    static const AttemptSpans spans = [] {
        auto at = [](const char* name) { return shell::findField(kFileInfoFields, name)->fileOffset; };
        return AttemptSpans{at("duration"), at("crashed"), at("useHWDecoding")};
    }();
    return spans;
}

std::string oldFormKey(const char* name) {
    return shell::storeCutDocumentPath(shell::storeCurrentPath() + "/" + name);
}

void finiteOrZero(float& v) {
    if (!std::isfinite(v)) v = 0;
}

bool writeAllAt(int fd, const uint8_t* p, size_t n, off_t at) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, p, n, at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
        at += w;
    }
    return true;
}

// The journal of a write of records first .. first+count-1: a mark, first, count, the file's whole records when the
// journal was made, the records, and a checksum of all that. Journals of older builds ("...1") hold one record and
// no count.
const char kJournalMark[8] = {'K', 'F', 'I', 'J', 'R', 'N', 'L', '2'};
const char kJournalMarkV1[8] = {'K', 'F', 'I', 'J', 'R', 'N', 'L', '1'};
constexpr size_t kJournalHeader = sizeof kJournalMark + 3 * 8;
constexpr size_t kJournalV1Size = sizeof kJournalMark + 8 + kFileInfoSize + 8;

uint64_t fnv1a(const uint8_t* p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

} // namespace

namespace shell {

const std::vector<FieldDesc>& fileInfoFields() {
    return kFileInfoFields;
}

void encodeFileInfo(const FileInfo& info, uint8_t out[kFileInfoSize]) {
    std::memset(out, 0, kFileInfoSize);
    encodeRecord(kFileInfoFields, &info, out);
}

void decodeFileInfo(const uint8_t in[kFileInfoSize], FileInfo& info) {
    std::memset(&info, 0, sizeof info);
    decodeRecord(kFileInfoFields, in, &info);
}

void checkFileInfoRanges(FileInfo& info) {
    for (float* v : {&info.duration, &info.playPosition, &info.thumbnailTime, &info.playDone, &info.sub1delay,
                     &info.sub2delay, &info.audioBoost, &info.audioDelay})
        finiteOrZero(*v);
    for (float& v : info.colorEffect)
        finiteOrZero(v);
    if (info.playPosition < 0) info.playPosition = 0;
    if (info.duration < 0) info.duration = 0;
    if (info.width < 0) info.width = 0;
    if (info.height < 0) info.height = 0;
    if (info.decodingMethod < 0 || info.decodingMethod > 2) info.decodingMethod = 0;
    if (info.encoding < -1 || (info.encoding >> 16) > 99) info.encoding = -1;
}

FileInfo newFileInfo(const std::string& key) {
    FileInfo info;
    std::memset(&info, 0, sizeof info);
    info.sub2index = -1;
    info.encoding = -1;
    std::memcpy(info.filename, key.data(), std::min(key.size(), kFileInfoKeySize));
    return info;
}

std::string fileInfoKey(const std::string& name) {
    std::string::size_type end = name.find_last_not_of('/');
    if (end == std::string::npos) return std::string();
    std::string::size_type slash = name.rfind('/', end);
    return name.substr(slash == std::string::npos ? 0 : slash + 1,
                       end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

std::string fileInfoFilePath() {
    return platform::internalDataPath() + "/fileInfo.dat";
}

std::string fileInfoJournalPath() {
    return fileInfoFilePath() + ".journal";
}

bool writeFileInfoJournal(size_t first, const uint8_t* records, size_t count, uint64_t fileRecords) {
    std::vector<uint8_t> journal;
    try {
        journal.resize(kJournalHeader + count * kFileInfoSize + 8);
    } catch (const std::bad_alloc&) {
        return false;
    }
    std::memcpy(journal.data(), kJournalMark, sizeof kJournalMark);
    putLE64(journal.data() + 8, first);
    putLE64(journal.data() + 16, count);
    putLE64(journal.data() + 24, fileRecords);
    std::memcpy(journal.data() + kJournalHeader, records, count * kFileInfoSize);
    const size_t body = journal.size() - 8;
    putLE64(journal.data() + body, fnv1a(journal.data(), body));
    const std::string path = fileInfoJournalPath();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // Synced before the records are touched, so the journal is on disk whenever a part of a new record is.
    bool ok = writeAllAt(fd, journal.data(), journal.size(), 0) && ::fdatasync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok) ::unlink(path.c_str());
    return ok;
}

void replayFileInfoJournal() {
    const std::string path = fileInfoJournalPath();
    std::string journal;
    // A journal is a few records; anything far larger is not one of ours.
    if (!platform::readWholeFile(path, journal, 64u << 20)) return;
    const auto* j = reinterpret_cast<const uint8_t*>(journal.data());
    // What to finish: records [first, first + count) at their places, when the file is still the one the journal
    // was made for. A journal cut short or damaged was being written when the process died: the records themselves
    // were not touched.
    uint64_t first = 0, count = 0;
    bool valid = false, inFile = false;
    auto fileRecords = [](uint64_t bytes) { return bytes / kFileInfoSize; };
    int fd = ::open(fileInfoFilePath().c_str(), O_WRONLY | O_CLOEXEC);
    struct stat st {};
    const bool haveFile = fd >= 0 && ::fstat(fd, &st) == 0;
    const uint64_t now = haveFile ? fileRecords(static_cast<uint64_t>(st.st_size)) : 0;
    if (journal.size() >= kJournalHeader + 8 && std::memcmp(j, kJournalMark, sizeof kJournalMark) == 0) {
        first = getLE64(j + 8);
        count = getLE64(j + 16);
        const uint64_t then = getLE64(j + 24);
        valid = count > 0 && count <= (journal.size() - kJournalHeader - 8) / kFileInfoSize &&
                journal.size() == kJournalHeader + count * kFileInfoSize + 8 &&
                getLE64(j + journal.size() - 8) == fnv1a(j, journal.size() - 8);
        // In place: the file still holds what it held. Appended: it holds the old records, perhaps with a part or
        // all of the new ones. A file replaced or emptied since (a settings reset) holds something else.
        inFile = valid && first <= then && then <= now && now <= std::max(then, first + count);
    } else if (journal.size() == kJournalV1Size && std::memcmp(j, kJournalMarkV1, sizeof kJournalMarkV1) == 0) {
        first = getLE64(j + 8);
        count = 1;
        valid = getLE64(j + 16 + kFileInfoSize) == fnv1a(j, 16 + kFileInfoSize);
        inFile = valid && first < now;
    }
    bool keep = false;
    if (inFile && haveFile) {
        const uint8_t* records = j + (std::memcmp(j, kJournalMark, sizeof kJournalMark) == 0 ? kJournalHeader : 16);
        const bool done = writeAllAt(fd, records, count * kFileInfoSize, static_cast<off_t>(first * kFileInfoSize)) &&
                          ::fdatasync(fd) == 0;
        if (!done) {
            qWarning("fileInfo.dat: an interrupted save could not be finished: %s", std::strerror(errno));
            keep = true;
        }
    }
    if (fd >= 0) ::close(fd);
    if (!keep) ::unlink(path.c_str());
}

} // namespace shell

std::string FileInfoText(const char* field, size_t size) {
    return std::string(field, strnlen(field, size));
}

FileInfo* GetFileInfoPathName(const char* key) {
    const auto it = g_byKey.find(std::string(key, strnlen(key, kFileInfoKeySize)));
    return it == g_byKey.end() ? nullptr : &g_fileInfos[it->second];
}

FileInfo* GetFileInfo(const char* name) {
    return GetFileInfoPathName(oldFormKey(name).c_str());
}

FileInfo* AddFileInfo(const FileInfo& info, const char* name) {
    // Older versions keyed a record by its Documents-relative path; such a record is taken over in place.
    if (FileInfo* old = GetFileInfo(name)) {
        *old = info;
        rebuildIndex();
        return old;
    }
    const size_t count = g_fileInfos.size();
    try {
        g_fileInfos.push_back(info);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    try {
        g_byKey.emplace(keyOf(info), count);
    } catch (const std::bad_alloc&) {
        g_fileInfos.pop_back();
        return nullptr;
    }
    return &g_fileInfos.back();
}

FileInfo* CreateFileInfo(const char* name) {
    const std::string key = shell::fileInfoKey(name);
    if (FileInfo* found = GetFileInfoPathName(key.c_str())) return found;
    shell::storeSetBackupAttribute(name, GetSettingValue()->useITunesBackup != 0);
    if (!AddFileInfo(shell::newFileInfo(key), name)) return nullptr;
    // A key of 1024 bytes or more was cut short in the record; the bounded lookup still finds it.
    return GetFileInfoPathName(key.c_str());
}

FileInfo* CreateFileInfoWithLock(const char* name, int browser) {
    if (!name) return nullptr;
    takeRecordLock();
    FileInfo* info = CreateFileInfo(browser ? "browser" : name);
    if (!info) ReleaseFileInfoWithUnlock();
    return info;
}

FileInfo* FindFileInfoWithLock(const char* name) {
    if (!name) return nullptr;
    takeRecordLock();
    FileInfo* info = GetFileInfoPathName(shell::fileInfoKey(name).c_str());
    if (!info) info = GetFileInfo(name);
    if (!info) ReleaseFileInfoWithUnlock();
    return info;
}

namespace {

bool writeWholeImage(const std::vector<uint8_t>& image) {
    if (!platform::writeFileAtomically(shell::fileInfoFilePath(), image.data(), image.size())) {
        qWarning("fileInfo.dat could not be saved: %s", std::strerror(errno));
        return false;
    }
    // The new file holds every record, so a journal left by a failed single write has nothing more to give.
    ::unlink(shell::fileInfoJournalPath().c_str());
    return true;
}

// Every record as the file's image. Call under the record lock; what was queued is in it, so the queue is emptied.
bool encodeWholeImage(std::vector<uint8_t>& image) {
    try {
        image.resize(g_fileInfos.size() * kFileInfoSize);
    } catch (const std::bad_alloc&) {
        qWarning("fileInfo.dat could not be saved: out of memory");
        return false;
    }
    for (size_t i = 0; i < g_fileInfos.size(); ++i)
        shell::encodeFileInfo(g_fileInfos[i], image.data() + i * kFileInfoSize);
    g_covered = g_fileInfos.size();
    std::lock_guard queue(g_queueLock);
    g_queued.clear();
    g_queuedAttempts.clear();
    g_queuedWhole.reset();
    return true;
}

// The fallback when records cannot be written where they belong: the whole file anew, from memory.
bool rewriteWholeFile() {
    std::vector<uint8_t> image;
    takeRecordLock();
    const bool encoded = encodeWholeImage(image);
    g_lockOwner.store({});
    g_fileInfoLock.unlock();
    return encoded && writeWholeImage(image);
}

// Opens "fileInfo.dat" to write records at their places, giving the number of whole records it holds; -1 when it
// cannot.
int openRecordFile(uint64_t& fileRecords) {
    const int fd = ::open(shell::fileInfoFilePath().c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return -1;
    }
    fileRecords = static_cast<uint64_t>(st.st_size) / kFileInfoSize;
    return fd;
}

// Writes queued records at their places, each run of neighbours in one write: in place or appended at the file's end,
// with the journal. False when they could not all be written there.
bool writeRecordRuns(const std::map<size_t, RecordImage>& records) {
    uint64_t fileRecords = 0;
    const int fd = openRecordFile(fileRecords);
    if (fd < 0) return false;
    bool ok = true;
    std::vector<uint8_t> run;
    for (auto it = records.begin(); ok && it != records.end();) {
        const size_t first = it->first;
        size_t next = first;
        run.clear();
        for (; it != records.end() && it->first == next; ++it, ++next)
            run.insert(run.end(), it->second.begin(), it->second.end());
        // A record past the end with a gap before it would leave zero records for later loads.
        if (first > fileRecords) {
            ok = false;
            break;
        }
        const bool appends = next > fileRecords;
        // An in-place write killed half-way would leave a record mixed from two saves. The journal holds the whole
        // new records first, and the next start finishes the write from it. On a full disk the journal cannot be
        // written; an existing record is then written in place all the same, since keeping the position matters
        // more there, but the file does not grow without it.
        const bool journaled = shell::writeFileInfoJournal(first, run.data(), next - first, fileRecords);
        if (appends && !journaled) {
            ok = false;
            break;
        }
        ok = writeAllAt(fd, run.data(), run.size(), static_cast<off_t>(first * kFileInfoSize)) &&
             (!journaled || ::fdatasync(fd) == 0);
        // Once the records are whole on disk, no journal may replay older ones over them.
        if (ok && journaled) ::unlink(shell::fileInfoJournalPath().c_str());
        fileRecords = std::max<uint64_t>(fileRecords, next);
    }
    return ::close(fd) == 0 && ok;
}

// Writes the records of WriteFileInfoAttempt: in place only the attempt's fields, crashed and firstTry last and on
// their own (8 aligned bytes, which a kill cannot cut in two); records past the file's end appended whole, each run
// in one write. Nothing is flushed to the disk. False when they could not all be written there.
bool writeAttemptRecords(const std::map<size_t, RecordImage>& records) {
    uint64_t fileRecords = 0;
    const int fd = openRecordFile(fileRecords);
    if (fd < 0) return false;
    bool ok = true;
    const AttemptSpans& span = attemptSpans();
    std::vector<uint8_t> run;
    for (auto it = records.begin(); ok && it != records.end();) {
        const size_t index = it->first;
        const off_t base = static_cast<off_t>(index * kFileInfoSize);
        if (index < fileRecords) {
            const uint8_t* image = it->second.data();
            ok = writeAllAt(fd, image + span.from, span.marker - span.from, base + static_cast<off_t>(span.from)) &&
                 writeAllAt(fd, image + span.marker, span.end - span.marker, base + static_cast<off_t>(span.marker));
            ++it;
            continue;
        }
        // A record past the end with a gap before it would leave zero records for later loads.
        if (index > fileRecords) {
            ok = false;
            break;
        }
        run.clear();
        size_t next = index;
        for (; it != records.end() && it->first == next; ++it, ++next)
            run.insert(run.end(), it->second.begin(), it->second.end());
        ok = writeAllAt(fd, run.data(), run.size(), base);
        fileRecords = next;
    }
    return ::close(fd) == 0 && ok;
}

// Writes everything queued so far, by whichever thread queued it. Never called with the record lock held.
bool flushQueuedWrites() {
    std::lock_guard file(g_fileLock);
    std::map<size_t, RecordImage> records, attempts;
    std::optional<std::vector<uint8_t>> whole;
    {
        std::lock_guard queue(g_queueLock);
        records.swap(g_queued);
        attempts.swap(g_queuedAttempts);
        whole.swap(g_queuedWhole);
    }
    bool ok = true;
    if (whole) ok = writeWholeImage(*whole);
    // A whole rewrite takes every record from memory, the attempts' too.
    const bool rewrite =
        (!records.empty() && !writeRecordRuns(records)) || (!attempts.empty() && !writeAttemptRecords(attempts));
    if (rewrite) ok = rewriteWholeFile() && ok;
    return ok;
}

} // namespace

bool ReleaseFileInfoWithUnlock() {
    // Unlocking a lock this thread does not hold would free another thread's hold on the records.
    if (!lockHeldHere()) {
        qCritical("the record lock was released where it is not held");
        return false;
    }
    g_lockOwner.store({});
    g_fileInfoLock.unlock();
    if (!t_hasQueued) return true;
    t_hasQueued = false;
    return flushQueuedWrites();
}

bool ClearAllFileInfo() {
    takeRecordLock();
    ClearFileInfo();
    const bool encoded = WriteFileInfo();
    return ReleaseFileInfoWithUnlock() && encoded;
}

void ClearFileInfo() {
    g_fileInfos.clear();
    g_byKey.clear();
    g_covered = 0;
    std::lock_guard queue(g_queueLock);
    g_queued.clear();
    g_queuedAttempts.clear();
}

size_t GetFileInfoCount() {
    return g_fileInfos.size();
}
size_t GetFileInfoCapacity() {
    return g_fileInfos.capacity();
}
FileInfo* GetFileInfoAt(size_t index) {
    return index < g_fileInfos.size() ? &g_fileInfos[index] : nullptr;
}

bool WriteFileInfo() {
    // Without the record lock (start-up, tools) it is taken here, so the write itself still happens outside it.
    const bool held = lockHeldHere();
    if (!held) takeRecordLock();
    std::vector<uint8_t> image;
    const bool encoded = encodeWholeImage(image);
    if (encoded) {
        std::lock_guard queue(g_queueLock);
        g_queuedWhole = std::move(image);
        t_hasQueued = true;
    }
    if (!held) return ReleaseFileInfoWithUnlock() && encoded;
    return encoded;
}

namespace {

// Queues the record at `info`, with the records created since the last save that lie before it, so the file gets no
// gap. Call under the record lock.
bool queueRecord(const FileInfo* info, bool attempt) {
    const std::optional<size_t> index = g_fileInfos.indexOf(info);
    if (!index) return false;
    std::lock_guard queue(g_queueLock);
    for (size_t i = std::min(g_covered, *index); i <= *index; ++i) {
        if (i != *index && i < g_covered) continue;
        const auto whole = g_queued.find(i);
        if (attempt && whole == g_queued.end()) {
            shell::encodeFileInfo(g_fileInfos[i], g_queuedAttempts[i].data());
        } else {
            g_queuedAttempts.erase(i);
            shell::encodeFileInfo(g_fileInfos[i], g_queued[i].data());
        }
    }
    g_covered = std::max(g_covered, *index + 1);
    t_hasQueued = true;
    return true;
}

bool queueRecordLocked(const FileInfo* info, bool attempt) {
    const bool held = lockHeldHere();
    if (!held) takeRecordLock();
    const bool queued = queueRecord(info, attempt);
    if (!held) return ReleaseFileInfoWithUnlock() && queued;
    return queued;
}

} // namespace

bool WriteSingleFileInfo(const FileInfo* info) {
    return queueRecordLocked(info, false);
}

bool WriteFileInfoAttempt(const FileInfo* info) {
    return queueRecordLocked(info, true);
}

void ReadFileInfo() {
    ClearFileInfo();
    std::lock_guard file(g_fileLock);
    shell::replayFileInfoJournal();
    int fd = ::open(shell::fileInfoFilePath().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    const size_t count = ::fstat(fd, &st) == 0 ? static_cast<size_t>(st.st_size) / kFileInfoSize : 0;
    if (count > 0) {
        try {
            g_fileInfos.reserve(count + kFileInfoGrowth);
        } catch (const std::bad_alloc&) {
        }
    }
    // Keep every whole record up to the first one that cannot be read; a partial record at the end is ignored.
    std::vector<uint8_t> image;
    constexpr size_t kBatch = 256; // records per read
    for (size_t i = 0; i < count;) {
        const size_t n = std::min(kBatch, count - i);
        image.resize(n * kFileInfoSize);
        size_t got = 0;
        while (got < image.size()) {
            ssize_t r =
                ::pread(fd, image.data() + got, image.size() - got, static_cast<off_t>(i * kFileInfoSize + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        const size_t whole = got / kFileInfoSize;
        bool stop = false;
        for (size_t k = 0; k < whole && !stop; ++k) {
            FileInfo info;
            shell::decodeFileInfo(image.data() + k * kFileInfoSize, info);
            shell::checkFileInfoRanges(info);
            try {
                if (g_fileInfos.size() == g_fileInfos.capacity())
                    g_fileInfos.reserve(g_fileInfos.capacity() + kFileInfoGrowth);
                g_fileInfos.push_back(info);
            } catch (const std::bad_alloc&) {
                stop = true;
            }
        }
        if (stop || whole < n) break;
        i += n;
    }
    ::close(fd);
    rebuildIndex();
    g_covered = g_fileInfos.size();
}
