#include "FolderView/FolderUtils.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/FileNames.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Plist.h"
#include "platform/foundation/SecretStore.h"
#include "shell/ExtChecker.h"
#include "shell/ShellStores.h"
#include "support/QtPrinters.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QPainter>
#include <QSemaphore>
#include <QSet>
#include <QStringList>
#include <QThreadPool>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

void writeBytes(const QString& path, size_t size) {
    std::ofstream out(QFile::encodeName(path).toStdString(), std::ios::binary);
    out << std::string(size, 'x');
}

QString readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

QStringList names(const FolderList& list) {
    QStringList out;
    for (const FolderListEntryRef& e : list)
        out << e->name;
    return out;
}

FolderListEntryRef entry(const QString& name, qint64 size, const QString& type = kFileTypeRegular) {
    auto e = std::make_shared<FolderListEntry>();
    e->name = name;
    e->size = size;
    e->type = type;
    return e;
}

// A library root with folders, a link, the hidden data folder and "Inbox", and files of set sizes created one
// after another (so their creation dates are in that order).
class LibraryFixture : public ::testing::Test {
protected:
    void SetUp() override {
        root = QString::fromStdString(docs.path());
        QDir d(root);
        for (const char* folder :
             {".__InternalData__", "Inbox", "Movies", "albums", "Movies/Inbox", "Movies/.__InternalData__"})
            d.mkpath(folder);
        const std::pair<const char*, size_t> files[] = {
            {"c.srt", 200}, {"A.avi", 100}, {"D2.mp3", 400}, {"b.mkv", 300}, {"d10.mp3", 50}};
        for (const auto& [name, size] : files) {
            writeBytes(root + "/" + name, size);
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
        ::symlink("A.avi", QFile::encodeName(root + "/link_to_file").constData());
        FolderUtils::setSortMode(FolderSortName);
        FolderUtils::setDescending(0);
    }
    void TearDown() override {
        FolderUtils::setSortMode(FolderSortName);
        FolderUtils::setDescending(0);
    }

    testsupport::TempDocuments docs;
    QString root;
};

} // namespace

TEST_F(LibraryFixture, ListingMatchesFindAndStat) {
    FolderList list;
    FolderUtils::makeListFromPath(root, list);
    EXPECT_EQ(ExtChecker::currentPath(), QFileInfo(root).canonicalFilePath());

    // What find and stat see, minus the hidden data folder (a user's "Inbox" at the root is listed).
    std::string out;
    ASSERT_EQ(testsupport::runCommand("cd '" + docs.path() +
                                          "' && find . -mindepth 1 -maxdepth 1 -printf '%f %s %y ' "
                                          "-exec stat -c '%W' {} \\; | sort",
                                      &out),
              0);
    QStringList expected = QString::fromStdString(out).split('\n', Qt::SkipEmptyParts);
    expected.removeIf([](const QString& l) { return l.startsWith(".__InternalData__ "); });
    QStringList got;
    for (const FolderListEntryRef& e : list) {
        const QString kind = e->type == kFileTypeDirectory ? (QFileInfo(root + "/" + e->name).isSymLink() ? "l" : "d")
                                                           : (e->type == kFileTypeRegular ? "f" : "?");
        const qint64 btime = e->creationDate.isValid() ? e->creationDate.toSecsSinceEpoch() : 0;
        got << QString("%1 %2 %3 %4").arg(e->name).arg(e->size).arg(kind).arg(btime);
    }
    got.sort();
    EXPECT_EQ(got, expected);

    // Below the root the data folder's name is an ordinary folder too.
    FolderUtils::makeListFromPath(root + "/Movies", list);
    EXPECT_EQ(names(list), (QStringList{".__InternalData__", "Inbox"}));
    EXPECT_EQ(ExtChecker::currentPath(), QFileInfo(root + "/Movies").canonicalFilePath());

    // An unreadable or missing folder lists as empty and still becomes the current folder.
    FolderUtils::makeListFromPath(root + "/missing", list);
    EXPECT_TRUE(list.isEmpty());
}

TEST_F(LibraryFixture, AFolderNamedInboxIsListedOnEverySystemVersion) {
    for (const char* version : {"10.3", "12.0"}) {
        SCOPED_TRACE(version);
        platform::Device::current().setSystemVersion(version);
        FolderList list;
        FolderUtils::makeListFromPath(root, list);
        platform::Device::current().reset();
        EXPECT_EQ(names(list).mid(0, 4), (QStringList{"albums", "Inbox", "link_to_file", "Movies"}));
    }
}

