/*
 * Keeps the two shared records in static storage and moves the settings record between memory and
 * settings.dat. ReadInformation drives a launch: it clears the runtime state, loads the settings,
 * then loads the per-file records, which a fresh start has emptied by then. A load runs from raw
 * bytes through a zero-padded image, the field table and the range checks to the steps chosen by
 * the stored version. A save takes the way back through the same table and ends in an atomic file
 * write. Changes made in memory reach the disk only through WriteSettingValue.
 */
#include "shell/SettingValue.h"

#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/FileMove.h"
#include "platform/foundation/Paths.h"
#include "shell/FileInfo.h"
#include "shell/StoreServices.h"

#include <QDebug>
#include <QString>
#include <QVariantMap>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Holds the build to targets where these atomics need no lock, so a thread reading a field never
// waits for one that writes it.
static_assert(std::atomic<int32_t>::is_always_lock_free && std::atomic<float>::is_always_lock_free,
              "GlobalValue fields must be plain 32-bit words");

GlobalValue g_globalValue;
SettingValue g_settingValue;

// Takes the name once for the label and the memory offset, while the file offset is typed by hand.
// The compiler's struct layout may therefore change without moving a byte of the file.
#define SV_FIELD(name, off, kind, count)                                                                               \
    { #name, off, shell::FieldKind::kind, count, offsetof(SettingValue, name) }

// Each offset is the previous offset plus that field's size, so the image has no gaps: reserved188
// takes 12 bytes and brightness follows at 200. The last entry ends at 236 + 2048 = 2284, which is
// kSettingValueSize. Moving an entry would misread files already saved; the reserved entries carry
// their bytes through a load and a save.
const std::vector<shell::FieldDesc> kSettingFields = {
    SV_FIELD(version, 0, I32, 1),
    SV_FIELD(carriedOver, 4, I32, 1),
    SV_FIELD(resetMark, 8, I32, 1),
    SV_FIELD(aspect, 12, I32, 1),
    SV_FIELD(reserved16, 16, I32, 1),
    SV_FIELD(decodeMode, 20, I32, 1),
    SV_FIELD(useResume, 24, I32, 1),
    SV_FIELD(subtitleEncoding, 28, I32, 1),
    SV_FIELD(tvResolution, 32, I32, 1),
    SV_FIELD(captionSize, 36, F32, 1),
    SV_FIELD(captionOutline, 40, I32, 1),
    SV_FIELD(captionColor, 44, I32, 1),
    SV_FIELD(captionPosition, 48, F32, 1),
    SV_FIELD(useRetina, 52, I32, 1),
    SV_FIELD(useLandscape, 56, I32, 1),
    SV_FIELD(reserved60, 60, I32, 1),
    SV_FIELD(useAutoPlayNext, 64, I32, 1),
    SV_FIELD(folderSort, 68, I32, 1),
    SV_FIELD(swipeLeft, 72, I32, 1),
    SV_FIELD(swipeRight, 76, I32, 1),
    SV_FIELD(swipeUp, 80, I32, 1),
    SV_FIELD(swipeDown, 84, I32, 1),
    SV_FIELD(swipe2Left, 88, I32, 1),
    SV_FIELD(swipe2Right, 92, I32, 1),
    SV_FIELD(swipe2Up, 96, I32, 1),
    SV_FIELD(swipe2Down, 100, I32, 1),
    SV_FIELD(reserved104, 104, Bytes, 16),
    SV_FIELD(tap1Finger, 120, I32, 1),
    SV_FIELD(tap2Finger1, 124, I32, 1),
    SV_FIELD(tap2Finger, 128, I32, 1),
    SV_FIELD(tap3Finger, 132, I32, 1),
    SV_FIELD(useGestureMessage, 136, I32, 1),
    SV_FIELD(useMultitasking, 140, I32, 1),
    SV_FIELD(useAutoHideMenu, 144, I32, 1),
    SV_FIELD(ftpPort, 148, I32, 1),
    SV_FIELD(httpPort, 152, I32, 1),
    SV_FIELD(ftpEncoding, 156, I32, 1),
    SV_FIELD(useITunesBackup, 160, I32, 1),
    SV_FIELD(closedCaptionSize, 164, F32, 1),
    SV_FIELD(closedCaptionOutline, 168, I32, 1),
    SV_FIELD(closedCaptionColor, 172, I32, 1),
    SV_FIELD(closedCaptionPosition, 176, F32, 1),
    SV_FIELD(useHybrid, 180, I32, 1),
    SV_FIELD(useCellular, 184, I32, 1),
    SV_FIELD(reserved188, 188, Bytes, 12),
    SV_FIELD(brightness, 200, F32, 1),
    SV_FIELD(reserved204, 204, Bytes, 16),
    SV_FIELD(rotationLock, 220, I32, 1),
    SV_FIELD(flip, 224, I32, 1),
    SV_FIELD(useDolbyMobile, 228, I32, 1),
    SV_FIELD(useHideVolume, 232, I32, 1),
    SV_FIELD(browserAddress, 236, Bytes, 2048),
};

#undef SV_FIELD

void removeStaleTemporaries(const std::string& dir) {
    // A save killed half-way leaves its temporary file behind; the real file is whole either way.
    DIR* d = opendir(dir.c_str());
    // A folder that can't be opened, as on a first launch, simply has nothing to remove.
    if (!d) return;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // rfind with start position 0 can match only at the beginning of the name, so this is a
        // prefix test and settings.dat itself stays.
        if (name.rfind("settings.dat.tmp-", 0) == 0 || name.rfind("fileInfo.dat.tmp-", 0) == 0)
            ::unlink((dir + "/" + name).c_str());
    }
    closedir(d);
}

