#include "shell/FileInfo.h"

#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Paths.h"
#include "shell/SettingValue.h"
#include "shell/StoreServices.h"

#include <QDebug>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The record lock: one process-wide mutex over g_fileInfos, taken by CreateFileInfoWithLock and released by
// ReleaseFileInfoWithUnlock.
std::mutex g_fileInfoLock;
// The records. Capacity grows in steps of kFileInfoGrowth, so a record pointer stays valid until an append that grows
// the array.
std::vector<FileInfo> g_fileInfos;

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

// The journal of one single-record write: a mark, the record's index, the record and a checksum of all three.
const char kJournalMark[8] = {'K', 'F', 'I', 'J', 'R', 'N', 'L', '1'};
constexpr size_t kJournalSize = sizeof kJournalMark + 8 + kFileInfoSize + 8;

uint64_t fnv1a(const uint8_t* p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

void putLE64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t getLE64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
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

bool writeFileInfoJournal(size_t index, const uint8_t record[kFileInfoSize]) {
    uint8_t journal[kJournalSize];
    std::memcpy(journal, kJournalMark, sizeof kJournalMark);
    putLE64(journal + 8, index);
    std::memcpy(journal + 16, record, kFileInfoSize);
    putLE64(journal + 16 + kFileInfoSize, fnv1a(journal, 16 + kFileInfoSize));
    const std::string path = fileInfoJournalPath();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // Synced before the record is touched, so the journal is on disk whenever a part of the new record is.
    bool ok = writeAllAt(fd, journal, sizeof journal, 0) && ::fdatasync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok) ::unlink(path.c_str());
    return ok;
}

