/*
 * Checks the settings store, the per-file record store and the lock-code helpers by calling them
 * and then looking at memory and at the files they leave on disk. The layout, helper and lock-code
 * tests need no store. Those built on StoreTest share one process-wide SettingValue, record list,
 * hook table and device, so the fixture clears these around each test. A store test calls
 * ReadInformation first, creates or finds records, often under the record lock, and reloads with
 * ReadFileInfo where the result on disk matters. Several tests write a torn or stale file by hand
 * to act out a killed process.
 */
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/Iconv.h"
#include "platform/foundation/Paths.h"
#include "shell/FileInfo.h"
#include "shell/SettingValue.h"
#include "shell/ShellStores.h"
#include "shell/StoreServices.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QVariantMap>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// A fresh Documents root with an empty store and default hooks.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Hooks, settings and records outlive a single test, so they are cleared before the body
        // runs as well as after it. Without this a test would see whatever ran earlier in the same
        // process. Zeroed settings also mean that a nonzero value seen later was put there by the
        // test or by the code it calls.
        shell::resetStoreServices();
        std::memset(GetSettingValue(), 0, sizeof(SettingValue));
        ClearFileInfo();
    }
    void TearDown() override {
        ClearFileInfo();
        // Some tests install hooks that capture their local variables by reference, and those
        // locals are gone by the time this runs. Dropping the hooks here keeps a later test from
        // calling into them.
        shell::resetStoreServices();
        platform::Device::current().reset();
    }
    // The directory name is spelled out instead of being taken from the store, so tests that use
    // it also fix where fileInfo.dat has to lie.
    std::string internal() const { return docs.path() + "/.__InternalData__"; }
    testsupport::TempDocuments docs;
};

// Walks the table in its own order, with `at` holding the end of the previous field. A 4-byte
// field at 0 must be followed by one at 4: an offset of 5 is a gap, 3 an overlap. The table must
// therefore be sorted by offset. After a mismatch the walk goes on from the offset the field
// states, so one misplaced field does not make all later ones fail. The last end must equal the
// whole image size.
void expectContiguous(const std::vector<shell::FieldDesc>& fields, size_t total) {
    size_t at = 0;
    for (const auto& f : fields) {
        EXPECT_EQ(f.fileOffset, at) << f.name;
        at = f.fileOffset + f.fileSize();
    }
    EXPECT_EQ(at, total);
}

} // namespace

TEST(RecordLayout, FieldTablesCoverTheWholeImageWithoutGapsOrOverlaps) {
    expectContiguous(shell::settingValueFields(), kSettingValueSize);
    expectContiguous(shell::fileInfoFields(), kFileInfoSize);
}

TEST(RecordLayout, RoundTripKeepsEveryByte) {
    uint8_t image[kSettingValueSize];
    // Because 7 is odd, the values repeat only after 256 bytes (3, 10, 17 and so on, wrapping from
    // 255 at index 36 to 6 at index 37). A field decoded from a slightly wrong offset thus gets
    // different bytes, where a constant fill would hide the shift.
    for (size_t i = 0; i < sizeof image; ++i)
        image[i] = static_cast<uint8_t>(i * 7 + 3);
    SettingValue sv;
    shell::decodeSettingValue(image, sizeof image, sv);
    uint8_t again[kSettingValueSize];
    shell::encodeSettingValue(sv, again);
    // The comparison covers the raw image, so a byte that no field carries through SettingValue
    // shows up here even if each named field looks right.
    EXPECT_EQ(0, std::memcmp(image, again, sizeof image));

    uint8_t rec[kFileInfoSize];
    for (size_t i = 0; i < sizeof rec; ++i)
        rec[i] = static_cast<uint8_t>(i * 13 + 1);
    FileInfo info;
    shell::decodeFileInfo(rec, info);
    uint8_t recAgain[kFileInfoSize];
    shell::encodeFileInfo(info, recAgain);
    EXPECT_EQ(0, std::memcmp(rec, recAgain, sizeof rec));
}

TEST(RecordLayout, ShortImageReadsTheRestAsZero) {
    // Two little-endian 32-bit values: DB 07 00 00 is 0x07DB, or 2011, and 01 00 00 00 is 1. The
    // image ends there, long before the later fields.
    uint8_t image[8] = {0xDB, 0x07, 0, 0, 1, 0, 0, 0};
    SettingValue sv;
    // Fills the target with nonzero bytes first, so the zeros checked below can only come from
    // decodeSettingValue. It has to clear what the short image does not reach, not leave it alone.
    std::memset(&sv, 0xAB, sizeof sv);
    shell::decodeSettingValue(image, sizeof image, sv);
    EXPECT_EQ(sv.version, 2011);
    EXPECT_EQ(sv.carriedOver, 1);
    EXPECT_EQ(sv.resetMark, 0);
    EXPECT_EQ(sv.browserAddress[0], 0);
}

