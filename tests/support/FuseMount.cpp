/*
 * Mounts a FUSE file system for a test and takes it down again. The constructor does all the work
 * and ends with a live mount, a reason to skip or an error. External programs go through run,
 * which leaves its failure text in m_error, and the destructor undoes the steps that were reached.
 */
#include "support/FuseMount.h"

#include <QByteArray>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

namespace {
// A mounted folder reports another device number than the folder around it, which is how the
// constructor sees that the mount is there.
dev_t deviceOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}
} // namespace

FuseMount::FuseMount(Kind kind) : m_kind(kind) {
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
        // Growing the empty file to 64 MiB (64 << 20 = 67108864 bytes) gives mkfs.exfat a size to
        // format without writing the data here.
        const bool sized = fd >= 0 && ::ftruncate(fd, 64 << 20) == 0;
        if (fd >= 0) ::close(fd);
        if (!sized) {
            m_error = "no image file: " + std::string(std::strerror(errno));
            return;
        }
        if (!run("mkfs.exfat", {image})) return;
        std::string loop;
        if (!run("losetup", {"--find", "--show", image}, &loop)) {
            // run has put its text in m_error; it moves to m_skip, so that a machine without loop
            // devices counts as a skip and not as a failure.
            m_skip = "no loop device for the exFAT image: " + m_error;
            m_error.clear();
            return;
        }
        // losetup prints the device with a line end, which must go before the name serves as an
        // argument. Once stored, the device is detached even if the mount fails.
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

FuseMount::~FuseMount() {
    // Unmounting comes before detaching because the file system still uses the loop device.
    if (m_mounted) m_kind == Bindfs ? run("fusermount", {"-u", m_point}) : run("umount", {m_point});
    if (!m_loop.empty()) run("losetup", {"--detach", m_loop});
}

bool FuseMount::run(const char* program, const std::vector<std::string>& args, std::string* out) {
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

} // namespace testsupport
