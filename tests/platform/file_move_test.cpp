// The library's move helper on the file systems users have: a plain local folder, and a FUSE passthrough (bindfs)
// that, like NFS and CIFS, answers renameat2's RENAME_NOREPLACE with EINVAL. Files, folders and links move within
// a place and across to another file system (EXDEV); an existing target is never replaced and keeps its bytes.
#include "platform/foundation/FileMove.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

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

// A bindfs mount of a folder of its own, unmounted at the end.
class BindfsMount {
public:
    BindfsMount() {
        m_source = m_dir.path().toStdString() + "/source";
        m_point = m_dir.path().toStdString() + "/mounted";
        QDir().mkpath(QString::fromStdString(m_source));
        QDir().mkpath(QString::fromStdString(m_point));
        if (::access("/dev/fuse", F_OK) != 0) {
            m_skip = "/dev/fuse is missing: no FUSE file system can be mounted here";
            return;
        }
        const int code = QProcess::execute(QStringLiteral("bindfs"),
                                           {QString::fromStdString(m_source), QString::fromStdString(m_point)});
        if (code != 0) {
            m_error = "bindfs could not mount (exit " + std::to_string(code) + ")";
            return;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (deviceOf(m_point) == deviceOf(m_source) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        m_mounted = deviceOf(m_point) != deviceOf(m_source);
        if (!m_mounted) m_error = "the bindfs mount never appeared";
    }
    ~BindfsMount() {
        if (m_mounted)
            QProcess::execute(QStringLiteral("fusermount"), {QStringLiteral("-u"), QString::fromStdString(m_point)});
    }
    const std::string& skip() const { return m_skip; }
    const std::string& error() const { return m_error; }
    const std::string& point() const { return m_point; }

private:
    QTemporaryDir m_dir;
    std::string m_source, m_point, m_skip, m_error;
    bool m_mounted = false;
};

struct Place {
    const char* name;
    std::string folder; // where the items lie
    std::string other;  // a folder on another file system (none: no such case)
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
    { // a link moves as a link; a folder never into itself; a missing item says so
        const std::string d = fresh(place.folder);
        ::mkdir((d + "/Box").c_str(), 0755);
        ASSERT_EQ(::symlink("Box", (d + "/link").c_str()), 0);
        EXPECT_TRUE(platform::moveItem(d + "/link", d + "/link2")) << std::strerror(errno);
        char target[64] = {};
        EXPECT_EQ(::readlink((d + "/link2").c_str(), target, sizeof target - 1), 3);
        EXPECT_STREQ(target, "Box");
        EXPECT_FALSE(platform::moveItem(d + "/Box", d + "/Box/Inner"));
        EXPECT_TRUE(exists(d + "/Box"));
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
        ASSERT_EQ(::symlink("Sub", (d + "/Box/link").c_str()), 0);
        errno = 0;
        EXPECT_TRUE(platform::moveItem(d + "/a.mkv", o + "/a.mkv")) << std::strerror(errno);
        EXPECT_EQ(read(o + "/a.mkv"), "movie");
        EXPECT_FALSE(exists(d + "/a.mkv"));
        EXPECT_TRUE(platform::moveItem(d + "/Box", o + "/Box")) << std::strerror(errno);
        EXPECT_EQ(read(o + "/Box/Sub/in.mkv"), "inside");
        char target[64] = {};
        EXPECT_EQ(::readlink((o + "/Box/link").c_str(), target, sizeof target - 1), 3);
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
}

} // namespace

TEST(FileMove, NothingIsEverReplacedOnAPlainFolder) {
    QTemporaryDir plain, other(QStringLiteral("/dev/shm/kestrel-move-XXXXXX"));
    ASSERT_TRUE(plain.isValid());
    const std::string local = plain.path().toStdString();
    // Across to a memory file system where there is one apart from the temporary folder's.
    const bool across = other.isValid() && deviceOf(other.path().toStdString()) != deviceOf(local);
    checkMoves({"plain folder", local, across ? other.path().toStdString() : std::string()});
}

TEST(FileMove, NothingIsEverReplacedWithoutRenameNoReplace) {
    BindfsMount fuse;
    if (!fuse.skip().empty()) GTEST_SKIP() << fuse.skip();
    ASSERT_TRUE(fuse.error().empty()) << fuse.error();
    QTemporaryDir plain;
    const std::string local = plain.path().toStdString();
    const std::string d = fuse.point();

    // The premise: the FUSE mount refuses the flag, as NFS and CIFS do.
    write(d + "/probe", "x");
    errno = 0;
    EXPECT_NE(::renameat2(AT_FDCWD, (d + "/probe").c_str(), AT_FDCWD, (d + "/probe2").c_str(), RENAME_NOREPLACE), 0);
    EXPECT_EQ(errno, EINVAL);

    checkMoves({"bindfs", d, local});
    checkMoves({"plain folder to bindfs", local, d});

    // The servers' renames (FTP RNTO, uploads taking a free name) go through the same rule.
    write(d + "/up.tmp", "upload");
    write(d + "/clip.mkv", "the user's");
    EXPECT_EQ(platform::renameToFreeName(d + "/up.tmp", d, "clip.mkv"), "clip (1).mkv");
    EXPECT_EQ(read(d + "/clip.mkv"), "the user's");
    EXPECT_EQ(read(d + "/clip (1).mkv"), "upload");
    EXPECT_FALSE(exists(d + "/up.tmp"));
}