TEST(SettingValueHelpers, TranslateEncodingValueGivesIconvCharsetsAndUtf8OutsideTheTable) {
    EXPECT_STREQ(TranslateEncodingValue(0), "UTF-8");
    EXPECT_STREQ(TranslateEncodingValue(15), "ISO-8859-11");
    EXPECT_STREQ(TranslateEncodingValue(16), "ISO-8859-13");
    EXPECT_STREQ(TranslateEncodingValue(21), "windows-1251");
    // Covers both sides of the table: 21 is still answered from it above, while 22 and the
    // negative values must fall back to UTF-8 without being used as an index.
    for (int bad : {-1, 22, 1000, INT32_MIN})
        EXPECT_STREQ(TranslateEncodingValue(bad), "UTF-8") << bad;
    // Opening a converter for each entry catches a charset name that the platform's iconv does not
    // know, which comparing strings would miss.
    for (int i = 0; i < kTranslateEncodingCount; ++i) {
        platform::Iconv cd("UTF-8", TranslateEncodingValue(i));
        EXPECT_TRUE(cd.isValid()) << TranslateEncodingValue(i);
    }
}

TEST(SettingValueHelpers, FindEncodingGroupTakesTheFirstExactMatch) {
    // The gaps matter as much as the entries. Index 1 has a trailing space and must not match, 2
    // must win over 4, and the missing 3 and 5 to 98 must not end the search before it reaches 99.
    std::map<int, std::string> table{{0, "Unicode"}, {1, "Korean "}, {2, "Korean"}, {4, "Korean"}, {99, "Thai"}};
    // The lambda captures nothing and gets the map through ctx, the last argument given to
    // findEncodingGroup. Returning false means only that this index has no text.
    auto lookup = [](int i, std::string& text, void* ctx) {
        auto* t = static_cast<std::map<int, std::string>*>(ctx);
        auto it = t->find(i);
        if (it == t->end()) return false;
        text = it->second;
        return true;
    };
    EXPECT_EQ(shell::findEncodingGroup("Korean", lookup, &table), 2);
    EXPECT_EQ(shell::findEncodingGroup("Thai", lookup, &table), 99);
    EXPECT_EQ(shell::findEncodingGroup("korean", lookup, &table), -1);
    // The search covers indexes 0 to 99, so an entry at 100 is not found although the lookup would
    // return it.
    table[100] = "Late";
    EXPECT_EQ(shell::findEncodingGroup("Late", lookup, &table), -1);
}

TEST(SettingValueHelpers, DeviceChecks) {
    auto& device = platform::Device::current();
    device.setIdiom(platform::Idiom::Phone);
    EXPECT_EQ(IPadCheck(), 0);
    device.setScreenSize(QSizeF(320, 568));
    EXPECT_EQ(gIsIphone5(), 1);
    // The height is compared without tolerance: a millionth more than 568 is already a different
    // screen.
    device.setScreenSize(QSizeF(320, 568.000001));
    EXPECT_EQ(gIsIphone5(), 0);
    device.setScreenSize(QSizeF(375, 667));
    EXPECT_EQ(gIsIphone5(), 0);
    device.setIdiom(platform::Idiom::Pad);
    EXPECT_EQ(IPadCheck(), 1);
    // This test does not use the StoreTest fixture, so it has to put the shared device back itself
    // or later tests would run with a Pad and a changed screen size.
    device.reset();
}

// Folder-lock codes are kept as salted hashes: each hash opens with its own code only, two hashes of one code differ,
// plain codes of an earlier version still open, and kept values that are damaged (or ask for an endless count of
// rounds) open nothing.
TEST(LockCodes, HashedCodesOpenWithTheirCodeOnly) {
    using namespace shell::stores;
    const QString kept = hashLockCode("0427");
    ASSERT_TRUE(isHashedLockCode(kept));
    // Scheme, rounds, salt and hash: the code itself is in none of the fields (a search for "0427" in the hex digits
    // finds it by chance about once in 700 values).
    const QStringList fields = kept.split(u'$');
    ASSERT_EQ(fields.size(), 4);
    for (const QString& field : fields)
        EXPECT_NE(field, "0427");
    // 64 hex digits stand for 32 bytes, the full length of a SHA-256 output.
    EXPECT_EQ(fields[3].size(), 64);
    // The same code hashed twice gives different text because of the salt. Kept values therefore
    // can't be compared as strings; lockCodeMatches has to hash the entered code again with the
    // salt taken from the kept value.
    EXPECT_NE(kept, hashLockCode("0427"));
    EXPECT_TRUE(lockCodeMatches(kept, "0427"));
    EXPECT_TRUE(lockCodeMatches(hashLockCode("0427"), "0427"));
    EXPECT_FALSE(lockCodeMatches(kept, "0428"));
    EXPECT_FALSE(lockCodeMatches(kept, ""));
    EXPECT_TRUE(lockCodeMatches("0427", "0427"));
    EXPECT_FALSE(lockCodeMatches("0427", "0428"));
    EXPECT_FALSE(isHashedLockCode("0427"));
    const QStringList parts = kept.split('$');
    ASSERT_EQ(parts.size(), 4);
    // Each value breaks the format in its own way: scheme name only, all fields empty, hash
    // missing, far too many rounds, negative rounds, a salt that is not hex, a hash cut to 10
    // digits, and an empty string. The right code is tried each time, so a refusal can only come
    // from the damage. The value with 2000000000 rounds has to be refused before hashing starts,
    // or the test would run for a very long time.
    for (const QString& damaged : {QString("pbkdf2-sha256$"), QString("pbkdf2-sha256$$$"), parts.mid(0, 3).join('$'),
                                   QStringList{parts[0], "2000000000", parts[2], parts[3]}.join('$'),
                                   QStringList{parts[0], "-1", parts[2], parts[3]}.join('$'),
                                   QStringList{parts[0], parts[1], "zz", parts[3]}.join('$'),
                                   QStringList{parts[0], parts[1], parts[2], parts[3].left(10)}.join('$'), QString()})
        EXPECT_FALSE(lockCodeMatches(damaged, "0427")) << damaged.toStdString();
}

