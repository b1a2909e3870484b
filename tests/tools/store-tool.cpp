// Drives the settings and per-file record stores on a given Documents root, for the Python tests.
//
//   store-tool DOCS read                        start-up load only (ReadInformation)
//   store-tool DOCS save                        load, then save the settings
//   store-tool DOCS reset                       load, apply the defaults, save
//   store-tool DOCS set FIELD VALUE [...]       load, change settings fields, save
//   store-tool DOCS dump                        load, print settings, runtime values and records as JSON
//   store-tool DOCS fileinfo add NAME [--browser] [FIELD VALUE ...]
//                                               load, find or create NAME's record, change fields, write it in place
//   store-tool DOCS fileinfo write              load, write every record whole
//   store-tool DOCS fileinfo clear              load, clear the records and write the empty file
//   store-tool DOCS save-loop N [ORDER]         load, create N records, then save for ever, by turns one record at
//                                               a time (adding records as it goes) and both files whole (kill
//                                               tests; ORDER 1 starts whole)
//   store-tool DOCS kill-loop N KILLS SEED      save-loop in a child killed KILLS times at random moments; after
//                                               each kill, load and print what was found as one JSON line
//
// Exit status: 0 done, 1 a save failed, 2 bad arguments.
#include "platform/foundation/Paths.h"
#include "shell/FileInfo.h"
#include "shell/SettingValue.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using shell::FieldDesc;
using shell::FieldKind;

namespace {

int usage() {
    std::fprintf(stderr, "usage: store-tool DOCS read|save|reset|set|dump|fileinfo|save-loop ...\n");
    return 2;
}

QString hexBytes(const uint8_t* p, size_t n) {
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(p), n).toHex());
}

bool isText(const FieldDesc& f) {
    return !std::strcmp(f.name, "browserAddress") || !std::strcmp(f.name, "filename") ||
           !std::strcmp(f.name, "title") || !std::strcmp(f.name, "album") || !std::strcmp(f.name, "artist");
}

QJsonObject toJson(const std::vector<FieldDesc>& fields, const void* record) {
    QJsonObject out;
    const auto* base = static_cast<const uint8_t*>(record);
    for (const FieldDesc& f : fields) {
        const uint8_t* p = base + f.memoryOffset;
        QJsonArray values;
        for (size_t i = 0; i < (f.kind == FieldKind::Bytes ? 1 : f.count); ++i) {
            switch (f.kind) {
            case FieldKind::I32: {
                int32_t v;
                std::memcpy(&v, p + 4 * i, 4);
                values.append(v);
                break;
            }
            case FieldKind::F32: {
                float v;
                std::memcpy(&v, p + 4 * i, 4);
                values.append(static_cast<double>(v));
                break;
            }
            case FieldKind::I64: {
                int64_t v;
                std::memcpy(&v, p + 8 * i, 8);
                values.append(static_cast<qint64>(v));
                break;
            }
            case FieldKind::Bytes:
                if (isText(f))
                    values.append(QString::fromUtf8(FileInfoText(reinterpret_cast<const char*>(p), f.count)));
                else
                    values.append(hexBytes(p, f.count));
                break;
            }
        }
        out.insert(QString::fromLatin1(f.name), values.size() == 1 ? values[0] : QJsonValue(values));
    }
    return out;
}

bool setField(const std::vector<FieldDesc>& fields, void* record, const std::string& name, const std::string& value) {
    const FieldDesc* f = shell::findField(fields, name);
    if (!f) {
        std::fprintf(stderr, "store-tool: no field %s\n", name.c_str());
        return false;
    }
    auto* p = static_cast<uint8_t*>(record) + f->memoryOffset;
    switch (f->kind) {
    case FieldKind::I32: {
        int32_t v = static_cast<int32_t>(std::strtoll(value.c_str(), nullptr, 0));
        for (size_t i = 0; i < f->count; ++i)
            std::memcpy(p + 4 * i, &v, 4);
        break;
    }
    case FieldKind::F32: {
        float v = std::strtof(value.c_str(), nullptr);
        for (size_t i = 0; i < f->count; ++i)
            std::memcpy(p + 4 * i, &v, 4);
        break;
    }
    case FieldKind::I64: {
        int64_t v = std::strtoll(value.c_str(), nullptr, 0);
        std::memcpy(p, &v, 8);
        break;
    }
    case FieldKind::Bytes:
        std::memset(p, 0, f->count);
        std::memcpy(p, value.data(), std::min(value.size(), f->count));
        break;
    }
    return true;
}

