// The library's move helper on the file systems users have: a plain local folder, a FUSE passthrough (bindfs) that,
// like NFS and CIFS, answers renameat2's RENAME_NOREPLACE with EINVAL, and exFAT through FUSE, which refuses hard
// links as well (as do many NFS and SMB shares). Files, folders and links move within a place and across to another
// file system (EXDEV); an existing target is never replaced and keeps its bytes, not even one another program
// creates at the same moment.
#include "platform/foundation/FileMove.h"
#include "support/FuseMount.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "(none)";
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

dev_t deviceOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

struct Place {
    const char* name;
    std::string folder; // where the items lie
    std::string other;  // a folder on another file system (none: no such case)
    bool links = true;  // both hold symbolic links (exFAT has none)
};

// One place: every case of the table, each in fresh folders.
void checkMoves(const Place& place) {
    SCOPED_TRACE(place.name);
    int n = 0;
    const auto fresh = [&](const std::string& base) {
        const std::string d = base + "/case" + std::to_string(n++);
        EXPECT_EQ(::mkdir(d.c_str(), 0755), 0) << d << ": " << std::strerror(errno);
        return d;
    };

    { // a file takes a free name
        const std::string d = fresh(place.folder);
        write(d + "/a.mkv", "movie");
        EXPECT_TRUE(platform::moveItem(d + "/a.mkv", d + "/b.mkv")) << std::strerror(errno);
        EXPECT_FALSE(exists(d + "/a.mkv"));
        EXPECT_EQ(read(d + "/b.mkv"), "movie");
        struct stat st {};
        ASSERT_EQ(::stat((d + "/b.mkv").c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u); // no second name left behind
    }
    { // a file never replaces a file
        const std::string d = fresh(place.folder);
        write(d + "/a.mkv", "movie");
        write(d + "/b.mkv", "the user's");
        errno = 0;
        EXPECT_FALSE(platform::moveItem(d + "/a.mkv", d + "/b.mkv"));
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(read(d + "/a.mkv"), "movie");
        EXPECT_EQ(read(d + "/b.mkv"), "the user's");
        // ... nor a folder
        ::mkdir((d + "/Box").c_str(), 0755);
        errno = 0;
        EXPECT_FALSE(platform::moveItem(d + "/a.mkv", d + "/Box"));
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(read(d + "/a.mkv"), "movie");
    }
    { // a folder with what it holds moves into another folder
        const std::string d = fresh(place.folder);
        ::mkdir((d + "/Box").c_str(), 0755);
        ::mkdir((d + "/Target").c_str(), 0755);
        write(d + "/Box/in.mkv", "inside");
        EXPECT_TRUE(platform::moveItem(d + "/Box", d + "/Target/Box")) << std::strerror(errno);
        EXPECT_EQ(read(d + "/Target/Box/in.mkv"), "inside");
        EXPECT_FALSE(exists(d + "/Box"));
    }
    { // a folder never replaces an empty folder (a plain rename would) nor a file
        const std::string d = fresh(place.folder);
        ::mkdir((d + "/Box").c_str(), 0755);
        write(d + "/Box/in.mkv", "inside");
        ::mkdir((d + "/.Box").c_str(), 0755);
        errno = 0;
        EXPECT_FALSE(platform::moveItem(d + "/Box", d + "/.Box"));
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(read(d + "/Box/in.mkv"), "inside");
        EXPECT_TRUE(exists(d + "/.Box"));
        write(d + "/taken", "the user's");
        errno = 0;
        EXPECT_FALSE(platform::moveItem(d + "/Box", d + "/taken"));
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(read(d + "/taken"), "the user's");
    }
    { // a link moves as a link; a folder never into itself, and leaves nothing there; a missing item says so
        const std::string d = fresh(place.folder);
        ::mkdir((d + "/Box").c_str(), 0755);
        if (place.links) {
            ASSERT_EQ(::symlink("Box", (d + "/link").c_str()), 0);
            EXPECT_TRUE(platform::moveItem(d + "/link", d + "/link2")) << std::strerror(errno);
            char target[64] = {};
            EXPECT_EQ(::readlink((d + "/link2").c_str(), target, sizeof target - 1), 3);
            EXPECT_STREQ(target, "Box");
        }
        EXPECT_FALSE(platform::moveItem(d + "/Box", d + "/Box/Inner"));
        EXPECT_TRUE(exists(d + "/Box"));
        EXPECT_FALSE(exists(d + "/Box/Inner"));
        errno = 0;
        EXPECT_FALSE(platform::moveItem(d + "/gone.mkv", d + "/b.mkv"));
        EXPECT_EQ(errno, ENOENT);
    }
    // Across file systems: copied, then the source removed; never over an existing entry.
    if (!place.other.empty()) {
        const std::string d = fresh(place.folder), o = fresh(place.other);
        write(d + "/a.mkv", "movie");
        ::mkdir((d + "/Box").c_str(), 0755);
        ::mkdir((d + "/Box/Sub").c_str(), 0755);
        write(d + "/Box/Sub/in.mkv", "inside");
        if (place.links) {
            ASSERT_EQ(::symlink("Sub", (d + "/Box/link").c_str()), 0);
        }
        errno = 0;
        EXPECT_TRUE(platform::moveItem(d + "/a.mkv", o + "/a.mkv")) << std::strerror(errno);
        EXPECT_EQ(read(o + "/a.mkv"), "movie");
        EXPECT_FALSE(exists(d + "/a.mkv"));
        EXPECT_TRUE(platform::moveItem(d + "/Box", o + "/Box")) << std::strerror(errno);
        EXPECT_EQ(read(o + "/Box/Sub/in.mkv"), "inside");
        if (place.links) {
            char target[64] = {};
            EXPECT_EQ(::readlink((o + "/Box/link").c_str(), target, sizeof target - 1), 3);
        }
        EXPECT_FALSE(exists(d + "/Box"));

        write(d + "/b.mkv", "movie");
        write(o + "/b.mkv", "the user's");
        ::mkdir((d + "/Crate").c_str(), 0755);
        write(d + "/Crate/in.mkv", "inside");
        ::mkdir((o + "/Crate").c_str(), 0755);
        errno = 0;
        EXPECT_FALSE(platform::moveItem(d + "/b.mkv", o + "/b.mkv"));
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(read(o + "/b.mkv"), "the user's");
        EXPECT_EQ(read(d + "/b.mkv"), "movie");
        errno = 0;
        EXPECT_FALSE(platform::moveItem(d + "/Crate", o + "/Crate"));
        EXPECT_EQ(errno, EEXIST);
        EXPECT_FALSE(exists(o + "/Crate/in.mkv"));
        EXPECT_EQ(read(d + "/Crate/in.mkv"), "inside");
    }
    { // the servers' renames (FTP RNTO, uploads taking a free name) go through the same rule
        const std::string d = fresh(place.folder);
        write(d + "/up.tmp", "upload");
        write(d + "/clip.mkv", "the user's");
        EXPECT_EQ(platform::renameToFreeName(d + "/up.tmp", d, "clip.mkv"), "clip (1).mkv");
        EXPECT_EQ(read(d + "/clip.mkv"), "the user's");
        EXPECT_EQ(read(d + "/clip (1).mkv"), "upload");
        EXPECT_FALSE(exists(d + "/up.tmp"));
    }
}

std::set<std::string> entries(const std::string& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        names.insert(e.path().filename().string());
    return names;
}

// A finished download is named from its open, locked descriptor, as its store does: under the first free name beside
// the user's files, whatever its partial's path names by then, and nothing of the store's own is left in the folder.
// Where hard links are refused, the partial's path itself is renamed.
void checkStores(const Place& place) {
    SCOPED_TRACE(std::string(place.name) + ", stores");
    static int n = 0;
    const std::string d = place.folder + "/store" + std::to_string(n),
                      parts = place.folder + "/parts" + std::to_string(n);
    ++n;
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0) << std::strerror(errno);
    ASSERT_EQ(::mkdir(parts.c_str(), 0755), 0) << std::strerror(errno);
    const auto partial = [](const std::string& path, const char* bytes) {
        write(path, bytes);
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << path << ": " << std::strerror(errno);
        return fd;
    };
    write(d + "/a.bin", "the user's");

    // The partial's path names it: a taken name gets the first free number.
    int fd = partial(parts + "/a.part", "mine");
    errno = 0;
    EXPECT_EQ(platform::linkToFreeName(fd, parts + "/a.part", d, "a.bin"), "a (1).bin") << std::strerror(errno);
    EXPECT_EQ(read(d + "/a (1).bin"), "mine");
    ::close(fd);

    // The path names another file by now (or none): the descriptor's bytes are stored, the other file stays.
    fd = partial(parts + "/b.part", "mine too");
    ::unlink((parts + "/b.part").c_str());
    write(parts + "/b.part", "swapped in");
    errno = 0;
    EXPECT_EQ(platform::linkToFreeName(fd, parts + "/b.part", d, "a.bin"), "a (2).bin") << std::strerror(errno);
    EXPECT_EQ(read(d + "/a (2).bin"), "mine too");
    EXPECT_EQ(read(parts + "/b.part"), "swapped in");
    ::close(fd);

    // A partial on another file system is copied.
    if (!place.other.empty()) {
        const std::string part = place.other + "/parts" + std::to_string(n) + ".part";
        fd = partial(part, "from afar");
        errno = 0;
        EXPECT_EQ(platform::linkToFreeName(fd, part, d, "c.bin"), "c.bin") << std::strerror(errno);
        EXPECT_EQ(read(d + "/c.bin"), "from afar");
        ::close(fd);
        ::unlink(part.c_str());
    }
    EXPECT_EQ(read(d + "/a.bin"), "the user's");
    std::set<std::string> stored{"a.bin", "a (1).bin", "a (2).bin"};
    if (!place.other.empty()) stored.insert("c.bin");
    EXPECT_EQ(entries(d), stored) << "nothing else of the store's own";
}

