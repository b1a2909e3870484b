#pragma once
// Per-file records: for every media file that was played or given a thumbnail, one 1368-byte record, found by the
// file's last path component ("browser" for what the web browser plays). All records live in one array in memory,
// guarded by one process-wide lock, and are saved back to back in ".__InternalData__/fileInfo.dat".
#include "shell/RecordLayout.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct FileInfo {
    char filename[1024]; // key; NUL-padded, not terminated when 1024 bytes long
    int64_t filesize;    // not maintained: always 0
    float duration;      // seconds
    float playPosition;  // resume position, seconds
    float thumbnailTime; // cached thumbnail position, seconds; -1 = no thumbnail possible
    float playDone;      // 1.0 once played to the end
    char title[64];      // tag texts; not terminated when 64 bytes long (read them with FileInfoText)
    char album[64];
    char artist[64];
    int32_t width;
    int32_t height;
    int32_t decodingMethod; // 0 follow the setting, otherwise decoding mode n-1 (1 software, 2 hardware)
    int32_t audioIndex;
    int32_t videoIndex; // unused, 0
    int32_t sub1index;
    int32_t sub2index; // -1 on a new record
    float sub1delay;
    float sub2delay;
    int32_t openFailed;    // opening for a thumbnail failed
    int32_t crashed;       // set before the first decoding attempt, cleared when the position is written
    int32_t firstTry;      // thumbnail attempt counter
    int32_t useHWDecoding; // unused, 0
    int32_t useColorEffect;
    float colorEffect[8];
    int32_t encoding; // SubtitleEncoding; -1 = use SettingValue.subtitleEncoding
    float audioBoost;
    float audioDelay;
    float reserved[6];
    uint8_t padding[4];
};

constexpr size_t kFileInfoSize = 1368; // bytes of one record in "fileInfo.dat"
constexpr size_t kFileInfoKeySize = 1024;
constexpr size_t kFileInfoGrowth = 16; // the array grows this many records at a time

// Takes the record lock and returns the record for the name's last path component ("browser" when `browser` is
// non-zero), creating it when absent. Release with ReleaseFileInfoWithUnlock. Without a name (nullptr) it returns
// nullptr and takes no lock. The pointer is valid only while the lock is held.
FileInfo* CreateFileInfoWithLock(const char* name, int browser);
// Releases the record lock, then writes what WriteSingleFileInfo and WriteFileInfo queued under it, so no disk flush
// happens while the lock is held. False when some of that could not be saved.
bool ReleaseFileInfoWithUnlock();
// The same for a record that exists already: nullptr (and no lock held) when the name has none.
FileInfo* FindFileInfoWithLock(const char* name);

// Saves one record at its place in "fileInfo.dat": in place, or appended (with any newer records before it) when the
// file does not hold it yet; falls back to a whole write when it cannot. Under the lock, the record is encoded at
// once and written when the lock is released; without it, it is written before this returns.
bool WriteSingleFileInfo(const FileInfo* info);
// The save of a record whose thumbnail attempt is marked in it (`crashed` set) or has just ended. The marker only
// keeps a file that took the process down from being tried again, so this save costs little and flushes nothing:
// only the fields an attempt changes are written in place, without the journal, and `crashed` goes last in a write
// of its own, so a save cut short leaves the attempt marked; a record the file does not hold yet is appended whole
// (with any newer records before it), and one cut short at the end is dropped at the next load. No other record is
// touched. Locking as for WriteSingleFileInfo.
bool WriteFileInfoAttempt(const FileInfo* info);
// Writes every record, replacing the file whole; under the lock, when the lock is released.
bool WriteFileInfo();
// Loads "fileInfo.dat" at launch, after finishing a single-record write that was cut short. Every whole record before
// a damaged or missing end is kept.
void ReadFileInfo();
// Empties the store in memory. The caller holds the lock.
void ClearFileInfo();
// Empties the store and "fileInfo.dat", taking the lock itself: no record is made to take it with, so this works
// when no record can be allocated. False when the file could not be written.
bool ClearAllFileInfo();

// Steps of the above, without locking.
FileInfo* CreateFileInfo(const char* name);
FileInfo* GetFileInfoPathName(const char* key);
FileInfo* AddFileInfo(const FileInfo& info, const char* name);
FileInfo* GetFileInfo(const char* name);

// Store size, for the settings screen and tests. Call under the lock.
size_t GetFileInfoCount();
size_t GetFileInfoCapacity();
FileInfo* GetFileInfoAt(size_t index);

// A fixed-size text field of a record as a string, stopping at the first NUL or the field's end.
std::string FileInfoText(const char* field, size_t size);
template <size_t N> std::string FileInfoText(const char (&field)[N]) {
    return FileInfoText(field, N);
}

namespace shell {

const std::vector<FieldDesc>& fileInfoFields();
void encodeFileInfo(const FileInfo& info, uint8_t out[kFileInfoSize]);
void decodeFileInfo(const uint8_t in[kFileInfoSize], FileInfo& info);
// Brings values read from the file into the ranges their users expect.
void checkFileInfoRanges(FileInfo& info);
// A new record: all zero, sub2index -1, encoding -1, the key copied with at most 1024 bytes.
FileInfo newFileInfo(const std::string& key);
// The key of a name: its last path component.
std::string fileInfoKey(const std::string& name);

std::string fileInfoFilePath();
// "fileInfo.dat.journal": the records of a write in progress, so a write cut short by a kill is finished
// at the next start rather than leaving a record mixed from two saves.
std::string fileInfoJournalPath();
// The journal of a write of `count` records from index `first`, made while the file held `fileRecords` whole records.
bool writeFileInfoJournal(size_t first, const uint8_t* records, size_t count, uint64_t fileRecords);
// Finishes the write a journal describes, when it is whole and the file is still the one it was made for (the same
// records, or those with a part of the appended ones), and removes it.
void replayFileInfoJournal();

} // namespace shell