// True for paths strictly below root, judged by text alone, so both must already be canonical. The
// test for '/' keeps "/a/Documents2" from counting as inside "/a/Documents"; root itself gives
// false.
bool isUnder(const fs::path& path, const fs::path& root) {
    std::string p = path.string(), r = root.string();
    return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

// Older versions kept locked folders under their plain names; now a locked folder carries a leading dot.
void hideLockedFolders() {
    std::error_code ec;
    const fs::path root = fs::canonical(platform::documentsPath(), ec);
    if (ec) return;
    for (const QVariant& item : shell::storePasswordList()) {
        const std::string path = item.toMap().value(QStringLiteral("path")).toString().toStdString();
        if (path.empty()) continue;
        fs::path folder(path);
        // A path ending in a slash has an empty last component: "/a/Foo/" becomes "/a/Foo" here,
        // so the name taken below is "Foo".
        if (!folder.has_filename()) folder = folder.parent_path();
        const std::string name = folder.filename().string();
        // A folder that already has its dot is passed over, which lets this run again at a later
        // launch without adding a second one.
        if (name.empty() || name[0] == '.') continue;
        // The list comes from a file: rename nothing outside Documents.
        const fs::path parent = fs::weakly_canonical(folder.parent_path(), ec);
        // Documents itself is compared separately because isUnder is false for the root. A parent
        // that can't be resolved sets ec and skips this entry, not the rest of the list.
        if (ec || (parent != root && !isUnder(parent, root))) continue;
        // The moves name the folder as the list does, so its thumbnail cache is found under the same root path
        // even when Documents is reached through a symbolic link.
        const std::string src = folder.parent_path().string() + "/" + name;
        const std::string dst = folder.parent_path().string() + "/." + name;
        // Never over an entry already under the dotted name; the thumbnails follow only a folder that moved.
        if (platform::renameNoReplace(src, dst)) shell::storeMoveThumbnail(src, dst, true);
    }
}

// The lookup that SetDefaultEncoding hands to findEncodingGroup. The check for the key comes first
// so that a missing group answers false instead of yielding some text to compare.
bool lookupEncodingGroup(int i, std::string& text, void*) {
    const QString key = QStringLiteral("ENCODING%1").arg(i);
    if (!platform::hasLocalized(key, QStringLiteral("encoding"))) return false;
    text = platform::localized(key, QStringLiteral("encoding")).toStdString();
    return true;
}

// NaN and the infinities pass through ordinary comparisons in odd ways, so they are replaced
// before a size or position is used.
float finiteOr(float v, float fallback) {
    return std::isfinite(v) ? v : fallback;
}

} // namespace

// Stores field by field, so each store is atomic but the whole is not: a thread reading meanwhile
// can see some fields cleared and others not. A new field has to be added here as well.
void GlobalValue::clear() {
    systemVersion = 0;
    videoAspect = 0;
    videoWidth = 0;
    videoHeight = 0;
    scalingMode = 0;
    cropX = 0;
    cropY = 0;
    externalDisplayOn = 0;
    externalWidth = 0;
    externalHeight = 0;
    renderOffsetX = 0;
    renderOffsetY = 0;
    inBackground = 0;
    isPlaying = 0;
    mutedVolume = 0;
    renderScaleX = 0;
    renderScaleY = 0;
    keepAlive = 0;
    netPlaybackInBackground = 0;
    onCellular = 0;
    for (auto& c : colorValues)
        c = 0;
    colorEnabled = 0;
    menuShown = 0;
    musicMode = 0;
    airPlayMute = 0;
    audioBoost = 0;
    pipActive = 0;
    menuSlideWidth = 0;
}