// Moves that race another program creating the same name at the same moment, the way careful programs do (a file
// opened with O_EXCL and written, a folder made with mkdir): whoever comes first holds the name and the other fails.
// Nothing is ever replaced, and nothing is left behind but the winner's entry (and, when the move lost, its source).
// Each round gives one side a random head start of up to `spreadUs` microseconds, so that the other's calls fall
// at every point of the move.
void checkRaces(const Place& place, int rounds, int spreadUs) {
    for (const bool folders : {false, true}) {
        SCOPED_TRACE(std::string(place.name) + (folders ? ", folders" : ", files"));
        const std::string base = place.folder + (folders ? "/race-folders" : "/race-files");
        ASSERT_EQ(::mkdir(base.c_str(), 0755), 0) << std::strerror(errno);
        const std::string from = base + "/ours", to = base + "/name";
        std::atomic<int> go{-1}, finished{-1};
        std::vector<int> delays(rounds);
        std::mt19937 random(rounds);
        std::uniform_int_distribution<int> spread(-spreadUs, spreadUs);
        for (int& d : delays)
            d = spread(random);
        std::vector<char> theirs(rounds, 0);
        const auto pause = [](int us) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
            while (std::chrono::steady_clock::now() < until) {
            }
        };
        std::thread creator([&] {
            for (int r = 0; r < rounds; ++r) {
                while (go.load() < r)
                    std::this_thread::yield();
                pause(std::max(delays[r], 0));
                if (folders) {
                    theirs[r] = ::mkdir(to.c_str(), 0755) == 0;
                } else {
                    const int fd = ::open(to.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
                    theirs[r] = fd >= 0 && ::write(fd, "theirs", 6) == 6;
                    if (fd >= 0) ::close(fd);
                }
                finished.store(r);
            }
        });
        int replaced = 0, moves = 0;
        for (int r = 0; r < rounds; ++r) {
            if (folders) {
                ::mkdir(from.c_str(), 0755);
                write(from + "/in.mkv", "ours");
            } else {
                write(from, "ours");
            }
            go.store(r);
            pause(std::max(-delays[r], 0));
            errno = 0;
            const bool moved = platform::moveItem(from, to);
            const int error = errno;
            while (finished.load() < r)
                std::this_thread::yield();
            moves += moved;
            const std::string held = folders ? read(to + "/in.mkv") : read(to);
            if (moved && theirs[r]) {
                ++replaced;
            } else if (moved) {
                EXPECT_EQ(held, "ours") << "round " << r;
            } else {
                EXPECT_TRUE(theirs[r]) << "round " << r << ": " << std::strerror(error);
                EXPECT_EQ(error, EEXIST) << "round " << r;
                EXPECT_EQ(held, folders ? "(none)" : "theirs") << "round " << r;
                EXPECT_EQ(folders ? read(from + "/in.mkv") : read(from), "ours") << "round " << r;
            }
            const std::set<std::string> expected =
                moved ? std::set<std::string>{"name"} : std::set<std::string>{"name", "ours"};
            EXPECT_EQ(entries(base), expected) << "round " << r;
            std::error_code ec;
            std::filesystem::remove_all(to, ec);
            std::filesystem::remove_all(from, ec);
        }
        creator.join();
        EXPECT_EQ(replaced, 0) << "of " << rounds << " rounds (the move won " << moves << ")";
    }
}

} // namespace

