#pragma once
// Helpers shared by the tests.
#include <QTemporaryDir>
#include <functional>
#include <string>

namespace testsupport {

// A fresh Documents root for one test; the platform points at it until the object goes away.
class TempDocuments {
public:
    TempDocuments();
    ~TempDocuments();
    std::string path() const { return m_dir.path().toStdString() + "/Documents"; }
    std::string root() const { return m_dir.path().toStdString(); }

private:
    QTemporaryDir m_dir;
};

// Runs the Qt event loop until pred() holds or timeoutMs passes; returns pred().
bool runUntil(const std::function<bool()>& pred, int timeoutMs = 5000);

// Path of a command-line test program built from tests/tools.
std::string toolPath(const std::string& name);
// Runs a shell command and returns its exit status; its standard output goes to `out` when given.
int runCommand(const std::string& command, std::string* out = nullptr);

} // namespace testsupport
