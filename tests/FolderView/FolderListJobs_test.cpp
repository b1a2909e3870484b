// Listings and sorts off the main thread: the newest of each kind lands, alone and whole; older, cancelled and
// orphaned ones never reach the main thread. Each job's callback holds a token, so the test knows when a job is over
// (landed or dropped) without guessing at times.
#include "FolderView/FolderListJobs.h"
#include "FolderView/FolderUtils.h"
#include "support/QtPrinters.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace {

QStringList names(const FolderList& list) {
    QStringList out;
    for (const FolderListEntryRef& e : list)
        out << e->name;
    return out;
}

void touch(const QString& path, size_t size = 1) {
    std::ofstream(QFile::encodeName(path).toStdString()) << std::string(size, 'x');
}

struct Landing {
    QString tag;
    QStringList names;
    QStringList grid;
};

class Jobs : public ::testing::Test {
protected:
    void SetUp() override {
        root = QString::fromStdString(docs.path());
        QDir(root).mkpath("A/inner");
        QDir(root).mkpath("B");
        // Enough items that a listing takes a moment, so the jobs really overlap.
        for (int i = 0; i < 2000; ++i)
            touch(QStringLiteral("%1/A/a%2.mkv").arg(root).arg(i), static_cast<size_t>(i % 7));
        touch(root + "/B/b1.mkv");
        touch(root + "/B/b2.srt");
    }

    // A callback that records its landing and holds a token while its job is alive.
    library::FolderListJobs::Done callback(const QString& tag) {
        auto token = std::make_shared<int>(0);
        tokens.push_back(token);
        return [this, tag, token](const FolderList& list, const FolderList& grid) {
            landed.push_back({tag, names(list), names(grid)});
        };
    }

    // Every job started so far is over: its callback has run or been dropped.
    bool allOver() {
        return testsupport::runUntil(
            [&] {
                for (const std::weak_ptr<int>& t : tokens)
                    if (!t.expired()) return false;
                return true;
            },
            60000);
    }

    testsupport::TempDocuments docs;
    QString root;
    std::vector<std::weak_ptr<int>> tokens;
    std::vector<Landing> landed;
};

} // namespace

TEST_F(Jobs, OnlyTheNewestListingLands) {
    struct Case {
        const char* name;
        QStringList folders; // listed in this order
        bool cancelAfter;
        QString lands; // the tag that lands, or empty
    } cases[] = {
        {"the same folder twice", {"A", "A"}, false, "1"},
        {"another folder before the first finished", {"A", "B"}, false, "1"},
        {"back to the first folder", {"A", "B", "A"}, false, "2"},
        {"cancelled", {"A", "B"}, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        landed.clear();
        tokens.clear();
        library::FolderListJobs jobs;
        for (int i = 0; i < c.folders.size(); ++i)
            jobs.list(root + "/" + c.folders[i], FolderSortName, false, callback(QString::number(i)));
        EXPECT_TRUE(jobs.isListing());
        if (c.cancelAfter) jobs.cancel();
        ASSERT_TRUE(allOver());
        EXPECT_FALSE(jobs.isListing());
        if (c.lands.isEmpty()) {
            EXPECT_TRUE(landed.empty());
            continue;
        }
        ASSERT_EQ(landed.size(), 1u);
        EXPECT_EQ(landed[0].tag, c.lands);
        // Whole and sorted: the folder's own entries, folders first, then names in order.
        const QString folder = c.folders[c.lands.toInt()];
        FolderList expected;
        FolderUtils::setSortMode(FolderSortName);
        FolderUtils::makeListFromPath(root + "/" + folder, expected);
        EXPECT_EQ(landed[0].names, names(expected));
    }
}

TEST_F(Jobs, ResultsOfJobsWhoseOwnerIsGoneAreDropped) {
    {
        library::FolderListJobs jobs;
        jobs.list(root + "/A", FolderSortName, false, callback("list"));
        FolderList list;
        FolderUtils::makeListFromPath(root + "/B", list);
        jobs.sort(list, FolderSortSize, false, root + "/B", callback("sort"));
    }
    ASSERT_TRUE(allOver());
    EXPECT_TRUE(landed.empty());
}

TEST_F(Jobs, SortsMatchTheLibraryOrderAndOnlyTheNewestLands) {
    FolderList shown;
    FolderUtils::setSortMode(FolderSortName);
    FolderUtils::makeListFromPath(root + "/A", shown);
    for (uint8_t mode : {FolderSortName, FolderSortSize, FolderSortType, FolderSortDate}) {
        SCOPED_TRACE(int(mode));
        landed.clear();
        tokens.clear();
        library::FolderListJobs jobs;
        // An older sort in another mode is overtaken by the newer one.
        jobs.sort(shown, FolderSortRandom, false, root + "/A", callback("older"));
        jobs.sort(shown, mode, false, root + "/A", callback("newer"));
        ASSERT_TRUE(allOver());
        ASSERT_EQ(landed.size(), 1u);
        EXPECT_EQ(landed[0].tag, "newer");
        FolderList expected = shown;
        FolderUtils::sortPathArray(expected, mode, false, root + "/A");
        EXPECT_EQ(landed[0].names, names(expected));
        // A listing lands in the order of the library sort in that mode (items that compare equal, as files born in
        // the same instant do by date, keep the file system's order).
        jobs.list(root + "/A", mode, false, callback("listed"));
        ASSERT_TRUE(allOver());
        ASSERT_EQ(landed.size(), 2u);
        FolderList listed = FolderUtils::listFolder(root + "/A");
        FolderUtils::sortPathArray(listed, mode, false, root + "/A");
        EXPECT_EQ(landed[1].names, names(listed));
    }
    FolderUtils::setSortMode(FolderSortName);
}

TEST_F(Jobs, ResultsComeWithTheGridListInTheirOrder) {
    // The grid shows folders and media files only, in the list's order, whatever the order is.
    QDir(root).mkpath("C/sub");
    touch(root + "/C/big.mkv", 5);
    touch(root + "/C/small.mkv", 1);
    touch(root + "/C/notes.txt", 3);
    struct Case {
        uint8_t mode;
        QStringList names, grid;
    } cases[] = {
        {FolderSortName, {"sub", "big.mkv", "notes.txt", "small.mkv"}, {"sub", "big.mkv", "small.mkv"}},
        {FolderSortSize, {"sub", "small.mkv", "notes.txt", "big.mkv"}, {"sub", "small.mkv", "big.mkv"}},
    };
    library::FolderListJobs jobs;
    FolderList shown = FolderUtils::listFolder(root + "/C");
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.mode));
        landed.clear();
        jobs.list(root + "/C", c.mode, false, callback("listed"));
        ASSERT_TRUE(allOver());
        jobs.sort(shown, c.mode, false, root + "/C", callback("sorted"));
        ASSERT_TRUE(allOver());
        ASSERT_EQ(landed.size(), 2u);
        for (const Landing& l : landed) {
            EXPECT_EQ(l.names, c.names) << qPrintable(l.tag);
            EXPECT_EQ(l.grid, c.grid) << qPrintable(l.tag);
        }
    }
}

TEST_F(Jobs, AListingNobodyWaitsForStopsEarly) {
    EXPECT_TRUE(FolderUtils::listFolder(root + "/A", [] { return true; }).isEmpty());
    EXPECT_EQ(FolderUtils::listFolder(root + "/A", [] { return false; }).size(), 2001);
}
