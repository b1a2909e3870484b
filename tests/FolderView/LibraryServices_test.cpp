/*
 * Installs the library's services behind the shell's store calls, changes state through
 * FolderUtils inside a temporary documents folder, and checks that the shell calls report or move
 * that same state. The installation outlives the test body, so it is reset as the last step.
 */
#include "FolderView/FolderUtils.h"
#include "FolderView/LibraryServices.h"
#include "shell/ExtChecker.h"
#include "shell/ShellStores.h"
#include "shell/StoreServices.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

// The stores see the library's current folder, its Documents paths, its locks and its thumbnail moves.
TEST(LibraryServices, StoresUseTheLibrary) {
    testsupport::TempDocuments docs;
    installLibraryStoreServices();
    const QString root = QString::fromStdString(docs.path());
    QDir(root).mkpath("Movies");
    FolderList list;
    // Called for its side effect: the filled list is not read, but the listed folder becomes the
    // current path.
    FolderUtils::makeListFromPath(root + "/Movies", list);
    EXPECT_EQ(shell::storeCurrentPath(), QFileInfo(root + "/Movies").canonicalFilePath().toStdString());
    EXPECT_EQ(shell::storeCutDocumentPath(docs.path() + "/Movies/a.mkv"), "/Movies/a.mkv");
    // A sibling whose name merely begins with the root's must come back whole; bare prefix cutting
    // would give "2/a.mkv".
    EXPECT_EQ(shell::storeCutDocumentPath(docs.path() + "2/a.mkv"), docs.path() + "2/a.mkv");

    FolderLockList locks = {{root + "/Movies", "0427"}};
    FolderUtils::setPassword(&locks);
    const QVariantList read = shell::storePasswordList();
    ASSERT_EQ(read.size(), 1);
    EXPECT_EQ(read[0].toMap().value("path").toString(), root + "/Movies");
    // The stored code is a hash, so it is matched, not compared as text.
    EXPECT_TRUE(shell::stores::lockCodeMatches(read[0].toMap().value("password").toString(), "0427"));
    EXPECT_FALSE(shell::stores::lockCodeMatches(read[0].toMap().value("password").toString(), "0428"));

    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(Qt::green);
    FolderUtils::writeThumbnailFromImage(image, root + "/Movies/a.mkv");
    // Only folder paths are passed, yet the picture of a.mkv must follow; no such video exists on
    // disk.
    shell::storeMoveThumbnail(docs.path() + "/Movies", docs.path() + "/.Movies", true);
    EXPECT_TRUE(QFile::exists(FolderUtils::thumbnailPath(root + "/.Movies/a.mkv")));
    shell::resetStoreServices();
}