TEST_F(StoreTest, ResetKeepsTheFieldsOutsideTheDefaults) {
    // Nonzero values are put into fields that ResetSettingValue must leave alone. folderSort is
    // the contrast: it has a default, so its 4 has to go back to 0.
    SettingValue* sv = GetSettingValue();
    sv->aspect = 3;
    sv->useAutoHideMenu = 1;
    sv->rotationLock = 1;
    sv->brightness = 0.25f;
    std::strcpy(sv->browserAddress, "http://example.invalid/");
    sv->resetMark = 7;
    sv->folderSort = 4;
    platform::Device::current().setIdiom(platform::Idiom::Phone);
    ResetSettingValue();
    EXPECT_EQ(sv->aspect, 3);
    EXPECT_EQ(sv->useAutoHideMenu, 1);
    EXPECT_EQ(sv->rotationLock, 1);
    EXPECT_FLOAT_EQ(sv->brightness, 0.25f);
    EXPECT_STREQ(sv->browserAddress, "http://example.invalid/");
    EXPECT_EQ(sv->resetMark, 7);
    EXPECT_EQ(sv->folderSort, 0);
    // SetUp left this at zero, so 10 proves that the reset really wrote its defaults and did not
    // simply return early.
    EXPECT_FLOAT_EQ(sv->closedCaptionPosition, 10.0f);
}

TEST_F(StoreTest, LockMigrationStaysInsideDocumentsAndMovesTheCacheFirst) {
    QDir().mkpath(QString::fromStdString(docs.path() + "/Movies"));
    QDir().mkpath(QString::fromStdString(docs.path() + "/Deep/Clips"));
    QDir().mkpath(QString::fromStdString(docs.root() + "/Outside"));
    std::vector<std::tuple<std::string, std::string, bool>> moves;
    // Hooks must be in place before ReadInformation, which calls them while it runs. Of the five
    // entries only the first two may be renamed: the third lies beside Documents, the fourth gets
    // there through "..", and the last already has a leading dot.
    shell::storeServices().getPasswordList = [&] {
        QVariantList list;
        for (std::string p : {docs.path() + "/Movies", docs.path() + "/Deep/Clips", docs.root() + "/Outside",
                              docs.path() + "/../Outside", docs.path() + "/.Hidden"})
            list.append(QVariantMap{{"path", QString::fromStdString(p)}, {"password", "1234"}});
        return list;
    };
    // Stands in for the thumbnail mover and notes source, target and folder flag. It touches no
    // files, so the renames checked below are done by ReadInformation itself.
    shell::storeServices().moveThumbnail = [&](const std::string& s, const std::string& d, bool folder) {
        moves.emplace_back(s, d, folder);
    };
    ReadInformation();
    QDir root(QString::fromStdString(docs.path()));
    EXPECT_TRUE(root.exists(".Movies"));
    EXPECT_FALSE(root.exists("Movies"));
    // Only the last path component gets the dot; the parent folder Deep keeps its name.
    EXPECT_TRUE(root.exists("Deep/.Clips"));
    EXPECT_TRUE(QDir(QString::fromStdString(docs.root())).exists("Outside"));
    // Two moves for five entries, in list order: the refused entries must not have their
    // thumbnails moved either.
    ASSERT_EQ(moves.size(), 2u);
    EXPECT_EQ(std::get<0>(moves[0]), docs.path() + "/Movies");
    EXPECT_EQ(std::get<1>(moves[0]), docs.path() + "/.Movies");
    EXPECT_TRUE(std::get<2>(moves[0]));

    // Documents reached through a symbolic link: the moves name the paths the list gives.
    const std::string linked = docs.root() + "/linked";
    ASSERT_EQ(::symlink(docs.path().c_str(), linked.c_str()), 0);
    platform::setDocumentsPathForTesting(linked);
    // The first ReadInformation left a settings.dat behind. It is removed so that the second call
    // starts without saved settings, as the first one did.
    ASSERT_EQ(::unlink((linked + "/.__InternalData__/settings.dat").c_str()), 0);
    QDir().mkpath(QString::fromStdString(linked + "/Shows"));
    moves.clear();
    shell::storeServices().getPasswordList = [&] {
        return QVariantList{QVariantMap{{"path", QString::fromStdString(linked + "/Shows")}, {"password", "1234"}}};
    };
    ReadInformation();
    // The real path is put back before the assertions, so a failing ASSERT can't leave the process
    // pointing at the link.
    platform::setDocumentsPathForTesting(docs.path());
    EXPECT_TRUE(root.exists(".Shows"));
    ASSERT_EQ(moves.size(), 1u);
    // The thumbnail paths must keep the "linked" prefix. Resolving the link first would name the
    // same folder with different text.
    EXPECT_EQ(std::get<0>(moves[0]), linked + "/Shows");
    EXPECT_EQ(std::get<1>(moves[0]), linked + "/.Shows");
}

