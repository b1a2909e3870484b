// The thumbnail window, memory cache and JPEG sizes, and the library's safe changes on disk.
#include "FolderView/FolderUtils.h"
#include "FolderView/LibraryFiles.h"
#include "FolderView/ThumbnailRules.h"
#include "shell/ShellStores.h"
#include "support/QtPrinters.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <fstream>
#include <gtest/gtest.h>

namespace {

QList<thumbs::CacheEntry> cacheOf(std::initializer_list<int> indexes) {
    QList<thumbs::CacheEntry> cache;
    QImage pixel(1, 1, QImage::Format_RGB32);
    for (int i : indexes)
        cache.append({pixel, QStringLiteral("f%1").arg(i), i});
    return cache;
}

QList<int> indexesOf(const QList<thumbs::CacheEntry>& cache) {
    QList<int> out;
    for (const thumbs::CacheEntry& e : cache)
        out << e.index;
    return out;
}

void touch(const QString& path, const char* text = "x") {
    QDir().mkpath(QFileInfo(path).path());
    std::ofstream(QFile::encodeName(path).toStdString()) << text;
}

} // namespace

TEST(ThumbnailRules, WindowAroundTheShownRowIsClipped) {
    struct Case {
        int first, n, count;
        thumbs::Window want;
    } cases[] = {
        {40, 12, 100, {28, 55}}, // count 0 means 12
        {40, 4, 100, {36, 47}},
        {2, 12, 10, {0, 10}}, // clipped at both ends
        {0, 12, 0, {0, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(thumbs::thumbnailWindow(c.first, c.n, c.count), c.want) << c.first << " " << c.n << " " << c.count;
    g_nThumbnailCount = 0;
    EXPECT_EQ(thumbs::thumbnailCount(), 12);
    g_nThumbnailCount = 4;
    EXPECT_EQ(thumbs::thumbnailCount(), 4);
    g_nThumbnailCount = 0;
}

TEST(ThumbnailRules, CacheKeepsIndexOrderAndDropsTheFartherEnd) {
    QImage pixel(1, 1, QImage::Format_RGB32);
    // Full cache of 24 (n = 12) holding 10..33: a newer index at the end drops the first.
    QList<thumbs::CacheEntry> cache;
    for (int i = 10; i <= 33; ++i)
        cache.append({pixel, QString::number(i), i});
    EXPECT_TRUE(thumbs::addThumbnail(cache, {pixel, "50", 50}, 24));
    EXPECT_EQ(cache.size(), 24);
    EXPECT_EQ(cache.first().index, 11);
    EXPECT_EQ(cache.last().index, 50);
    // Even indexes 10..56 (24 of them): 5 goes in front and 56 goes.
    cache.clear();
    for (int i = 10; i <= 56; i += 2)
        cache.append({pixel, QString::number(i), i});
    EXPECT_TRUE(thumbs::addThumbnail(cache, {pixel, "5", 5}, 24));
    EXPECT_EQ(cache.first().index, 5);
    EXPECT_EQ(cache.last().index, 54);
    // A present index stores nothing; a gap in the middle takes the new one.
    cache = cacheOf({2, 4, 8});
    EXPECT_FALSE(thumbs::addThumbnail(cache, {pixel, "x", 4}, 24));
    EXPECT_TRUE(thumbs::addThumbnail(cache, {pixel, "f6", 6}, 24));
    EXPECT_EQ(indexesOf(cache), (QList<int>{2, 4, 6, 8}));
    // Lookup by exact name, only with an image.
    EXPECT_NE(thumbs::searchThumbnail(cache, "f6"), nullptr);
    EXPECT_EQ(thumbs::searchThumbnail(cache, "F6"), nullptr);
    cache.append({QImage(), "empty", 9});
    EXPECT_EQ(thumbs::searchThumbnail(cache, "empty"), nullptr);
}

TEST(ThumbnailRules, ANewListingOfTheFolderKeepsThePicturesOfUnchangedFilesAtTheirNewPlaces) {
    QImage pixel(1, 1, QImage::Format_RGB32);
    // Pictures of a, b, c, d at 1..4, each made from the file "<name>@1"; an entry of unknown source at 5.
    QList<thumbs::CacheEntry> cache;
    int i = 0;
    for (const char* name : {"a", "b", "c", "d"})
        cache.append({pixel, name, ++i, QStringLiteral("%1@1").arg(name)});
    cache.append({pixel, "e", 5, QString()});
    // The new listing: a new file before them all, c gone, d made anew (another identity), b and a in place.
    FolderList grid;
    for (const char* name : {"back", "new", "a", "b", "d", "e"}) {
        auto e = std::make_shared<FolderListEntry>();
        e->name = name;
        grid << e;
    }
    const auto identity = [](const QString& name) {
        return name == "d" ? QStringLiteral("d@2") : name == "c" ? QString() : name + "@1";
    };
    const QList<thumbs::CacheEntry> kept = thumbs::keepThumbnails(cache, grid, identity);
    QStringList names;
    for (const thumbs::CacheEntry& e : kept)
        names << e.name;
    EXPECT_EQ(names, (QStringList{"a", "b"}));
    EXPECT_EQ(indexesOf(kept), (QList<int>{2, 3}));
    // In place already: kept as they are.
    EXPECT_EQ(indexesOf(thumbs::keepThumbnails(kept, grid, identity)), (QList<int>{2, 3}));
    // A name no longer listed loses its picture, whatever file now has its identity.
    EXPECT_TRUE(thumbs::keepThumbnails(kept, FolderList{grid[4]}, identity).isEmpty());
}

TEST(ThumbnailRules, PictureSizes) {
    EXPECT_EQ(thumbs::videoThumbnailSize(1920, 1080, true), QSize(459, 258)); // single-precision factor
    EXPECT_EQ(thumbs::videoThumbnailSize(1280, 720, false), QSize(230, 129));
    EXPECT_EQ(thumbs::videoThumbnailSize(200, 150, false), QSize(200, 150));
    EXPECT_EQ(thumbs::videoThumbnailSize(720, 1280, false), QSize(129, 230));
    EXPECT_EQ(thumbs::videoThumbnailSize(100000, 1, false), QSize(100000, 1)); // an empty side keeps the frame
    EXPECT_EQ(thumbs::musicThumbnailSize(600, 400, false, true), QSize(340, 340));
    EXPECT_EQ(thumbs::musicThumbnailSize(300, 300, false, true), QSize(300, 300));
    EXPECT_EQ(thumbs::musicThumbnailSize(600, 400, false, false), QSize(170, 170));
    EXPECT_EQ(thumbs::musicThumbnailSize(300, 300, false, false), QSize(170, 170));
    EXPECT_EQ(thumbs::musicThumbnailSize(1000, 800, true, true), QSize(576, 576));
    EXPECT_EQ(thumbs::musicThumbnailSize(50, 50, true, false), QSize(288, 288));
}

TEST(ThumbnailRules, CachedPictureIsTrustedOnlyForTheFileItWasMadeFrom) {
    testsupport::TempDocuments docs;
    const QString root = FolderUtils::documentPath();
    const QString clip = root + "/clip.mkv";
    touch(clip, "first");
    QImage picture(40, 20, QImage::Format_RGB32);
    picture.fill(Qt::red);
    thumbs::writeThumbnail(picture, clip);
    EXPECT_EQ(thumbs::readThumbnail(clip).size(), QSize(40, 20));
    // Moved with its file, it still belongs to it.
    ASSERT_TRUE(library::moveEntry(clip, root + "/moved.mkv"));
    EXPECT_FALSE(thumbs::readThumbnail(root + "/moved.mkv").isNull());
    // Another file now under the same name does not get the old picture; nor does a picture without the mark.
    touch(clip, "second, another file");
    FolderUtils::moveThumbnail(root + "/moved.mkv", clip, false);
    EXPECT_TRUE(thumbs::readThumbnail(clip).isNull());
    FolderUtils::writeThumbnailFromImage(picture, clip);
    EXPECT_TRUE(thumbs::readThumbnail(clip).isNull());
}

TEST(LibraryFiles, TypedNamesAreOneComponent) {
    struct Case {
        const char* name;
        bool ok;
    } cases[] = {{"Movies", true}, {".hidden", true}, {"a b", true},  {"", false},     {".", false},
                 {"..", false},    {"../x", false},   {"a/b", false}, {"/abs", false}, {"...", true}};
    for (const Case& c : cases)
        EXPECT_EQ(library::isValidItemName(QString::fromUtf8(c.name)), c.ok) << c.name;
    EXPECT_FALSE(library::isValidItemName(QString("a") + QChar(0) + "b"));
    EXPECT_EQ(library::childPath("/d", "../x"), QString());
    EXPECT_EQ(library::childPath("/d", "x"), QString("/d/x"));
    EXPECT_TRUE(library::isAtOrUnder("/d/Mov/Sub", "/d/Mov"));
    EXPECT_FALSE(library::isAtOrUnder("/d/Movies", "/d/Mov"));
}

namespace {

// The lock list as read, each kept code (a hash) shown as the code `want` gives its path when that code opens it.
FolderLockList readAs(const FolderLockList& want) {
    FolderLockList list = FolderUtils::getPasswordList();
    for (FolderLockEntry& e : list)
        for (const FolderLockEntry& w : want)
            if (e.path == w.path && shell::stores::lockCodeMatches(e.password, w.password)) e.password = w.password;
    return list;
}

} // namespace

TEST(LibraryFiles, MovesNeverReplaceAndCarryThumbnailsAndLocks) {
    testsupport::TempDocuments docs;
    const QString root = FolderUtils::documentPath();
    touch(root + "/A/clip.mkv", "clip");
    touch(root + "/A/.Locked/x.mkv");
    touch(FolderUtils::thumbnailPath(root + "/A/clip.mkv"), "jpg");
    touch(root + "/B/clip.mkv", "other");
    FolderLockList locks{{root + "/A/Locked", "1234"}};
    FolderUtils::setPassword(&locks);

    // An existing target stays as it was; the source keeps its thumbnail.
    EXPECT_FALSE(library::moveEntry(root + "/A/clip.mkv", root + "/B/clip.mkv"));
    QFile other(root + "/B/clip.mkv");
    ASSERT_TRUE(other.open(QIODevice::ReadOnly));
    EXPECT_EQ(other.readAll(), "other");
    EXPECT_TRUE(QFileInfo::exists(FolderUtils::thumbnailPath(root + "/A/clip.mkv")));

    // A folder never moves into itself, and its lock stays where the folder is.
    EXPECT_FALSE(library::moveEntry(root + "/A", root + "/A/.Locked/A"));
    EXPECT_EQ(readAs(locks), locks);

    // A real move takes the folder's thumbnails and the locks inside it along.
    ASSERT_TRUE(library::moveEntry(root + "/A", root + "/B/A"));
    EXPECT_TRUE(QFileInfo::exists(FolderUtils::thumbnailPath(root + "/B/A/clip.mkv")));
    const FolderLockList moved{{root + "/B/A/Locked", "1234"}};
    EXPECT_EQ(readAs(moved), moved);

    // Removing a folder clears the locks and thumbnails under it; a sibling with a longer name keeps its lock.
    FolderLockList more{{root + "/B/A/Locked", "1234"}, {root + "/B/AB", "5678"}};
    FolderUtils::setPassword(&more);
    EXPECT_TRUE(library::subtreeHasLock(root + "/B/A", more));
    EXPECT_FALSE(library::subtreeHasLock(root + "/B/A/clip.mkv", more));
    ASSERT_TRUE(library::removeEntry(root + "/B/A", true));
    EXPECT_FALSE(QFileInfo::exists(root + "/B/A"));
    EXPECT_FALSE(QFileInfo::exists(FolderUtils::thumbnailFolderPath(root + "/B/A")));
    const FolderLockList left{{root + "/B/AB", "5678"}};
    EXPECT_EQ(readAs(left), left);

    // A link is removed, never what it points to.
    touch(root + "/target/keep.mkv");
    ASSERT_EQ(::symlink(QFile::encodeName(root + "/target").constData(), QFile::encodeName(root + "/link").constData()),
              0);
    EXPECT_TRUE(library::removeEntry(root + "/link", true));
    EXPECT_TRUE(QFileInfo::exists(root + "/target/keep.mkv"));
}