GlobalValue* GetGlobalValue() {
    return &g_globalValue;
}
SettingValue* GetSettingValue() {
    return &g_settingValue;
}

namespace shell {

const std::vector<FieldDesc>& settingValueFields() {
    return kSettingFields;
}

// Clearing the buffer first gives a fixed value to any byte that the table might not cover.
void encodeSettingValue(const SettingValue& value, uint8_t out[kSettingValueSize]) {
    std::memset(out, 0, kSettingValueSize);
    encodeRecord(kSettingFields, &value, out);
}

// Copying into a zeroed full-size image lets a short file decode like a long one. With 236 bytes,
// for example, the fields before browserAddress are read and the address comes out empty.
void decodeSettingValue(const uint8_t* in, size_t length, SettingValue& value) {
    uint8_t image[kSettingValueSize] = {};
    std::memcpy(image, in, std::min(length, kSettingValueSize));
    std::memset(&value, 0, sizeof value);
    decodeRecord(kSettingFields, image, &value);
}

// An index outside its list falls back to entry 0, and a bad port becomes unset. Fields without a
// test here keep what the file held.
void checkSettingRanges(SettingValue& v) {
    if (v.decodeMode < 0 || v.decodeMode > 2) v.decodeMode = 0;
    if (v.folderSort < 0 || v.folderSort > 4) v.folderSort = 0;
    if (v.aspect < 0 || v.aspect > 4) v.aspect = 0;
    if (v.ftpEncoding < 0 || v.ftpEncoding >= kTranslateEncodingCount) v.ftpEncoding = 0;
    // 0 means unset; the sharing settings then write their default port.
    if (v.ftpPort < 0 || v.ftpPort > 65535) v.ftpPort = 0;
    if (v.httpPort < 0 || v.httpPort > 65535) v.httpPort = 0;
    // A SubtitleEncoding is group << 16 | entry, with at most 100 groups; -1 means none.
    if (v.subtitleEncoding < -1 || (v.subtitleEncoding >> 16) > 99) v.subtitleEncoding = -1;
    // These tests replace only non-finite numbers; a finite value of any size is kept.
    v.captionSize = finiteOr(v.captionSize, 21.0f);
    v.captionPosition = finiteOr(v.captionPosition, 10.0f);
    v.closedCaptionSize = finiteOr(v.closedCaptionSize, 21.0f);
    v.closedCaptionPosition = finiteOr(v.closedCaptionPosition, IPadCheck() ? 40.0f : 10.0f);
    v.brightness = finiteOr(v.brightness, 0.0f);
    // The file may fill all 2048 bytes, so the last one is forced to zero to let the address be
    // read as a C string.
    v.browserAddress[sizeof v.browserAddress - 1] = '\0';
}

// A missing group is skipped and doesn't end the search, so gaps in the numbering are allowed.
// With two equal texts the lower index wins.
int findEncodingGroup(const std::string& defaultText, bool (*lookup)(int i, std::string& text, void* ctx), void* ctx) {
    for (int i = 0; i < 100; ++i) {
        std::string text;
        if (lookup(i, text, ctx) && text == defaultText) return i;
    }
    return -1;
}

std::string settingsFilePath() {
    return platform::internalDataPath() + "/settings.dat";
}

} // namespace shell

// The order matters. Clearing zeroes the render scales, so 1.0 is stored afterwards.
// ReadSettingValue may rename the data folder and empty the per-file records, so the clean-up and
// ReadFileInfo come after it.
void ReadInformation() {
    g_globalValue.clear();
    g_globalValue.renderScaleX = 1.0f;
    g_globalValue.renderScaleY = 1.0f;
    g_globalValue.videoAspect = 4.0f;
    ReadSettingValue();
    removeStaleTemporaries(platform::internalDataPath());
    ReadFileInfo();
    g_globalValue.systemVersion = platform::Device::current().systemVersionFloat();
    g_globalValue.menuSlideWidth = 66.0f;
}