TEST_F(StoreTest, NewRecordsAndKeys) {
    ReadInformation();
    // A call that returns a record also leaves the lock held, so each one needs its own
    // ReleaseFileInfoWithUnlock. The key is the last path component, here "Clip.mkv".
    FileInfo* info = CreateFileInfoWithLock("/media/a/Clip.mkv", 0);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(FileInfoText(info->filename), "Clip.mkv");
    EXPECT_EQ(info->sub2index, -1);
    EXPECT_EQ(info->encoding, -1);
    FileInfo expected = shell::newFileInfo("Clip.mkv");
    // Compares raw memory, including any padding between the fields, so newFileInfo and the store
    // must fill a new record byte for byte alike.
    EXPECT_EQ(0, std::memcmp(info, &expected, sizeof expected));
    info->playPosition = 42.0f;
    ReleaseFileInfoWithUnlock();

    // Same name in another folder, relative or bare: the same record.
    for (const char* name : {"/other/Clip.mkv", "Clip.mkv", "sub/Clip.mkv/"}) {
        FileInfo* again = CreateFileInfoWithLock(name, 0);
        EXPECT_FLOAT_EQ(again->playPosition, 42.0f) << name;
        ReleaseFileInfoWithUnlock();
    }
    // The browser flag always gives the one "browser" record.
    FileInfo* b1 = CreateFileInfoWithLock("http://x/a.mp4", 1);
    ReleaseFileInfoWithUnlock();
    FileInfo* b2 = CreateFileInfoWithLock("Clip.mkv", 1);
    ReleaseFileInfoWithUnlock();
    EXPECT_EQ(b1, b2);
    EXPECT_EQ(FileInfoText(b1->filename), "browser");
    EXPECT_EQ(GetFileInfoCount(), 2u);

    // A key of 1024 bytes or more is cut to 1024 and still found.
    std::string longName(1500, 'n');
    FileInfo* l1 = CreateFileInfoWithLock(("/x/" + longName).c_str(), 0);
    EXPECT_EQ(FileInfoText(l1->filename).size(), kFileInfoKeySize);
    ReleaseFileInfoWithUnlock();
    // The 1500-character name was stored as its first 1024 characters, so asking for exactly those
    // must find it. The cut has to be made before the lookup as well as on storing, or each call
    // with the long name would add another record.
    FileInfo* l2 = CreateFileInfoWithLock(longName.substr(0, 1024).c_str(), 0);
    ReleaseFileInfoWithUnlock();
    EXPECT_EQ(l1, l2);
    EXPECT_EQ(GetFileInfoCount(), 3u);
}

TEST_F(StoreTest, NoNameTakesNoLock) {
    ReadInformation();
    // A null result means the lock was not taken, so the caller must not release it.
    EXPECT_EQ(CreateFileInfoWithLock(nullptr, 0), nullptr);
    // The check runs on a second thread, because a lock that its owner may take twice would let
    // this thread through even if it were still held.
    auto other = std::async(std::launch::async, [] {
        FileInfo* info = CreateFileInfoWithLock("x.mkv", 0);
        ReleaseFileInfoWithUnlock();
        return info != nullptr;
    });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(other.get());
}

TEST_F(StoreTest, CapacityGrowsInStepsOfSixteen) {
    ReadInformation();
    for (int i = 0; i < 16; ++i) {
        CreateFileInfoWithLock(("f" + std::to_string(i)).c_str(), 0);
        ReleaseFileInfoWithUnlock();
    }
    EXPECT_EQ(GetFileInfoCapacity(), 16u);
    // The 17th record no longer fits into the first 16 places, so capacity goes up by another 16
    // to 32.
    CreateFileInfoWithLock("f16", 0);
    ReleaseFileInfoWithUnlock();
    EXPECT_EQ(GetFileInfoCapacity(), 32u);

    // A store loaded with 5 records has room for 16 more.
    ClearFileInfo();
    for (int i = 0; i < 5; ++i)
        CreateFileInfo(("g" + std::to_string(i)).c_str());
    ASSERT_TRUE(WriteFileInfo());
    ReadFileInfo();
    EXPECT_EQ(GetFileInfoCount(), 5u);
    // Loading sizes the list to the records read plus one step: 5 + 16 = 21. Growth counts from
    // the loaded number and does not round to a multiple of 16.
    EXPECT_EQ(GetFileInfoCapacity(), 21u);
    FileInfo* first = GetFileInfoAt(0);
    CreateFileInfoWithLock("g5", 0);
    ReleaseFileInfoWithUnlock();
    EXPECT_EQ(GetFileInfoCapacity(), 21u);
    // With room to spare, adding the sixth record must not move the list, so a pointer taken
    // before the call still names the same record.
    EXPECT_EQ(GetFileInfoAt(0), first);
}

