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
//   store-tool DOCS save-loop N                 load, create N records, then save both files forever (kill tests)
//
// Exit status: 0 done, 1 a save failed, 2 bad arguments.
#include "platform/foundation/Paths.h"
#include "shell/FileInfo.h"
#include "shell/SettingValue.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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
        ReleaseFileInfoWithUnlock();
        return ok ? 0 : 1;
    }
    if (cmd == "write") return WriteFileInfo() ? 0 : 1;
    if (cmd == "clear") {
        if (!CreateFileInfoWithLock("temp", 0)) return 1;
        ClearFileInfo();
        bool ok = WriteFileInfo();
        ReleaseFileInfoWithUnlock();
        return ok ? 0 : 1;
    }
    return usage();
}

[[noreturn]] void saveLoop(int records) {
    for (int r = 0; r < records; ++r) {
        CreateFileInfoWithLock(("file" + std::to_string(r) + ".mkv").c_str(), 0);
        ReleaseFileInfoWithUnlock();
    }
    SettingValue* sv = GetSettingValue();
    for (int32_t n = 1;; ++n) {
        // Each generation is recognisable in several places of both files, so a torn file shows.
        sv->reserved60 = n;
        std::snprintf(sv->browserAddress, sizeof sv->browserAddress, "http://example.invalid/%d", n);
        WriteSettingValue();
        for (size_t i = 0; i < GetFileInfoCount(); ++i)
            GetFileInfoAt(i)->playPosition = static_cast<float>(n);
        WriteFileInfo();
        if (n == 1) {
            std::puts("saving");
            std::fflush(stdout);
        }
    }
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
    if (cmd == "save-loop" && argc == 4) saveLoop(std::atoi(argv[3]));
    return usage();
}
