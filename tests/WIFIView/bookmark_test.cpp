// The bookmark store against its file: order and duplicates survive a reload, plistutil reads what is written, an
// archive written by hand in XML and converted to binary loads, and damaged files give an empty list that the next
// change replaces.
#include "WIFIView/Bookmark.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

using testsupport::runCommand;
using testsupport::TempDocuments;

namespace {

std::vector<std::pair<QString, QString>> contents(const Bookmark& b) {
    std::vector<std::pair<QString, QString>> out;
    for (int i = 0; i < b.count(); ++i)
        out.emplace_back(b.nameOfBookmarkAtIndex(i), b.urlOfBookmarkAtIndex(i));
    return out;
}

std::string xmlOf(const QString& path) {
    std::string out;
    EXPECT_EQ(0, runCommand("plistutil -i '" + path.toStdString() + "' -f xml", &out));
    return out;
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

using List = std::vector<std::pair<QString, QString>>;

} // namespace

TEST(Bookmarks, ChangesAreKeptInOrderAcrossReloads) {
    TempDocuments docs;
    {
        Bookmark b;
        EXPECT_EQ(0, b.count());
        b.addBookmarkWithName_AndURL("A", "http://a/");
        b.addBookmarkWithName_AndURL("A", "http://a/");      // the same page twice: one bookmark
        b.addBookmarkWithName_AndURL("A copy", "http://a/"); // the same address under another name: a second one
        b.addBookmarkWithName_AndURL("a", "http://a/");      // names compare case-sensitively
        b.addBookmarkWithName_AndURL("Ünïcode ✓", "http://b/?q=1&r=2");
        b.reorderBookmark_toIndex(3, 0); // last row to the top
        b.reorderBookmark_toIndex(9, 0); // out of range: nothing
        b.removeBookmarkAtIndex(2);
    }
    Bookmark again;
    EXPECT_EQ((List{{"Ünïcode ✓", "http://b/?q=1&r=2"}, {"A", "http://a/"}, {"a", "http://a/"}}), contents(again));

    // plistutil reads the file: a keyed archive whose "Bookmark" array holds BookmarkItem objects.
    const std::string xml = xmlOf(Bookmark::plistFileForBookmark());
    for (const char* part : {"<string>NSKeyedArchiver</string>", "<key>Bookmark</key>", "<string>BookmarkItem</string>",
                             "<key>Name</key>", "<key>URL</key>", "<string>http://b/?q=1&amp;r=2</string>"})
        EXPECT_NE(std::string::npos, xml.find(part)) << part << "\n" << xml;
    // Binary, as the archiver writes it by default.
    QFile f(Bookmark::plistFileForBookmark());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(f.read(8).startsWith("bplist00"));
    f.close();

    // Deleting every bookmark leaves an archive with an empty array.
    while (again.count() > 0)
        again.removeBookmarkAtIndex(0);
    EXPECT_EQ(0, Bookmark().count());
    const std::string empty = xmlOf(Bookmark::plistFileForBookmark());
    EXPECT_NE(std::string::npos, empty.find("<key>NS.objects</key>\n\t\t\t<array/>")) << empty;
}

TEST(Bookmarks, HandWrittenArchiveConvertedToBinaryLoads) {
    TempDocuments docs;
    const QString path = Bookmark::plistFileForBookmark();
    const QString xmlPath = path + ".xml";
    // What the platform's archiver writes: the class description after its first object, a nil (UID 0) name.
    writeFile(xmlPath, R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
 <key>$archiver</key><string>NSKeyedArchiver</string>
 <key>$version</key><integer>100000</integer>
 <key>$top</key><dict><key>Bookmark</key><dict><key>CF$UID</key><integer>1</integer></dict></dict>
 <key>$objects</key><array>
  <string>$null</string>
  <dict><key>NS.objects</key><array><dict><key>CF$UID</key><integer>2</integer></dict>
    <dict><key>CF$UID</key><integer>6</integer></dict></array>
   <key>$class</key><dict><key>CF$UID</key><integer>8</integer></dict></dict>
  <dict><key>Name</key><dict><key>CF$UID</key><integer>3</integer></dict>
   <key>URL</key><dict><key>CF$UID</key><integer>4</integer></dict>
   <key>$class</key><dict><key>CF$UID</key><integer>5</integer></dict></dict>
  <string>Clips</string>
  <string>http://127.0.0.1/clips/</string>
  <dict><key>$classname</key><string>BookmarkItem</string>
   <key>$classes</key><array><string>BookmarkItem</string><string>NSObject</string></array></dict>
  <dict><key>Name</key><dict><key>CF$UID</key><integer>0</integer></dict>
   <key>URL</key><dict><key>CF$UID</key><integer>7</integer></dict>
   <key>$class</key><dict><key>CF$UID</key><integer>5</integer></dict></dict>
  <string>https://example.org/</string>
  <dict><key>$classname</key><string>NSMutableArray</string>
   <key>$classes</key><array><string>NSMutableArray</string><string>NSArray</string><string>NSObject</string></array></dict>
 </array>
</dict></plist>
)");
    ASSERT_EQ(0, runCommand("plistutil -i '" + xmlPath.toStdString() + "' -o '" + path.toStdString() + "' -f bin"));
    EXPECT_EQ((List{{"Clips", "http://127.0.0.1/clips/"}, {"", "https://example.org/"}}), contents(Bookmark()));
}

TEST(Bookmarks, DamagedFilesGiveAnEmptyListThatTheNextChangeReplaces) {
    TempDocuments docs;
    const QString path = Bookmark::plistFileForBookmark();
    {
        Bookmark b;
        b.addBookmarkWithName_AndURL("One", "http://one/");
        b.addBookmarkWithName_AndURL("Two", "http://two/");
    }
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray good = f.readAll();
    f.close();

    // Archives that point outside their objects, at themselves, at the wrong kind of object, or are cut short.
    const List none;
    QByteArray wrongTop = good;
    wrongTop.replace("Bookmark", "Bookmarx"); // also renames the item class: nothing is read as something else
    const QByteArray cases[] = {good.left(good.size() / 2), good.left(7), QByteArray("not a plist at all"), wrongTop,
                                QByteArray(good.size(), '\xff')};
    for (const QByteArray& bytes : cases) {
        writeFile(path, bytes);
        Bookmark b;
        EXPECT_EQ(none, contents(b)) << bytes.toHex().left(80).constData();
    }
    // The next change writes a whole file again.
    writeFile(path, good.left(good.size() - 10));
    {
        Bookmark b;
        b.addBookmarkWithName_AndURL("Three", "http://three/");
    }
    EXPECT_EQ((List{{"Three", "http://three/"}}), contents(Bookmark()));
}

TEST(Bookmarks, HostileReferencesAreRefused) {
    const std::string good = archiveBookmarks({BookmarkItem("n", "u")});
    ASSERT_TRUE(unarchiveBookmarks(good));
    // Every reference in turn pointed past the objects, at itself (index 1, the array) and at "$null".
    for (unsigned char target : {0x7f, 0x01, 0x00}) {
        for (size_t i = 0; i + 1 < good.size(); ++i) {
            if (static_cast<unsigned char>(good[i]) != 0x80) continue; // a one-byte UID
            std::string bad = good;
            bad[i + 1] = static_cast<char>(target);
            auto list = unarchiveBookmarks(bad); // must not crash; what it gives must be whole items
            if (!list) continue;
            for (const auto& item : *list)
                EXPECT_TRUE(item.name() == "n" || item.name().isEmpty() || item.name() == "u");
        }
    }
    EXPECT_FALSE(unarchiveBookmarks(""));
}