TEST_F(StoreTest, OldPathKeyIsTakenOverInPlace) {
    ReadInformation();
    CreateFileInfo("keep.mkv");
    FileInfo old = shell::newFileInfo("/Movies/Clip.mkv");
    old.playPosition = 5;
    // The record keeps the key it already carries. If "unused-name" replaced it, the lookup below
    // would miss the old key and the count would become 3.
    AddFileInfo(old, "unused-name");
    ASSERT_EQ(GetFileInfoCount(), 2u);
    // CreateFileInfo finds no "Clip.mkv", so it also tries the older form of key: current folder
    // plus name, with the Documents path cut off. That gives "/Movies/Clip.mkv", which is the
    // second record.
    shell::storeServices().currentPath = [&] { return docs.path() + "/Movies"; };
    FileInfo* info = CreateFileInfo("Clip.mkv");
    EXPECT_EQ(GetFileInfoCount(), 2u);
    EXPECT_EQ(info, GetFileInfoAt(1));
    EXPECT_EQ(FileInfoText(info->filename), "Clip.mkv");
    // Only the slot is taken over. Its contents start afresh under the new key, so the old
    // position of 5 becomes 0.
    EXPECT_FLOAT_EQ(info->playPosition, 0.0f);
    // A sibling folder whose name starts like Documents is not inside it.
    EXPECT_EQ(shell::storeCutDocumentPath(docs.path() + "2/Clip.mkv"), docs.path() + "2/Clip.mkv");
    EXPECT_EQ(shell::storeCutDocumentPath(docs.path() + "/A/Clip.mkv"), "/A/Clip.mkv");
}

TEST_F(StoreTest, BackupAttributeIsSetOncePerNewRecord) {
    ReadInformation();
    std::vector<std::pair<std::string, bool>> calls;
    shell::storeServices().setBackupAttributeToFile = [&](const std::string& p, bool enable) {
        calls.emplace_back(p, enable);
    };
    GetSettingValue()->useITunesBackup = 1;
    // The second path has the same key, a.mkv, so it finds the existing record and causes no call.
    // The hook gets the full path as passed in, not the key, and the flag has the value of
    // useITunesBackup at the time of creation.
    CreateFileInfo("/m/a.mkv");
    CreateFileInfo("/n/a.mkv");
    GetSettingValue()->useITunesBackup = 0;
    CreateFileInfo("/m/b.mkv");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], std::make_pair(std::string("/m/a.mkv"), true));
    EXPECT_EQ(calls[1], std::make_pair(std::string("/m/b.mkv"), false));
}