TEST_F(LibraryFixture, SortsInEveryOrderWithFoldersFirst) {
    const QStringList folders = {"albums", "Inbox", "link_to_file", "Movies"};
    struct Case {
        FolderSortMode mode;
        QStringList files;
    } cases[] = {
        {FolderSortName, {"A.avi", "b.mkv", "c.srt", "D2.mp3", "d10.mp3"}},
        {FolderSortSize, {"d10.mp3", "A.avi", "c.srt", "b.mkv", "D2.mp3"}},
        {FolderSortType, {"A.avi", "b.mkv", "D2.mp3", "d10.mp3", "c.srt"}},
        {FolderSortDate, {"d10.mp3", "b.mkv", "D2.mp3", "A.avi", "c.srt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.mode));
        FolderUtils::setSortMode(c.mode);
        FolderList list;
        FolderUtils::makeListFromPath(root, list);
        EXPECT_EQ(names(list), folders + c.files);
    }

    // The descending flag reverses every comparison, the kinds included.
    FolderUtils::setSortMode(FolderSortSize);
    FolderUtils::setDescending(1);
    FolderList list;
    FolderUtils::makeListFromPath(root, list);
    EXPECT_EQ(names(list), (QStringList{"D2.mp3", "b.mkv", "c.srt", "A.avi", "d10.mp3", "Movies", "link_to_file",
                                        "Inbox", "albums"}));
}

TEST_F(LibraryFixture, RandomOrderShufflesEachKindAndReseeds) {
    for (int i = 0; i < 12; ++i)
        writeBytes(root + QString("/extra%1.mkv").arg(i), 10);
    for (int i = 0; i < 6; ++i)
        QDir(root).mkpath(QString("dir%1").arg(i));
    FolderUtils::setSortMode(FolderSortRandom);
    QSet<QString> orders;
    QSet<QString> firstFolders;
    for (int round = 0; round < 10; ++round) {
        FolderList list;
        FolderUtils::makeListFromPath(root, list);
        ASSERT_EQ(list.size(), 4 + 6 + 5 + 12);
        for (int i = 0; i < list.size(); ++i)
            EXPECT_EQ(list[i]->type, i < 10 ? kFileTypeDirectory : kFileTypeRegular) << i;
        orders.insert(names(list).join('|'));
        firstFolders.insert(list[0]->name);
    }
    EXPECT_GT(orders.size(), 5);
    EXPECT_GT(firstFolders.size(), 1); // folders are shuffled too
}

TEST_F(LibraryFixture, NameOrderIsNumericAndIgnoresCase) {
    FolderList list = {entry("FILE10.mkv", 1), entry("file2.mkv", 1), entry("File1.mkv", 1),
                       entry("dir", 0, kFileTypeDirectory), entry("..", 0, kBackButtonType)};
    FolderUtils::sortPathArray(list);
    EXPECT_EQ(names(list), (QStringList{"..", "dir", "File1.mkv", "file2.mkv", "FILE10.mkv"}));
    EXPECT_LT(FolderUtils::compareNames("a2", "A10"), 0);
    EXPECT_EQ(FolderUtils::compareNames("abc", "ABC"), 0);
}

TEST_F(LibraryFixture, DateOrderReadsMissingDatesFromTheCurrentFolder) {
    FolderList listed;
    FolderUtils::makeListFromPath(root, listed); // makes root the current folder
    FolderList list = {entry("c.srt", 0), entry("nowhere.mkv", 0), entry("d10.mp3", 0), entry("A.avi", 0),
                       entry("gone.avi", 0)};
    FolderUtils::setSortMode(FolderSortDate);
    FolderUtils::sortPathArray(list);
    // Dated items newest first; the two that have no date anywhere keep their order after them.
    EXPECT_EQ(names(list), (QStringList{"d10.mp3", "A.avi", "c.srt", "nowhere.mkv", "gone.avi"}));
}

// Every real folder from the root down, each after the folder that holds it; the hidden data folder (at any depth)
// and links are left out.
TEST_F(LibraryFixture, DirListWalksEveryRealFolder) {
    ::symlink("Movies", QFile::encodeName(root + "/link_to_folder").constData());
    QDir(root).mkpath("Movies/Season 1/Extras");
    FolderList list;
    FolderUtils::makeDirListFromPath(root, root, list);
    const QStringList got = names(list);
    const QStringList want = {"Documents",
                              "Documents/Inbox",
                              "Documents/Movies",
                              "Documents/Movies/Inbox",
                              "Documents/Movies/Season 1",
                              "Documents/Movies/Season 1/Extras",
                              "Documents/albums"};
    EXPECT_EQ(QSet<QString>(got.begin(), got.end()), QSet<QString>(want.begin(), want.end()))
        << got.join(", ").toStdString();
    EXPECT_EQ(got.size(), want.size()) << "each folder once";
    EXPECT_EQ(got.value(0), "Documents");
    for (const QString& name : got) {
        const qsizetype slash = name.lastIndexOf(u'/');
        if (slash > 0) EXPECT_LT(got.indexOf(name.left(slash)), got.indexOf(name)) << name.toStdString();
    }
    for (const FolderListEntryRef& e : list)
        EXPECT_EQ(e->type, kFileTypeDirectory) << e->name.toStdString();

    // Below the root, the names still start from the root; the data folder itself gives nothing.
    FolderList movies;
    FolderUtils::makeDirListFromPath(root, root + "/Movies", movies);
    EXPECT_EQ(names(movies).value(0), "Documents/Movies");
    EXPECT_EQ(movies.size(), 4);
    FolderList none;
    FolderUtils::makeDirListFromPath(root, root + "/.__InternalData__", none);
    FolderUtils::makeDirListFromPath(root + "/.__InternalData__", root + "/.__InternalData__", none);
    EXPECT_TRUE(none.isEmpty());
}

TEST_F(LibraryFixture, SortStateWord) {
    FolderUtils::setDescending(1);
    FolderUtils::setSortMode(FolderSortType);
    EXPECT_EQ(FolderUtils::sortMode(), FolderSortType);
    EXPECT_EQ(FolderUtils::descending(), 1u);
    FolderUtils::setDescending(0x1FF);
    FolderUtils::setSortMode(FolderSortSize); // keeps bits 8-15, clears the ones above
    EXPECT_EQ(FolderUtils::descending(), 0xFFu);
    EXPECT_EQ(FolderUtils::sortMode(), FolderSortSize);
}

TEST(FolderUtils, NamesThatAreNotUtf8AreListedAndReachTheirFiles) {
    testsupport::TempDocuments docs;
    const std::string sub = docs.path() + "/sub";
    QDir().mkpath(QString::fromStdString(sub));
    // Latin-1, a stray continuation byte, a truncated sequence, an encoded surrogate and an overlong slash.
    const std::vector<std::string> bad = {"caf\xe9.mkv",     "bad\xff\xfe.mkv",     "x\x80y.mkv",
                                          "cut\xe2\x82.mkv", "sur\xed\xb3\xa9.mkv", "over\xc0\xaf.mkv"};
    for (const std::string& name : bad)
        std::ofstream(sub + "/" + name) << name;
    std::ofstream(sub + "/good.mkv") << "x";
    FolderList list;
    FolderUtils::makeListFromPath(QString::fromStdString(sub), list);
    ASSERT_EQ(list.size(), qsizetype(bad.size() + 1));
    int found = 0;
    for (const FolderListEntryRef& e : list) {
        // Each entry's name leads back to its own file, by the same bytes, without touching the others.
        const QByteArray bytes = platform::fileNameBytes(e->name);
        if (bytes == "good.mkv") continue;
        ASSERT_NE(std::find(bad.begin(), bad.end(), bytes.toStdString()), bad.end()) << bytes.toHex().constData();
        EXPECT_EQ(e->size, qint64(bytes.size()));
        EXPECT_EQ(e->type, kFileTypeRegular);
        ++found;
    }
    EXPECT_EQ(found, int(bad.size()));
    // Nothing was renamed on the way.
    for (const std::string& name : bad)
        EXPECT_EQ(::access((sub + "/" + name).c_str(), F_OK), 0) << name;
}

TEST(FolderUtils, PlayListFilters) {
    FolderList list = {
        entry("back", 0, kBackButtonType), entry("sub.srt", 10),       entry("small.mkv", 102399),
        entry("edge.mkv", 102400),         entry("doc.pdf", 500000),   entry("dir.mp3", 999999, kFileTypeDirectory),
        entry("song.mp3", 102400),         entry("song2.MP3", 102401), entry("a.srt", 0, kBackButtonType),
    };
    EXPECT_EQ(names(FolderUtils::allocMediaListFromFolderList(list)),
              (QStringList{"sub.srt", "edge.mkv", "doc.pdf", "song.mp3", "song2.MP3", "a.srt"}));
    EXPECT_EQ(names(FolderUtils::allocMusicListFromFolderList(list)), (QStringList{"dir.mp3", "song2.MP3"}));
    // The filters share the entry objects.
    EXPECT_EQ(FolderUtils::allocMediaListFromFolderList(list)[0].get(), list[1].get());

    EXPECT_EQ(FolderUtils::getFileIndexFromFolderList("edge.mkv", list), 3);
    EXPECT_EQ(FolderUtils::getFileIndexFromFolderList("EDGE.mkv", list), -1);
    EXPECT_EQ(FolderUtils::getFileIndexFromFolderList("x", FolderList()), -1);
    EXPECT_EQ(FolderUtils::getName(list, 1), "sub.srt");
    EXPECT_EQ(FolderUtils::getName(list, 99), "");
    EXPECT_EQ(FolderUtils::getLength(list, 2), 102399);
    EXPECT_EQ(FolderUtils::getLength(list, -1), 0);
    EXPECT_EQ(FolderUtils::getLength(list, 99), 0);
}

TEST(FolderUtils, SubtitleMatching) {
    auto list = [](QStringList names) {
        FolderList l;
        for (const QString& n : names)
            l << entry(n, 100);
        return l;
    };
    struct Case {
        const char* movie;
        QStringList entries;
        int index;
    } cases[] = {
        // Equality ignoring case wins at once, ahead of an earlier near name.
        {"/lib/Film.mkv", {"Film.mkv", "Film.eng.srt", "film.SRT"}, 2},
        {"Film.mkv", {"Film.eng.srt"}, -1}, // 4 characters: only equality counts
        {"Movie01.mkv", {"Movie02.srt"}, -1},
        // 12 characters: distance 2 is near enough, 3 is not.
        {"ABCDEFGHIJKL.mkv", {"ABCDEFGHIJxx.srt"}, 0},
        {"ABCDEFGHIJKL.mkv", {"ABCDEFGHIxxx.srt"}, -1},
        // Ties keep the earlier entry; a nearer later one wins.
        {"ABCDEFGHIJKL.mkv", {"ABCDEFGHIJKx.ass", "ABCDEFGHIJKy.smi"}, 0},
        {"ABCDEFGHIJKL.mkv", {"ABCDEFGHIJxx.ass", "ABCDEFGHIJKy.smi"}, 1},
        {"Movie.2019.1080p.mkv", {"Movie.2019.1080p.en.srt", "Other.srt"}, 0},
        {"Movie.2019.1080p.mkv", {"Movie.2019.1080p.en.txt.bak"}, -1}, // not a subtitle name
        {"영화.mkv", {"영화.smi"}, 0},
        {"x.mkv", {}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.movie);
        EXPECT_EQ(FolderUtils::findSubIndex(QString::fromUtf8(c.movie), list(c.entries)), c.index);
    }
}

// The subtitle a listed folder offers for a video beside it, by name.
TEST(FolderUtils, SubtitleFileBesideAVideo) {
    testsupport::TempDocuments docs;
    const QString folder = QString::fromStdString(docs.path()) + "/Films";
    struct Case {
        QStringList files;    // the video is the first
        const char* subtitle; // empty: none fits
    } cases[] = {
        {{"Holiday.mkv", "Holiday.srt", "Other.srt"}, "Holiday.srt"},
        {{"Holiday.mkv", "Holiday.en.srt", "holiday.SMI"}, "holiday.SMI"},
        {{"Holiday.mkv", "Holiday.en.srt"}, ""},
        {{"Holiday.2019.1080p.mkv", "Holiday.2019.1080p.ko.ass"}, "Holiday.2019.1080p.ko.ass"},
        {{"Holiday.mkv", "Holiday.txt.bak", "notes.doc"}, ""},
        {{"Sommer été.mkv", "Sommer été.srt"}, "Sommer été.srt"},
        {{"Holiday.mkv"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.files.join(", ").toStdString());
        QDir(folder).removeRecursively();
        QDir().mkpath(folder);
        for (const QString& name : c.files)
            writeBytes(folder + "/" + name, name == c.files[0] ? 200000 : 100);
        FolderList list;
        FolderUtils::makeListFromPath(folder, list);
        ASSERT_EQ(list.size(), c.files.size());
        EXPECT_EQ(FolderUtils::findSub(folder + "/" + c.files[0], list), QString::fromUtf8(c.subtitle));
        EXPECT_EQ(FolderUtils::findSub(c.files[0], list), QString::fromUtf8(c.subtitle)) << "by name alone";
    }
}

TEST(FolderUtils, Levenshtein) {
    struct Case {
        const char *a, *b;
        unsigned d;
    } cases[] = {{"", "abc", 3},           {"abc", "", 3},      {"", "", 0},
                 {"kitten", "sitting", 3}, {"flaw", "lawn", 2}, {"same", "same", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(levenshtein(c.a, c.b), c.d) << c.a << " / " << c.b;
}

TEST(FolderUtils, IntSortPutsFoldersFirstOnlyWithAContext) {
    testsupport::TempDocuments docs;
    const QString root = QString::fromStdString(docs.path());
    QDir(root).mkpath("sub/zeta");
    writeBytes(root + "/sub/alpha", 1);
    EXPECT_LT(intSort("zeta", "alpha", root + "/sub"), 0);
    EXPECT_LT(intSort(root + "/zeta", "alpha", root + "/sub"), 0); // the root is taken off the name first
    EXPECT_GT(intSort("zeta", "alpha"), 0);
    EXPECT_LT(intSort("a2", "A10"), 0);
}

TEST(FolderUtils, RelativePathStripsOnlyTheRootsParent) {
    testsupport::TempDocuments docs;
    const QString root = QString::fromStdString(docs.path());
    const QString parent = QString::fromStdString(docs.root());
    EXPECT_EQ(FolderUtils::documentPath(), root);
    EXPECT_EQ(FolderUtils::relativePath(root + "/A/b.mkv"), "/Documents/A/b.mkv");
    EXPECT_EQ(FolderUtils::relativePath(root), "/Documents");
    EXPECT_EQ(FolderUtils::relativePath(parent), "");
    EXPECT_EQ(FolderUtils::relativePath(parent + "2/Documents"), parent + "2/Documents");
    EXPECT_EQ(FolderUtils::relativePath("/elsewhere" + parent + "/x"), "/elsewhere" + parent + "/x");
}

TEST(FolderUtils, ThumbnailCachePathsAndMoves) {
    testsupport::TempDocuments docs;
    const QString root = QString::fromStdString(docs.path());
    const QString cache = root + "/.__InternalData__/cache";
    EXPECT_EQ(FolderUtils::thumbnailCacheRoot(), cache);
    EXPECT_EQ(FolderUtils::thumbnailPath(root + "/Movies/Clip.mkv"), cache + "/Movies/Clip.mkv.jpg");
    EXPECT_EQ(FolderUtils::thumbnailFolderPath(root + "/Movies"), cache + "/Movies");
    EXPECT_EQ(FolderUtils::thumbnailPath(root + "/../../x.mkv"), cache + "/x.mkv.jpg");

    QImage image(64, 36, QImage::Format_RGB32);
    image.fill(Qt::red);
    FolderUtils::writeThumbnailFromImage(image, root + "/Movies/Clip.mkv");
    QFile jpeg(cache + "/Movies/Clip.mkv.jpg");
    ASSERT_TRUE(jpeg.open(QIODevice::ReadOnly));
    EXPECT_TRUE(jpeg.read(3) == QByteArray("\xFF\xD8\xFF", 3));
    jpeg.close();
    const QImage back = FolderUtils::getThumbnailFromFileCache(root + "/Movies/Clip.mkv");
    ASSERT_FALSE(back.isNull());
    EXPECT_EQ(back.size(), QSize(64, 36));
    EXPECT_TRUE(FolderUtils::getThumbnailFromFileCache(root + "/Movies/None.mkv").isNull());

    FolderUtils::moveThumbnail(root + "/Movies/Clip.mkv", root + "/New/Deep/Clip2.mkv", false);
    EXPECT_TRUE(QFile::exists(cache + "/New/Deep/Clip2.mkv.jpg"));
    EXPECT_FALSE(QFile::exists(cache + "/Movies/Clip.mkv.jpg"));
    FolderUtils::moveThumbnail(root + "/New", root + "/Renamed", true);
    EXPECT_TRUE(QFile::exists(cache + "/Renamed/Deep/Clip2.mkv.jpg"));
    FolderUtils::deleteThumbnail(root + "/Renamed/Deep/Clip2.mkv");
    EXPECT_FALSE(QFile::exists(cache + "/Renamed/Deep/Clip2.mkv.jpg"));
    FolderUtils::deleteAllCacheFile();
    EXPECT_FALSE(QFileInfo::exists(cache));
    FolderUtils::deleteAllCacheFile(); // nothing left to remove is not an error
}

TEST(FolderUtils, ImagesFromRgbAndResized) {
    const int w = 5, h = 3;
    auto* rgb = static_cast<uint8_t*>(std::malloc(w * h * 3));
    for (int i = 0; i < w * h; ++i) {
        rgb[i * 3] = 10;
        rgb[i * 3 + 1] = 200;
        rgb[i * 3 + 2] = static_cast<uint8_t>(i);
    }
    QImage image = FolderUtils::makeImageFromRGB(rgb, w, h);
    ASSERT_EQ(image.size(), QSize(w, h));
    EXPECT_EQ(image.constBits(), rgb); // wrapped, not copied
    EXPECT_EQ(image.pixelColor(4, 2), QColor(10, 200, 14));
    // Rows with padding, as a decoder lays them out.
    const int stride = 16;
    auto* padded = static_cast<uint8_t*>(std::calloc(stride * h, 1));
    padded[stride * 2 + 3] = 255;
    QImage second = FolderUtils::makeImageFromRGB(padded, w, h, stride);
    EXPECT_EQ(second.pixelColor(1, 2), QColor(255, 0, 0));
    const QImage small = FolderUtils::resizeImage(image, 2, 7);
    EXPECT_EQ(small.size(), QSize(2, 7));
}

namespace {

// A picture with what scaling can spoil: smooth ramps, colour bars, one-pixel lines and text; half of it
// see-through in the formats that carry alpha.
QImage testPicture(QImage::Format format) {
    QImage image(1280, 720, QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgba(x * 255 / 1279, y * 255 / 719, (x + y) % 256, y < 360 ? 255 : x * 255 / 1279));
    QPainter painter(&image);
    const QColor bars[] = {Qt::white, Qt::yellow, Qt::cyan, Qt::green, Qt::magenta, Qt::red, Qt::blue, Qt::black};
    for (int i = 0; i < 8; ++i)
        painter.fillRect(640 + i * 80, 0, 80, 200, bars[i]);
    painter.setPen(Qt::black);
    for (int x = 0; x < 640; x += 7)
        painter.drawLine(x, 0, x, 200);
    QFont font = painter.font();
    font.setPixelSize(60);
    painter.setFont(font);
    painter.drawText(QRect(0, 220, 1280, 120), Qt::AlignCenter, QStringLiteral("Kestrel 0123456789"));
    painter.end();
    return image.convertToFormat(format);
}

// Peak signal-to-noise ratio of two pictures of one size over their colour and alpha channels, in dB.
double psnr(const QImage& a, const QImage& b) {
    const QImage x = a.convertToFormat(QImage::Format_ARGB32_Premultiplied),
                 y = b.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    double sum = 0;
    for (int row = 0; row < x.height(); ++row)
        for (int col = 0; col < x.width(); ++col) {
            const QRgb p = x.pixel(col, row), q = y.pixel(col, row);
            for (int shift : {0, 8, 16, 24}) {
                const double d = int((p >> shift) & 0xff) - int((q >> shift) & 0xff);
                sum += d * d;
            }
        }
    const double mse = sum / (4.0 * x.width() * x.height());
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

} // namespace

// Thumbnails are scaled by the library's own scaler: the sizes the thumbnail rules ask for, in the picture's format,
// looking as Qt's smooth scale makes them.
TEST(FolderUtils, ResizedPicturesKeepSizeFormatAndLook) {
    const QSize sizes[] = {{230, 129}, {460, 259}, {288, 288}, {1280, 360}, {1500, 800}, {7, 3}};
    for (QImage::Format format :
         {QImage::Format_RGB888, QImage::Format_RGB32, QImage::Format_ARGB32, QImage::Format_ARGB32_Premultiplied}) {
        const QImage picture = testPicture(format);
        for (const QSize& size : sizes) {
            SCOPED_TRACE(testing::Message() << "format " << format << ", " << size.width() << "x" << size.height());
            const QImage ours = FolderUtils::resizeImage(picture, size.width(), size.height());
            const QImage qt = picture.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            ASSERT_EQ(ours.size(), size);
            EXPECT_EQ(ours.format(), qt.format());
            EXPECT_GT(psnr(ours, qt), 40.0); // 48-68 dB here
        }
    }
}

// The scaling runs on the calling thread: a thumbnail worker that handed it to Qt's global thread pool would queue
// its work where the window's painting queues its own, and run it on pool threads at the worker's low priority.
TEST(FolderUtils, ResizingLeavesTheSharedThreadPoolAlone) {
    const QImage picture = testPicture(QImage::Format_RGB888);
    QThreadPool* pool = QThreadPool::globalInstance();
    // Every thread of the pool held until the scaling is over.
    QSemaphore started, release;
    const int threads = pool->maxThreadCount();
    for (int i = 0; i < threads; ++i)
        pool->start([&] {
            started.release();
            release.acquire();
        });
    ASSERT_TRUE(started.tryAcquire(threads, 60000));
    auto resized = std::async(std::launch::async, [&] { return FolderUtils::resizeImage(picture, 460, 259); });
    const bool done = resized.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    release.release(threads);
    EXPECT_TRUE(done) << "the scaling waited for the pool";
    EXPECT_EQ(resized.get().size(), QSize(460, 259));
    pool->waitForDone();
}

// The lock list as read, every kept code checked to be a hash and shown as the code (of those these tests use) that
// opens it.
FolderLockList readOpened() {
    FolderLockList list = FolderUtils::getPasswordList();
    for (FolderLockEntry& e : list) {
        EXPECT_TRUE(shell::stores::isHashedLockCode(e.password)) << e.path.toStdString();
        for (const char* code : {"0427", "1111", "2222", "3333", "4444", "5555", "6666", "1234"})
            if (shell::stores::lockCodeMatches(e.password, QString::fromLatin1(code))) {
                e.password = QString::fromLatin1(code);
                break;
            }
    }
    return list;
}

TEST(FolderLocks, LockFormAndTest) {
    testsupport::TempDocuments docs;
    const QString r = QString::fromStdString(docs.path());
    EXPECT_EQ(FolderUtils::lockForm(r + "/.Movies"), r + "/Movies");
    EXPECT_EQ(FolderUtils::lockForm(r + "/.A/.B/c"), r + "/A/B/c");
    EXPECT_EQ(readOpened(), FolderLockList());

    // Locking Movies: the folder takes a leading "." and the entry keeps the undotted path.
    QDir(r).mkpath(".Movies");
    FolderLockList list = {{FolderUtils::lockForm(r + "/.Movies"), "0427"}};
    FolderUtils::setPassword(&list);
    const FolderLockList read = readOpened();
    ASSERT_EQ(read.size(), 1);
    EXPECT_EQ(read[0].path, r + "/Movies");
    EXPECT_EQ(read[0].password, "0427");
    EXPECT_EQ(FolderUtils::findLock(read, r + "/.Movies"), 0);
    EXPECT_EQ(FolderUtils::findLock(read, r + "/Movies"), 0);
    EXPECT_EQ(FolderUtils::findLock(read, r + "/Movies2"), -1);
    EXPECT_EQ(FolderUtils::findLock(read, r + "/Movies/sub"), -1);

    // No list writes nothing.
    const QString before = readAll(FolderUtils::passwordListPath());
    FolderUtils::setPassword(nullptr);
    EXPECT_EQ(readAll(FolderUtils::passwordListPath()), before);

    FolderUtils::deletePassword(r + "/Other");
    EXPECT_EQ(readOpened().size(), 1);
    FolderUtils::deletePassword(r + "/.Movies");
    EXPECT_TRUE(readOpened().isEmpty());

    // A damaged file is an empty list.
    std::ofstream(QFile::encodeName(FolderUtils::passwordListPath()).toStdString()) << "<plist><array><dict>";
    EXPECT_TRUE(readOpened().isEmpty());
}

// The default library lives under ~/.local/share: the root's own dots are part of its name, not of a lock.
// "password_ftp.plist" has the form of "password.plist", but its passwords live in the keyring: the file keeps their
// fields empty, and a password an earlier writer left in the file moves to the keyring on the next read.
TEST(FolderLocks, FtpPasswordsLiveInTheKeyringNotTheFile) {
    testsupport::TempDocuments docs;
    platform::SecretStore::resetForTesting(true);
    const QString r = QString::fromStdString(docs.path());
    const QString file = FolderUtils::ftpPasswordListPath();
    EXPECT_EQ(file, r + "/.__InternalData__/password_ftp.plist");
    EXPECT_TRUE(FolderUtils::getFtpPasswordList().isEmpty()) << "no file, no list";

    const FolderLockList list = {{r + "/Movies", "s3cret pass"}, {r + "/Music", "0427"}, {r + "/Open", ""}};
    FolderUtils::setFtpPassword(&list);
    const QVariantList stored = platform::readPlist(QFile::encodeName(file).toStdString()).toList();
    ASSERT_EQ(stored.size(), 3);
    for (const QVariant& v : stored) {
        EXPECT_EQ(v.toMap().value("password"), QString()) << "no password in the file";
        EXPECT_TRUE(v.toMap().contains("path"));
    }
    EXPECT_FALSE(readAll(file).contains("s3cret"));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(FolderUtils::getFtpPasswordList(), list);

    // No list writes nothing; a path left out of the new list takes its password along.
    FolderUtils::setFtpPassword(nullptr);
    EXPECT_EQ(FolderUtils::getFtpPasswordList(), list);
    const FolderLockList shorter = {list[1]};
    FolderUtils::setFtpPassword(&shorter);
    EXPECT_EQ(FolderUtils::getFtpPasswordList(), shorter);
    FolderUtils::setFtpPassword(&list);
    EXPECT_EQ(FolderUtils::getFtpPasswordList()[0].password, "s3cret pass");
    FolderUtils::setFtpPassword(&shorter);
    const FolderLockList readded = {{r + "/Movies", ""}, list[1]};
    FolderUtils::setFtpPassword(&readded);
    EXPECT_EQ(FolderUtils::getFtpPasswordList(), readded) << "the removed password did not come back";

    // A file written with its passwords in it.
    QVariantList clear;
    clear << QVariantMap{{"path", r + "/Old"}, {"password", "plain"}}
          << QVariantMap{{"path", r + "/Music"}, {"password", ""}};
    ASSERT_TRUE(platform::writePlist(QFile::encodeName(file).toStdString(), clear, 0644));
    const FolderLockList migrated = FolderUtils::getFtpPasswordList();
    EXPECT_EQ(migrated, (FolderLockList{{r + "/Old", "plain"}, {r + "/Music", "0427"}}));
    EXPECT_FALSE(readAll(file).contains("plain"));
    EXPECT_EQ(FolderUtils::getFtpPasswordList(), migrated);

    // A damaged file is an empty list.
    std::ofstream(QFile::encodeName(file).toStdString()) << "<plist><array><dict>";
    EXPECT_TRUE(FolderUtils::getFtpPasswordList().isEmpty());
    platform::SecretStore::resetForTesting(true);
}

TEST(FolderLocks, RootWithDottedFolders) {
    testsupport::TempDocuments temp;
    const QString base = QString::fromStdString(temp.root());
    const QString old = "/var/mobile/Containers/Data/Application/0F1E/Documents";
    for (const QString rel : {"/.local/share/kestrel/Documents", "/a.b/.lib/Documents", "/.hidden/media"}) {
        SCOPED_TRACE(rel.toStdString());
        const QString r = base + rel;
        QDir().mkpath(r + "/.Movies/.Kids");
        platform::setDocumentsPathForTesting(QFile::encodeName(r).toStdString());
        EXPECT_EQ(FolderUtils::lockForm(r + "/.Movies/.Kids"), r + "/Movies/Kids");
        EXPECT_EQ(FolderUtils::lockForm(r), r);
        EXPECT_EQ(FolderUtils::lockForm("/elsewhere/.x/y"), "/elsewhere/x/y");

        FolderLockList list = {{FolderUtils::lockForm(r + "/.Movies"), "0427"}, {old + "/Shows", "1111"}};
        FolderUtils::setPassword(&list);
        // Every read keeps the current lock as it is (and converts only the entry from elsewhere).
        for (int read = 0; read < 2; ++read) {
            const FolderLockList locks = readOpened();
            EXPECT_EQ(locks, (FolderLockList{{r + "/Movies", "0427"}, {r + "/Shows", "1111"}}));
            EXPECT_EQ(FolderUtils::findLock(locks, r + "/.Movies"), 0);
            EXPECT_EQ(FolderUtils::findLock(locks, r + "/Movies"), 0);
            EXPECT_EQ(FolderUtils::findLock(locks, r + "/.Movies/.Kids"), -1);
        }
        // The root reached through a link is the same root.
        const QString link = base + "/link" + QString::number(rel.size());
        ASSERT_TRUE(QFile::link(r, link));
        EXPECT_EQ(FolderUtils::findLock(readOpened(), QFileInfo(link).canonicalFilePath() + "/.Movies"), 0);

        FolderUtils::movePassword(r + "/.Movies", r + "/.Films");
        EXPECT_EQ(readOpened()[0].path, r + "/Films");
        FolderUtils::deletePassword(r + "/.Films");
        EXPECT_EQ(readOpened(), (FolderLockList{{r + "/Shows", "1111"}}));

        // A list saved while every dot of the path was dropped, root included, is read as the root's.
        QString allUndotted = r;
        allUndotted.replace("/.", "/");
        const QVariantList raw{QVariantMap{{"path", allUndotted + "/Movies"}, {"password", "2222"}}};
        ASSERT_TRUE(platform::writePlist(QFile::encodeName(FolderUtils::passwordListPath()).toStdString(), raw));
        const FolderLockList migrated = readOpened();
        if (rel.endsWith("/Documents"))
            EXPECT_EQ(migrated, (FolderLockList{{r + "/Movies", "2222"}}));
        else // no "Documents" to go by: the entry is left as it is and locks nothing here
            EXPECT_EQ(migrated, (FolderLockList{{allUndotted + "/Movies", "2222"}}));
    }
}

TEST(FolderLocks, MovingKeepsNestedLocksAndLeavesSiblingsAlone) {
    testsupport::TempDocuments docs;
    const QString r = QString::fromStdString(docs.path());
    FolderLockList list = {{r + "/A", "1111"}, {r + "/A/sub", "2222"}, {r + "/AB", "3333"}, {r + "/X/A", "4444"}};
    FolderUtils::setPassword(&list);
    FolderUtils::movePassword(r + "/.A", r + "/.B");
    EXPECT_EQ(readOpened(),
              (FolderLockList{{r + "/B", "1111"}, {r + "/B/sub", "2222"}, {r + "/AB", "3333"}, {r + "/X/A", "4444"}}));

    // Between a folder's dotted and undotted names nothing changes, and the file is not rewritten.
    QFile::remove(FolderUtils::passwordListPath());
    FolderUtils::movePassword(r + "/.B", r + "/B");
    EXPECT_FALSE(QFile::exists(FolderUtils::passwordListPath()));
}

TEST(FolderLocks, MoveFolderTakesCacheAndLocksOnlyWhenTheFolderMoves) {
    testsupport::TempDocuments docs;
    const QString r = QString::fromStdString(docs.path());
    QDir(r).mkpath(".A/inner");
    writeBytes(r + "/.A/inner/clip.mkv", 10);
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::blue);
    FolderUtils::writeThumbnailFromImage(image, r + "/.A/inner/clip.mkv");
    FolderLockList list = {{r + "/A", "1234"}};
    FolderUtils::setPassword(&list);

    // The target exists (an empty folder, which rename() alone would replace): nothing moves.
    QDir(r).mkpath("Taken");
    EXPECT_FALSE(FolderUtils::moveFolder(r + "/.A", r + "/Taken"));
    EXPECT_TRUE(QFile::exists(r + "/.A/inner/clip.mkv"));
    EXPECT_EQ(readOpened(), list);
    EXPECT_TRUE(QFile::exists(FolderUtils::thumbnailPath(r + "/.A/inner/clip.mkv")));
    // Into its own subtree: refused as well.
    EXPECT_FALSE(FolderUtils::moveFolder(r + "/.A", r + "/.A/inner/again"));
    EXPECT_EQ(readOpened(), list);

    ASSERT_TRUE(FolderUtils::moveFolder(r + "/.A", r + "/deep/er/.C"));
    EXPECT_TRUE(QFile::exists(r + "/deep/er/.C/inner/clip.mkv"));
    EXPECT_TRUE(QFile::exists(FolderUtils::thumbnailPath(r + "/deep/er/.C/inner/clip.mkv")));
    EXPECT_EQ(readOpened(), (FolderLockList{{r + "/deep/er/C", "1234"}}));
}

TEST(FolderLocks, ListsFromAnEarlierLocationAreConverted) {
    testsupport::TempDocuments docs;
    const QString r = QString::fromStdString(docs.path());
    const QString old = "/var/mobile/Containers/Data/Application/0F1E/Documents";
    QVariantList raw;
    auto add = [&](const QString& path, const QString& code) {
        raw << QVariantMap{{"path", path}, {"password", code}};
    };
    add(old + "/Movies", "1111");
    add(r + "/Movies", "2222");
    add(old + "/Kids/Cartoons", "3333");
    add(r + "/Documents/Work", "4444"); // a user folder named Documents under the current root
    add("/no/marker/here", "5555");
    add(old, "6666");
    platform::makeDirectories(docs.path() + "/.__InternalData__");
    ASSERT_TRUE(platform::writePlist(QFile::encodeName(FolderUtils::passwordListPath()).toStdString(), raw));

    const FolderLockList converted = readOpened();
    EXPECT_EQ(converted, (FolderLockList{{r + "/Movies", "2222"},
                                         {r + "/Kids/Cartoons", "3333"},
                                         {r + "/Documents/Work", "4444"},
                                         {"/no/marker/here", "5555"},
                                         {r, "6666"}}));
    // Saved at once: the next read finds nothing to convert.
    EXPECT_FALSE(FolderUtils::isOldTypePasswordList(readOpened()));
    EXPECT_EQ(readOpened(), converted);
    EXPECT_FALSE(FolderUtils::isOldTypePasswordList({{r + "/Documents/Work", "1"}}));
    EXPECT_TRUE(FolderUtils::isOldTypePasswordList({{"/x", "1"}, {old + "/A", "1"}}));
}