TEST(FileMove, NothingIsEverReplacedOnAPlainFolder) {
    QTemporaryDir plain, other(QStringLiteral("/dev/shm/kestrel-move-XXXXXX"));
    ASSERT_TRUE(plain.isValid());
    const std::string local = plain.path().toStdString();
    // Across to a memory file system where there is one apart from the temporary folder's.
    const bool across = other.isValid() && deviceOf(other.path().toStdString()) != deviceOf(local);
    const Place place{"plain folder", local, across ? other.path().toStdString() : std::string()};
    checkMoves(place);
    checkStores(place);
    checkRaces(place, 500, 60);
}

TEST(FileMove, NothingIsEverReplacedWithoutRenameNoReplace) {
    // bindfs makes hard links, exFAT none; neither takes RENAME_NOREPLACE, as NFS and CIFS do not.
    for (const auto kind : {testsupport::FuseMount::Bindfs, testsupport::FuseMount::Exfat}) {
        const bool exfat = kind == testsupport::FuseMount::Exfat;
        SCOPED_TRACE(exfat ? "exFAT" : "bindfs");
        testsupport::FuseMount fuse(kind);
        if (!fuse.skip().empty()) GTEST_SKIP() << fuse.skip();
        ASSERT_TRUE(fuse.error().empty()) << fuse.error();
        QTemporaryDir plain;
        const std::string local = plain.path().toStdString();
        const std::string d = fuse.point();

        // The premises.
        write(d + "/probe", "x");
        errno = 0;
        EXPECT_NE(::renameat2(AT_FDCWD, (d + "/probe").c_str(), AT_FDCWD, (d + "/probe2").c_str(), RENAME_NOREPLACE),
                  0);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(::link((d + "/probe").c_str(), (d + "/probe2").c_str()) == 0, !exfat) << std::strerror(errno);
        ::unlink((d + "/probe").c_str());
        ::unlink((d + "/probe2").c_str());

        checkMoves({exfat ? "exFAT" : "bindfs", d, local, !exfat});
        checkMoves({exfat ? "plain folder to exFAT" : "plain folder to bindfs", local, d, !exfat});
        checkStores({exfat ? "exFAT" : "bindfs", d, local});
        checkStores({exfat ? "plain folder to exFAT" : "plain folder to bindfs", local, d});
        if (exfat) { // a copy that finds no room leaves nothing behind
            const std::string full = d + "/full", part = local + "/big.part";
            ASSERT_EQ(::mkdir(full.c_str(), 0755), 0);
            const int fd = ::open(part.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
            ASSERT_EQ(::ftruncate(fd, 80 << 20), 0) << "more than the image holds";
            errno = 0;
            EXPECT_EQ(platform::linkToFreeName(fd, part, full, "big.bin"), "");
            EXPECT_EQ(errno, ENOSPC) << std::strerror(errno);
            EXPECT_EQ(entries(full), std::set<std::string>{});
            ::close(fd);
        }
        checkRaces({exfat ? "exFAT" : "bindfs", d, {}}, 2000, 60);
    }
}