TEST_F(StoreTest, SingleWritesGoInPlaceOrAreAppendedOnceTheLockIsReleased) {
    ReadInformation();
    CreateFileInfo("a.mkv");
    CreateFileInfo("b.mkv");
    ASSERT_TRUE(WriteFileInfo());
    const std::string path = internal() + "/fileInfo.dat";
    std::string before;
    ASSERT_TRUE(platform::readWholeFile(path, before));
    ASSERT_EQ(before.size(), 2 * kFileInfoSize);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The inode tells writing into the existing file from replacing it: a new file renamed over
    // the old one would normally have a different number.
    const ino_t inode = st.st_ino;

    // Under the lock the record is only encoded; the file changes when the lock is released.
    FileInfo* b = CreateFileInfoWithLock("b.mkv", 0);
    b->playPosition = 12.5f;
    EXPECT_TRUE(WriteSingleFileInfo(b));
    std::string after;
    ASSERT_TRUE(platform::readWholeFile(path, after));
    EXPECT_EQ(after, before);
    EXPECT_TRUE(ReleaseFileInfoWithUnlock());
    ASSERT_TRUE(platform::readWholeFile(path, after));
    ASSERT_EQ(after.size(), before.size());
    // b.mkv is record 1, so its bytes start at kFileInfoSize. The first record must stay untouched
    // while the second one changes.
    EXPECT_EQ(after.compare(0, kFileInfoSize, before, 0, kFileInfoSize), 0);
    EXPECT_NE(after.compare(kFileInfoSize, kFileInfoSize, before, kFileInfoSize, kFileInfoSize), 0);

    // Record 3 while the file holds 2: records 2 and 3 are appended to the same file, with no empty record between.
    CreateFileInfo("c.mkv");
    FileInfo* d = CreateFileInfo("d.mkv");
    d->duration = 3;
    // No lock is held here, so the write happens at once, without waiting for a release. The file
    // is read straight afterwards.
    EXPECT_TRUE(WriteSingleFileInfo(d));
    std::string appended;
    ASSERT_TRUE(platform::readWholeFile(path, appended));
    ASSERT_EQ(appended.size(), 4 * kFileInfoSize);
    EXPECT_EQ(appended.compare(0, after.size(), after), 0);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inode) << "appending does not replace the file";
    ReadFileInfo();
    ASSERT_EQ(GetFileInfoCount(), 4u);
    EXPECT_EQ(FileInfoText(GetFileInfoAt(2)->filename), "c.mkv");
    EXPECT_FLOAT_EQ(GetFileInfoAt(1)->playPosition, 12.5f);
    EXPECT_FLOAT_EQ(GetFileInfoAt(3)->duration, 3.f);

    // A record that is not in the store is not written.
    FileInfo stray = shell::newFileInfo("stray");
    // A record's place in the file follows from its position in the list. A record outside the
    // list has no such place, even if it is filled in correctly.
    EXPECT_FALSE(WriteSingleFileInfo(&stray));

    // A record beyond a file that lost its end (written elsewhere, cut short) is not left behind a gap: the file is
    // written whole.
    ASSERT_TRUE(platform::writeFileAtomically(path, appended.substr(0, kFileInfoSize)));
    FileInfo* e = CreateFileInfoWithLock("e.mkv", 0);
    EXPECT_TRUE(WriteSingleFileInfo(e));
    EXPECT_TRUE(ReleaseFileInfoWithUnlock());
    ReadFileInfo();
    ASSERT_EQ(GetFileInfoCount(), 5u);
    EXPECT_EQ(FileInfoText(GetFileInfoAt(4)->filename), "e.mkv");
}

// The light save of a thumbnail attempt: in place it writes only the attempt's fields; a record not yet in the file
// goes in whole with the ones before it; a whole save of the same record, queued before or after, wins; and a record
// cut short at the end by a kill is dropped at the next load and written over by the next append.
TEST_F(StoreTest, AttemptSavesWriteOnlyTheAttemptsFieldsOrAppendWholeRecords) {
    ReadInformation();
    CreateFileInfo("a.mkv");
    CreateFileInfo("b.mkv");
    ASSERT_TRUE(WriteFileInfo());
    const std::string path = internal() + "/fileInfo.dat";
    std::string before, after;
    ASSERT_TRUE(platform::readWholeFile(path, before));

    FileInfo* b = CreateFileInfoWithLock("b.mkv", 0);
    b->thumbnailTime = -1;
    b->crashed = 1;
    b->firstTry = 1;
    std::strcpy(b->title, "Title");
    b->audioDelay = 2.5f; // not a field of the attempt: stays as the file has it
    // Only thumbnailTime, crashed, firstTry and title are expected to reach the file from the
    // changes above. The 2.5 stays in memory, and the file keeps its 0 for audioDelay.
    EXPECT_TRUE(WriteFileInfoAttempt(b));
    EXPECT_TRUE(ReleaseFileInfoWithUnlock());
    ASSERT_TRUE(platform::readWholeFile(path, after));
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after.compare(0, kFileInfoSize, before, 0, kFileInfoSize), 0);
    FileInfo onDisk;
    shell::decodeFileInfo(reinterpret_cast<const uint8_t*>(after.data()) + kFileInfoSize, onDisk);
    EXPECT_EQ(onDisk.thumbnailTime, -1.f);
    EXPECT_EQ(onDisk.crashed, 1);
    EXPECT_EQ(onDisk.firstTry, 1);
    EXPECT_EQ(FileInfoText(onDisk.title), "Title");
    EXPECT_EQ(onDisk.audioDelay, 0.f);

    // A whole save of the record, before or after a light one under the same lock, writes all of it.
    for (bool wholeFirst : {false, true}) {
        SCOPED_TRACE(wholeFirst ? "whole save first" : "light save first");
        b = CreateFileInfoWithLock("b.mkv", 0);
        b->audioDelay = wholeFirst ? 4.f : 3.f;
        b->crashed = 1;
        if (wholeFirst) {
            EXPECT_TRUE(WriteSingleFileInfo(b));
            b->crashed = 0;
            EXPECT_TRUE(WriteFileInfoAttempt(b));
        } else {
            b->crashed = 0;
            EXPECT_TRUE(WriteFileInfoAttempt(b));
            EXPECT_TRUE(WriteSingleFileInfo(b));
        }
        EXPECT_TRUE(ReleaseFileInfoWithUnlock());
        ASSERT_TRUE(platform::readWholeFile(path, after));
        shell::decodeFileInfo(reinterpret_cast<const uint8_t*>(after.data()) + kFileInfoSize, onDisk);
        EXPECT_EQ(onDisk.audioDelay, wholeFirst ? 4.f : 3.f);
        EXPECT_EQ(onDisk.crashed, 0);
    }

    // New records: c (never saved) goes in with d, whole, and a kill that cut d short loses d alone.
    CreateFileInfo("c.mkv");
    FileInfo* d = CreateFileInfoWithLock("d.mkv", 0);
    d->crashed = 1;
    d->playPosition = 9;
    EXPECT_TRUE(WriteFileInfoAttempt(d));
    EXPECT_TRUE(ReleaseFileInfoWithUnlock());
    ASSERT_TRUE(platform::readWholeFile(path, after));
    ASSERT_EQ(after.size(), 4 * kFileInfoSize);
    // Cutting 700 bytes leaves three whole records and part of the fourth, as if the process had
    // died during the append.
    ASSERT_TRUE(platform::writeFileAtomically(path, after.substr(0, 4 * kFileInfoSize - 700)));
    ReadFileInfo();
    ASSERT_EQ(GetFileInfoCount(), 3u);
    EXPECT_EQ(FileInfoText(GetFileInfoAt(2)->filename), "c.mkv");
    // d.mkv was dropped by the load, so this makes a new record at index 3. Its position is 0
    // again, not 9, and the append must start after the third whole record, over the torn bytes.
    d = CreateFileInfoWithLock("d.mkv", 0);
    d->crashed = 1;
    EXPECT_TRUE(WriteFileInfoAttempt(d));
    EXPECT_TRUE(ReleaseFileInfoWithUnlock());
    ReadFileInfo();
    ASSERT_EQ(GetFileInfoCount(), 4u);
    EXPECT_EQ(FileInfoText(GetFileInfoAt(3)->filename), "d.mkv");
    EXPECT_EQ(GetFileInfoAt(3)->crashed, 1);
    EXPECT_EQ(GetFileInfoAt(3)->playPosition, 0.f);
    ASSERT_TRUE(platform::readWholeFile(path, after));
    // Exactly four records: appending at the raw end of the file would have kept the torn piece
    // and shifted the new record.
    EXPECT_EQ(after.size(), 4 * kFileInfoSize);
}

