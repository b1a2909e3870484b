#pragma once
// A FUSE mount of the test's own, unmounted at the end: bindfs over a folder (which, like NFS and CIFS, answers
// renameat2's RENAME_NOREPLACE with EINVAL), or exFAT through exfat-fuse on an image in a loop device (which the FUSE
// block mount of root needs), which refuses hard links as well, as many NFS and SMB shares do.
#include <QTemporaryDir>

#include <string>
#include <vector>

namespace testsupport {

class FuseMount {
public:
    enum Kind { Bindfs, Exfat };
    explicit FuseMount(Kind kind);
    ~FuseMount();
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;
    // Why no mount can be made on this machine (no /dev/fuse, no loop device): the test skips with it.
    const std::string& skip() const { return m_skip; }
    // Why the mount failed where it should have worked.
    const std::string& error() const { return m_error; }
    const std::string& point() const { return m_point; }

private:
    bool run(const char* program, const std::vector<std::string>& args, std::string* out = nullptr);

    Kind m_kind;
    QTemporaryDir m_dir;
    std::string m_point, m_loop, m_skip, m_error;
    bool m_mounted = false;
};

} // namespace testsupport