void replayFileInfoJournal() {
    const std::string path = fileInfoJournalPath();
    int jfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (jfd < 0) return;
    uint8_t journal[kJournalSize + 1];
    size_t got = 0;
    while (got < sizeof journal) {
        const ssize_t n = ::read(jfd, journal + got, sizeof journal - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(jfd);
    // A journal cut short or damaged was being written when the process died: the record itself was not touched.
    bool keep = false;
    if (got == kJournalSize && std::memcmp(journal, kJournalMark, sizeof kJournalMark) == 0 &&
        getLE64(journal + 16 + kFileInfoSize) == fnv1a(journal, 16 + kFileInfoSize)) {
        const uint64_t index = getLE64(journal + 8);
        int fd = ::open(fileInfoFilePath().c_str(), O_WRONLY | O_CLOEXEC);
        struct stat st {};
        // A file replaced or emptied since (a settings reset) no longer has the record: nothing to finish.
        if (fd >= 0 && ::fstat(fd, &st) == 0 && index < static_cast<uint64_t>(st.st_size) / kFileInfoSize) {
            const bool done = writeAllAt(fd, journal + 16, kFileInfoSize, static_cast<off_t>(index * kFileInfoSize)) &&
                              ::fdatasync(fd) == 0;
            if (!done) {
                qWarning("fileInfo.dat: an interrupted save could not be finished: %s", std::strerror(errno));
                keep = true;
            }
        }
        if (fd >= 0) ::close(fd);
    }
    if (!keep) ::unlink(path.c_str());
}

} // namespace shell

std::string FileInfoText(const char* field, size_t size) {
    return std::string(field, strnlen(field, size));
}

FileInfo* GetFileInfoPathName(const char* key) {
    for (FileInfo& info : g_fileInfos)
        if (std::strncmp(info.filename, key, kFileInfoKeySize) == 0) return &info;
    return nullptr;
}

FileInfo* GetFileInfo(const char* name) {
    return GetFileInfoPathName(oldFormKey(name).c_str());
}

FileInfo* AddFileInfo(const FileInfo& info, const char* name) {
    // Older versions keyed a record by its Documents-relative path; such a record is taken over in place.
    if (FileInfo* old = GetFileInfo(name)) {
        *old = info;
        return old;
    }
    try {
        if (g_fileInfos.size() == g_fileInfos.capacity()) g_fileInfos.reserve(g_fileInfos.capacity() + kFileInfoGrowth);
        g_fileInfos.push_back(info);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return &g_fileInfos.back();
}

FileInfo* CreateFileInfo(const char* name) {
    const std::string key = shell::fileInfoKey(name);
    if (FileInfo* found = GetFileInfoPathName(key.c_str())) return found;
    shell::storeSetBackupAttribute(name, GetSettingValue()->useITunesBackup != 0);
    if (!AddFileInfo(shell::newFileInfo(key), name)) return nullptr;
    // A key of 1024 bytes or more was cut short in the record; the bounded compare still finds it.
    return GetFileInfoPathName(key.c_str());
}

FileInfo* CreateFileInfoWithLock(const char* name, int browser) {
    if (!name) return nullptr;
    g_fileInfoLock.lock();
    FileInfo* info = CreateFileInfo(browser ? "browser" : name);
    if (!info) g_fileInfoLock.unlock();
    return info;
}

FileInfo* FindFileInfoWithLock(const char* name) {
    if (!name) return nullptr;
    g_fileInfoLock.lock();
    FileInfo* info = GetFileInfoPathName(shell::fileInfoKey(name).c_str());
    if (!info) info = GetFileInfo(name);
    if (!info) g_fileInfoLock.unlock();
    return info;
}

void ReleaseFileInfoWithUnlock() {
    g_fileInfoLock.unlock();
}

void ClearFileInfo() {
    g_fileInfos.clear();
    g_fileInfos.shrink_to_fit();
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
    std::vector<uint8_t> image;
    try {
        image.resize(g_fileInfos.size() * kFileInfoSize);
    } catch (const std::bad_alloc&) {
        qWarning("fileInfo.dat could not be saved: out of memory");
        return false;
    }
    for (size_t i = 0; i < g_fileInfos.size(); ++i)
        shell::encodeFileInfo(g_fileInfos[i], image.data() + i * kFileInfoSize);
    if (!platform::writeFileAtomically(shell::fileInfoFilePath(), image.data(), image.size())) {
        qWarning("fileInfo.dat could not be saved: %s", std::strerror(errno));
        return false;
    }
    // The new file holds every record, so a journal left by a failed single write has nothing more to give.
    ::unlink(shell::fileInfoJournalPath().c_str());
    return true;
}

bool WriteSingleFileInfo(const FileInfo* info) {
    const std::less<const FileInfo*> before;
    if (!info || g_fileInfos.empty() || before(info, g_fileInfos.data()) ||
        !before(info, g_fileInfos.data() + g_fileInfos.size()))
        return false;
    const size_t index = static_cast<size_t>(info - g_fileInfos.data());
    int fd = ::open(shell::fileInfoFilePath().c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return WriteFileInfo();
    // A record past the file's end goes through the whole write, so no zero-filled gap is left for later loads.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < (index + 1) * kFileInfoSize) {
        ::close(fd);
        return WriteFileInfo();
    }
    uint8_t image[kFileInfoSize];
    shell::encodeFileInfo(*info, image);
    // An in-place write killed half-way would leave a record mixed from two saves. The journal holds the whole new
    // record first, and the next start finishes the write from it. On a full disk the journal cannot be written;
    // the record is then written in place all the same, since keeping the position matters more there.
    const bool journaled = shell::writeFileInfoJournal(index, image);
    const bool written = writeAllAt(fd, image, sizeof image, static_cast<off_t>(index * kFileInfoSize)) &&
                         (!journaled || ::fdatasync(fd) == 0);
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) return WriteFileInfo();
    // The record is whole on disk: no journal may replay an older one over it.
    ::unlink(shell::fileInfoJournalPath().c_str());
    return true;
}

void ReadFileInfo() {
    ClearFileInfo();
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
    uint8_t image[kFileInfoSize];
    for (size_t i = 0; i < count; ++i) {
        size_t got = 0;
        while (got < kFileInfoSize) {
            ssize_t n = ::pread(fd, image + got, kFileInfoSize - got, static_cast<off_t>(i * kFileInfoSize + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (got < kFileInfoSize) break;
        FileInfo info;
        shell::decodeFileInfo(image, info);
        shell::checkFileInfoRanges(info);
        try {
            if (g_fileInfos.size() == g_fileInfos.capacity())
                g_fileInfos.reserve(g_fileInfos.capacity() + kFileInfoGrowth);
            g_fileInfos.push_back(info);
        } catch (const std::bad_alloc&) {
            break;
        }
    }
    ::close(fd);
}