// Loaded records are found by key as before: the first of two records with one key, none for a key cut short.
TEST_F(StoreTest, LookupFindsTheFirstRecordOfAKey) {
    std::string image;
    for (const char* name : {"x.mkv", "y.mkv", "x.mkv"}) {
        FileInfo r = shell::newFileInfo(name);
        // Numbers the records 1, 2 and 3 from the image length so far, so the two x.mkv records
        // can be told apart after loading.
        r.playPosition = static_cast<float>(image.size() / kFileInfoSize + 1);
        uint8_t bytes[kFileInfoSize];
        shell::encodeFileInfo(r, bytes);
        image.append(reinterpret_cast<const char*>(bytes), kFileInfoSize);
    }
    ReadInformation();
    ASSERT_TRUE(platform::writeFileAtomically(shell::fileInfoFilePath(), image));
    ReadFileInfo();
    ASSERT_EQ(GetFileInfoCount(), 3u);
    FileInfo* x = FindFileInfoWithLock("/any/x.mkv");
    ASSERT_NE(x, nullptr);
    EXPECT_FLOAT_EQ(x->playPosition, 1.f);
    ReleaseFileInfoWithUnlock();
    // A key that is merely the beginning of a stored one must not match. Misses return null and,
    // unlike the hit above, are not followed by a release.
    EXPECT_EQ(FindFileInfoWithLock("x.mk"), nullptr);
    EXPECT_EQ(FindFileInfoWithLock("z.mkv"), nullptr);
}

TEST_F(StoreTest, ThreadsUsingTheLockLeaveWholeRecords) {
    ReadInformation();
    constexpr int kThreads = 4, kNames = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kNames; ++i) {
                // Other threads add records all the time, and the list grows past its first 16
                // places on the way to 160. The pointer is therefore used only until the lock is
                // released.
                FileInfo* info = CreateFileInfoWithLock(("t" + std::to_string(t) + "-" + std::to_string(i)).c_str(), 0);
                info->playPosition = static_cast<float>(t * 1000 + i);
                WriteSingleFileInfo(info);
                ReleaseFileInfoWithUnlock();
            }
        });
    for (auto& th : threads)
        th.join();
    // Reloads from disk, so the checks below cover what the threads' single writes left in the
    // file and not just the list in memory.
    ReadFileInfo();
    ASSERT_EQ(GetFileInfoCount(), static_cast<size_t>(kThreads * kNames));
    for (size_t i = 0; i < GetFileInfoCount(); ++i) {
        const FileInfo* info = GetFileInfoAt(i);
        std::string key = FileInfoText(info->filename);
        // Reads thread and number back from the key. For "t2-7", stoi on "2-7" stops at the dash
        // and gives 2, and the text after the dash gives 7, so the position must be 2007. Any
        // other value means that two threads' records were mixed up.
        int t = std::stoi(key.substr(1)), n = std::stoi(key.substr(key.find('-') + 1));
        EXPECT_FLOAT_EQ(info->playPosition, static_cast<float>(t * 1000 + n)) << key;
    }
}