void ReadSettingValue() {
    const std::string documents = platform::documentsPath();
    // Older versions kept their files in a folder without the leading dot. rename() refuses to move onto a folder
    // that has files in it, so when both exist the old one stays where it is.
    {
        const std::string oldDir = documents + "/__InternalData__";
        struct stat st {};
        if (::stat(oldDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            ::rename(oldDir.c_str(), (documents + "/.__InternalData__").c_str());
    }

    SettingValue& sv = g_settingValue;
    // When the read fails the record stays zero, and version 0 then leads into the first-start
    // branch below.
    std::memset(&sv, 0, sizeof sv);
    std::string bytes;
    // Only the record's own bytes are read, however long the file is.
    if (platform::readWholeFile(shell::settingsFilePath(), bytes, kSettingValueSize))
        shell::decodeSettingValue(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), sv);
    shell::checkSettingRanges(sv);

    // The steps add up by age: 2005 gets the volume setting and the folder renaming and returns
    // with its other values kept, while 2000 or less goes on to the defaults. Nothing is saved on
    // the early return, so the old number stays and these steps run again at the next launch
    // unless a save comes first.
    const int32_t version = sv.version;
    if (version <= 2009) sv.useHideVolume = 1;
    if (version <= 2012) hideLockedFolders();
    if (version > 2000) return;

    ResetSettingValue();
    sv.carriedOver = 0;
    // Must be set before WriteSettingValue, which would otherwise set carriedOver to 1.
    sv.resetMark = -1;
    sv.reserved16 = 0;
    SetDefaultEncoding();
    WriteSettingValue();
    // Fresh settings start with no per-file records either.
    if (!platform::writeFileAtomically(shell::fileInfoFilePath(), "", 0))
        qWarning("fileInfo.dat could not be emptied: %s", std::strerror(errno));
    // A save cut short before the reset must not come back into the empty file.
    ::unlink(shell::fileInfoJournalPath().c_str());
}

// The record in memory is stamped with the current version before the write, and keeps that stamp
// even when the write fails.
bool WriteSettingValue() {
    SettingValue& sv = g_settingValue;
    if (sv.resetMark != -1) sv.carriedOver = 1;
    sv.version = kSettingVersion;
    uint8_t image[kSettingValueSize];
    shell::encodeSettingValue(sv, image);
    if (!platform::writeFileAtomically(shell::settingsFilePath(), image, sizeof image)) {
        qWarning("settings.dat could not be saved: %s", std::strerror(errno));
        return false;
    }
    return true;
}

// Changes memory only; the caller decides when to save. aspect, brightness, browserAddress,
// useAutoHideMenu and rotationLock are among the fields left alone.
void ResetSettingValue() {
    SettingValue& sv = g_settingValue;
    sv.version = kSettingVersion;
    sv.decodeMode = 0;
    sv.useResume = 1;
    sv.subtitleEncoding = -1;
    sv.tvResolution = 0;
    sv.captionSize = 21.0f;
    sv.captionOutline = 0;
    sv.captionColor = 0;
    sv.captionPosition = 10.0f;
    sv.useRetina = 1;
    sv.useLandscape = 0;
    sv.useAutoPlayNext = 0;
    sv.folderSort = 0;
    // Gesture values are group << 16 | entry: 0x10002 is entry 2 of group 1 and 0x40000 is entry 0
    // of group 4. A plain 0 names no group.
    sv.swipeLeft = 0x10002;
    sv.swipeRight = 0x20002;
    sv.swipeUp = 0x30003;
    sv.swipeDown = 0x40000;
    sv.swipe2Left = 0;
    sv.swipe2Right = 0;
    sv.swipe2Up = 0;
    sv.swipe2Down = 0;
    sv.tap1Finger = 0x50000;
    sv.tap2Finger1 = 0x50001;
    sv.tap2Finger = 0;
    sv.tap3Finger = 0;
    sv.useGestureMessage = 1;
    sv.useMultitasking = 0;
    sv.ftpPort = 2121;
    sv.httpPort = 8080;
    sv.ftpEncoding = 0;
    sv.useITunesBackup = 0;
    sv.closedCaptionSize = 21.0f;
    sv.closedCaptionOutline = 0;
    sv.closedCaptionColor = 0;
    sv.closedCaptionPosition = IPadCheck() ? 40.0f : 10.0f;
    sv.useHybrid = 0;
    sv.useCellular = 0;
    sv.flip = 0;
    sv.useDolbyMobile = 0;
    sv.useHideVolume = 1;
    SetDefaultEncoding();
}

// Without a default text, or with one that matches no group, the present encoding stays. Group 3,
// for example, is stored as 3 << 16 = 196608, whose low half selects entry 0.
void SetDefaultEncoding() {
    if (!platform::hasLocalized(QStringLiteral("defaultEncoding"))) return;
    const std::string defaultText = platform::localized(QStringLiteral("defaultEncoding")).toStdString();
    const int group = shell::findEncodingGroup(defaultText, lookupEncodingGroup, nullptr);
    if (group >= 0) g_settingValue.subtitleEncoding = group << 16;
}

int IPadCheck() {
    return platform::Device::current().isPad() ? 1 : 0;
}

int gIsIphone5() {
    // The tolerance is far below the spacing of doubles near 568, so in effect this asks for
    // exactly 568.
    return std::fabs(platform::Device::current().screenSize().height() - 568.0) < 0x1p-52 ? 1 : 0;
}