void dump() {
    QJsonObject root;
    root.insert(QStringLiteral("settings"), toJson(shell::settingValueFields(), GetSettingValue()));
    const GlobalValue* g = GetGlobalValue();
    QJsonObject global{{QStringLiteral("systemVersion"), static_cast<double>(g->systemVersion.load())},
                       {QStringLiteral("videoAspect"), static_cast<double>(g->videoAspect.load())},
                       {QStringLiteral("renderScaleX"), static_cast<double>(g->renderScaleX.load())},
                       {QStringLiteral("renderScaleY"), static_cast<double>(g->renderScaleY.load())},
                       {QStringLiteral("menuSlideWidth"), static_cast<double>(g->menuSlideWidth.load())},
                       {QStringLiteral("inBackground"), g->inBackground.load()}};
    root.insert(QStringLiteral("global"), global);
    QJsonArray records;
    for (size_t i = 0; i < GetFileInfoCount(); ++i)
        records.append(toJson(shell::fileInfoFields(), GetFileInfoAt(i)));
    root.insert(QStringLiteral("fileInfo"),
                QJsonObject{{QStringLiteral("count"), static_cast<qint64>(GetFileInfoCount())},
                            {QStringLiteral("capacity"), static_cast<qint64>(GetFileInfoCapacity())},
                            {QStringLiteral("records"), records}});
    std::fputs(QJsonDocument(root).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fputc('\n', stdout);
}

int fileinfo(int argc, char** argv) {
    if (argc < 1) return usage();
    const std::string cmd = argv[0];
    if (cmd == "add") {
        if (argc < 2) return usage();
        int i = 2;
        int browser = 0;
        if (i < argc && std::string(argv[i]) == "--browser") {
            browser = 1;
            ++i;
        }
        FileInfo* info = CreateFileInfoWithLock(argv[1], browser);
        if (!info) return 1;
        bool ok = true;
        for (; i + 1 < argc; i += 2)
            ok = setField(shell::fileInfoFields(), info, argv[i], argv[i + 1]) && ok;
        ok = WriteSingleFileInfo(info) && ok;
        ok = ReleaseFileInfoWithUnlock() && ok;
        return ok ? 0 : 1;
    }
    if (cmd == "write") return WriteFileInfo() ? 0 : 1;
    if (cmd == "clear") {
        if (!CreateFileInfoWithLock("temp", 0)) return 1;
        ClearFileInfo();
        bool ok = WriteFileInfo();
        ok = ReleaseFileInfoWithUnlock() && ok;
        return ok ? 0 : 1;
    }
    return usage();
}

// Gives every field that the load keeps as it is the generation number n, so a record mixed from two saves shows.
void stampRecord(FileInfo& r, int32_t n) {
    const float f = static_cast<float>(n);
    r.duration = r.playPosition = r.thumbnailTime = r.playDone = f;
    r.sub1delay = r.sub2delay = r.audioBoost = r.audioDelay = f;
    for (float& c : r.colorEffect)
        c = f;
    r.width = r.height = r.audioIndex = r.sub1index = r.sub2index = n;
    r.openFailed = r.crashed = r.firstTry = r.useColorEffect = n;
    std::snprintf(r.title, sizeof r.title, "t%d", n);
    std::snprintf(r.album, sizeof r.album, "a%d", n);
    std::snprintf(r.artist, sizeof r.artist, "r%d", n);
}

// The fields a thumbnail attempt on a new file ends with, all from generation n.
void stampAttempt(FileInfo& r, int32_t n) {
    const float f = static_cast<float>(n);
    r.duration = r.thumbnailTime = f;
    r.width = r.height = n;
    r.openFailed = r.crashed = 0;
    r.firstTry = 1;
    std::snprintf(r.title, sizeof r.title, "t%d", n);
    std::snprintf(r.album, sizeof r.album, "a%d", n);
    std::snprintf(r.artist, sizeof r.artist, "r%d", n);
}

// Saves for ever, alternating a generation of single-record writes with one of whole-file writes (which comes first
// depends on `order`); generations go on from the highest one already stored. Each single-record generation n also
// adds two records, "added<n>a.mkv" (new, not written itself) and "added<n>b.mkv" (stamped n and written), which
// reach the file together as one append, then "marked<n>.mkv" as a thumbnail attempt saves it: marked, then done.
// Says "saving" on stdout once it starts saving, or writes one byte to readyFd when that is not -1.
[[noreturn]] void saveLoop(int records, int order, int readyFd = -1) {
    int32_t n = 0;
    const size_t stored = GetFileInfoCount();
    for (int r = 0; r < records; ++r) {
        FileInfo* info = CreateFileInfoWithLock(("file" + std::to_string(r) + ".mkv").c_str(), 0);
        if (info) n = std::max(n, static_cast<int32_t>(info->playPosition));
        ReleaseFileInfoWithUnlock();
    }
    if (GetFileInfoCount() != stored) WriteFileInfo();
    SettingValue* sv = GetSettingValue();
    if (readyFd < 0) {
        std::puts("saving");
        std::fflush(stdout);
    } else if (::write(readyFd, "r", 1) != 1) {
        std::_Exit(1);
    }
    for (++n;; ++n) {
        if ((n + order) % 8 != 0) {
            for (int i = 0; i < records; ++i) {
                FileInfo* info = CreateFileInfoWithLock(GetFileInfoAt(static_cast<size_t>(i))->filename, 0);
                stampRecord(*info, n);
                WriteSingleFileInfo(info);
                ReleaseFileInfoWithUnlock();
            }
            // After the stamps, so a restart goes on past n and never adds these names twice.
            CreateFileInfoWithLock(("added" + std::to_string(n) + "a.mkv").c_str(), 0);
            ReleaseFileInfoWithUnlock();
            FileInfo* added = CreateFileInfoWithLock(("added" + std::to_string(n) + "b.mkv").c_str(), 0);
            stampRecord(*added, n);
            WriteSingleFileInfo(added);
            ReleaseFileInfoWithUnlock();
            const std::string marked = "marked" + std::to_string(n) + ".mkv";
            FileInfo* attempt = CreateFileInfoWithLock(marked.c_str(), 0);
            attempt->thumbnailTime = -1;
            attempt->crashed = attempt->firstTry = 1;
            WriteFileInfoAttempt(attempt);
            ReleaseFileInfoWithUnlock();
            attempt = CreateFileInfoWithLock(marked.c_str(), 0);
            stampAttempt(*attempt, n);
            WriteFileInfoAttempt(attempt);
            ReleaseFileInfoWithUnlock();
        } else {
            // Each generation is recognisable in several places of both files, so a torn file shows.
            sv->reserved60 = n;
            std::snprintf(sv->browserAddress, sizeof sv->browserAddress, "http://example.invalid/%d", n);
            WriteSettingValue();
            for (int i = 0; i < records; ++i)
                stampRecord(*GetFileInfoAt(static_cast<size_t>(i)), n);
            WriteFileInfo();
        }
    }
}

// Kills a saving child KILLS times at random moments (fork, wait until it saves, then 0-10 ms, SIGKILL), and after
// each kill loads the stores as a start would and prints one JSON line of what it found: the settings generation,
// the size of fileInfo.dat, and every record with its fields.
int killLoop(int records, int kills, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pause(0, 10000);
    // Every record is on disk before the first kill.
    for (int r = 0; r < records; ++r) {
        CreateFileInfoWithLock(("file" + std::to_string(r) + ".mkv").c_str(), 0);
        ReleaseFileInfoWithUnlock();
    }
    if (!WriteFileInfo()) return 1;
    for (int k = 0; k < kills; ++k) {
        std::fflush(stdout);
        int ready[2];
        if (::pipe(ready) != 0) return 1;
        const pid_t pid = ::fork();
        if (pid < 0) return 1;
        if (pid == 0) {
            ::close(ready[0]);
            ReadInformation();
            saveLoop(records, k % 2, ready[1]);
        }
        ::close(ready[1]);
        char byte;
        const bool started = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        if (!started) return 1;
        ::usleep(static_cast<useconds_t>(pause(rng)));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ReadInformation();
        struct stat st {};
        ::stat(shell::fileInfoFilePath().c_str(), &st);
        QJsonArray recs;
        for (size_t i = 0; i < GetFileInfoCount(); ++i)
            recs.append(toJson(shell::fileInfoFields(), GetFileInfoAt(i)));
        const SettingValue* sv = GetSettingValue();
        const QJsonObject line{{QStringLiteral("reserved60"), sv->reserved60},
                               {QStringLiteral("browserAddress"), QString::fromUtf8(FileInfoText(sv->browserAddress))},
                               {QStringLiteral("fileInfoBytes"), static_cast<qint64>(st.st_size)},
                               {QStringLiteral("records"), recs}};
        std::fputs(QJsonDocument(line).toJson(QJsonDocument::Compact).constData(), stdout);
        std::fputc('\n', stdout);
        // Added records pile up from kill to kill; past a few dozen the file goes back to the first `records`.
        if (GetFileInfoCount() > static_cast<size_t>(records) + 64) {
            std::vector<FileInfo> keep;
            for (int i = 0; i < records; ++i)
                keep.push_back(*GetFileInfoAt(static_cast<size_t>(i)));
            ClearFileInfo();
            for (const FileInfo& r : keep)
                AddFileInfo(r, FileInfoText(r.filename).c_str());
            if (!WriteFileInfo()) return 1;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 3) return usage();
    platform::setDocumentsPathForTesting(argv[1]);
    const std::string cmd = argv[2];
    ReadInformation();
    if (cmd == "read") return 0;
    if (cmd == "save") return WriteSettingValue() ? 0 : 1;
    if (cmd == "reset") {
        ResetSettingValue();
        return WriteSettingValue() ? 0 : 1;
    }
    if (cmd == "set") {
        if ((argc - 3) % 2 != 0 || argc == 3) return usage();
        for (int i = 3; i + 1 < argc; i += 2)
            if (!setField(shell::settingValueFields(), GetSettingValue(), argv[i], argv[i + 1])) return 2;
        return WriteSettingValue() ? 0 : 1;
    }
    if (cmd == "dump") {
        dump();
        return 0;
    }
    if (cmd == "fileinfo") return fileinfo(argc - 3, argv + 3);
    if (cmd == "kill-loop" && argc == 6) return killLoop(std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
    if (cmd == "save-loop" && (argc == 4 || argc == 5))
        saveLoop(std::atoi(argv[3]), argc == 5 ? std::atoi(argv[4]) : 0);
    return usage();
}
