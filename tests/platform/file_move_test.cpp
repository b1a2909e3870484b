// The library's move helper on the file systems users have: a plain local folder, a FUSE passthrough (bindfs) that,
// like NFS and CIFS, answers renameat2's RENAME_NOREPLACE with EINVAL, and exFAT through FUSE, which refuses hard
// links as well (as do many NFS and SMB shares). Files, folders and links move within a place and across to another
// file system (EXDEV); an existing target is never replaced and keeps its bytes, not even one another program
// creates at the same moment.
#include "platform/foundation/FileMove.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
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

// A FUSE mount of the test's own, unmounted at the end: bindfs over a folder, or exFAT through exfat-fuse on an image
// in a loop device (which the FUSE block mount of root needs).
class FuseMount {
public:
    enum Kind { Bindfs, Exfat };
    explicit FuseMount(Kind kind) : m_kind(kind) {
        m_point = m_dir.path().toStdString() + "/mounted";
        QDir().mkpath(QString::fromStdString(m_point));
        if (::access("/dev/fuse", F_OK) != 0) {
            m_skip = "/dev/fuse is missing: no FUSE file system can be mounted here";
            return;
        }
        if (kind == Bindfs) {
            const std::string source = m_dir.path().toStdString() + "/source";
            QDir().mkpath(QString::fromStdString(source));
            if (!run("bindfs", {source, m_point})) return;
        } else {
            const std::string image = m_dir.path().toStdString() + "/exfat.img";
            const int fd = ::open(image.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
            const bool sized = fd >= 0 && ::ftruncate(fd, 64 << 20) == 0;
            if (fd >= 0) ::close(fd);
            if (!sized) {
                m_error = "no image file: " + std::string(std::strerror(errno));
                return;
            }
            if (!run("mkfs.exfat", {image})) return;
            std::string loop;
            if (!run("losetup", {"--find", "--show", image}, &loop)) {
                m_skip = "no loop device for the exFAT image: " + m_error;
                return;
            }
            m_loop = QByteArray::fromStdString(loop).trimmed().toStdString();
            if (!run("mount.exfat-fuse", {m_loop, m_point})) return;
        }
        const dev_t before = deviceOf(m_dir.path().toStdString());
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (deviceOf(m_point) == before && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        m_mounted = deviceOf(m_point) != before;
        if (!m_mounted) m_error = "the mount never appeared";
    }
    ~FuseMount() {
        if (m_mounted) m_kind == Bindfs ? run("fusermount", {"-u", m_point}) : run("umount", {m_point});
        if (!m_loop.empty()) run("losetup", {"--detach", m_loop});
    }
    const std::string& skip() const { return m_skip; }
    const std::string& error() const { return m_error; }
    const std::string& point() const { return m_point; }

private:
    bool run(const char* program, const std::vector<std::string>& args, std::string* out = nullptr) {
        // Mount helpers live in the system's sbin folders, which a user's path may leave out.
        QString path = QStandardPaths::findExecutable(QString::fromLatin1(program));
        if (path.isEmpty()) path = QStandardPaths::findExecutable(QString::fromLatin1(program), {"/usr/sbin", "/sbin"});
        QStringList list;
        for (const std::string& a : args)
            list << QString::fromStdString(a);
        QProcess p;
        p.start(path.isEmpty() ? QString::fromLatin1(program) : path, list);
        const bool ok = p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        if (out) *out = p.readAllStandardOutput().toStdString();
        if (ok) return true;
        m_error = std::string(program) + " failed: " +
                  (p.error() == QProcess::FailedToStart ? p.errorString().toStdString()
                                                        : p.readAllStandardError().trimmed().toStdString());
        return false;
    }

    Kind m_kind;
    QTemporaryDir m_dir;
    std::string m_point, m_loop, m_skip, m_error;
    bool m_mounted = false;
};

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
    checkRaces(place, 500, 60);
}

TEST(FileMove, NothingIsEverReplacedWithoutRenameNoReplace) {
    // bindfs makes hard links, exFAT none; neither takes RENAME_NOREPLACE, as NFS and CIFS do not.
    for (const auto kind : {FuseMount::Bindfs, FuseMount::Exfat}) {
        const bool exfat = kind == FuseMount::Exfat;
        SCOPED_TRACE(exfat ? "exFAT" : "bindfs");
        FuseMount fuse(kind);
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
        checkRaces({exfat ? "exFAT" : "bindfs", d, {}}, 2000, 60);
    }
}