// The journal of a write, as a kill would leave it: a whole journal finishes the write at the next load, in place or
// appended, and a journal that was itself cut short, or was made for a file that has been replaced since, changes
// nothing.
TEST_F(StoreTest, JournalLeftByAKilledWriteIsFinishedOrDropped) {
    ReadInformation();
    CreateFileInfo("a.mkv");
    CreateFileInfo("b.mkv");
    ASSERT_TRUE(WriteFileInfo());
    std::string before;
    ASSERT_TRUE(platform::readWholeFile(shell::fileInfoFilePath(), before));

    // Works on a copy, so the new values exist only in the journal and not in the store or in
    // fileInfo.dat.
    FileInfo changed = *GetFileInfoPathName("b.mkv");
    changed.playPosition = 42;
    changed.audioDelay = -1.5f;
    uint8_t image[kFileInfoSize];
    shell::encodeFileInfo(changed, image);
    // The journal describes one record starting at index 1, for a file that holds two. Only the
    // journal is written; the change itself is left undone, as if the process had been killed in
    // between.
    ASSERT_TRUE(shell::writeFileInfoJournal(1, image, 1, 2));
    std::string journal;
    ASSERT_TRUE(platform::readWholeFile(shell::fileInfoJournalPath(), journal));
    // Appending c.mkv and d.mkv to the two records.
    uint8_t appended[2 * kFileInfoSize];
    FileInfo c = shell::newFileInfo("c.mkv"), d = shell::newFileInfo("d.mkv");
    d.playPosition = 7;
    shell::encodeFileInfo(c, appended);
    shell::encodeFileInfo(d, appended + kFileInfoSize);
    // This writes to the same journal path as before, which is why the first journal's bytes were
    // read into memory beforehand.
    ASSERT_TRUE(shell::writeFileInfoJournal(2, appended, 2, 2));
    std::string appendJournal;
    ASSERT_TRUE(platform::readWholeFile(shell::fileInfoJournalPath(), appendJournal));
    // The append as a kill would leave it: the two old records, c.mkv whole, and only the first
    // 100 bytes of d.mkv.
    const std::string torn = before + std::string(reinterpret_cast<const char*>(appended), kFileInfoSize + 100);

    // The damaged journal keeps its full length, so a check of the size alone would accept it. The
    // two cases with a shortened or emptied data file hold an intact journal that no longer fits
    // that file, and it must not be applied.
    const struct {
        const char* what;
        std::string journal;
        std::string file; // what fileInfo.dat holds when the journal is found
        size_t records;   // records loaded
        bool finished;
    } cases[] = {
        {"whole", journal, before, 2, true},
        {"cut short", journal.substr(0, journal.size() - 1), before, 2, false},
        {"damaged", std::string(journal).replace(1100, 1, "\x7f"), before, 2, false},
        {"record no longer in the file", journal, before.substr(0, kFileInfoSize), 1, false},
        {"append not begun", appendJournal, before, 4, true},
        {"append cut in the second record", appendJournal, torn, 4, true},
        {"append cut short in its journal", appendJournal.substr(0, appendJournal.size() - 9), before, 2, false},
        {"append to a file emptied since", appendJournal, "", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(platform::writeFileAtomically(shell::fileInfoFilePath(), c.file));
        ASSERT_TRUE(platform::writeFileAtomically(shell::fileInfoJournalPath(), c.journal));
        ReadFileInfo();
        EXPECT_NE(access(shell::fileInfoJournalPath().c_str(), F_OK), 0) << "the journal is removed";
        ASSERT_EQ(GetFileInfoCount(), c.records);
        // With fewer than two records there is no b.mkv to look at; the count above was the whole
        // check.
        if (c.records < 2) continue;
        EXPECT_EQ(FileInfoText(GetFileInfoAt(1)->filename), "b.mkv");
        // Tells the kinds of journal apart by length, since the one for an append carries two
        // records instead of one. The damaged one has the in-place length too, so `finished` is
        // needed as well before 42 and -1.5 are expected.
        const bool inPlace = c.journal.size() == journal.size();
        EXPECT_FLOAT_EQ(GetFileInfoAt(1)->playPosition, inPlace && c.finished ? 42.f : 0.f);
        EXPECT_FLOAT_EQ(GetFileInfoAt(1)->audioDelay, inPlace && c.finished ? -1.5f : 0.f);
        if (c.records < 4) continue;
        EXPECT_EQ(FileInfoText(GetFileInfoAt(3)->filename), "d.mkv");
        EXPECT_FLOAT_EQ(GetFileInfoAt(3)->playPosition, 7.f);
    }

    // A single write that went through leaves no journal behind.
    FileInfo* a = CreateFileInfoWithLock("a.mkv", 0);
    a->playPosition = 7;
    EXPECT_TRUE(WriteSingleFileInfo(a));
    ReleaseFileInfoWithUnlock();
    EXPECT_NE(access(shell::fileInfoJournalPath().c_str(), F_OK), 0);
}
