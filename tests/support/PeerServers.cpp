/*
 * Runs a Python script as a child process and learns from its first line of output what it serves.
 * PythonPeer keeps the write end of the child's standard input open, since closing it is the
 * signal to stop. PeerServers parses the line as JSON into its fields and maps, so the peer member
 * has to be built first.
 */
#include "support/PeerServers.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

PythonPeer::PythonPeer(const std::string& script, const std::vector<std::string>& args) {
    const char* src = std::getenv("KESTREL_SOURCE_DIR");
    const std::string path = std::string(src ? src : ".") + "/tests/peers/" + script;
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // The child drops its own copy of the write end, or its standard input would not end when
        // the parent closes the pipe.
        close(in[1]);
        close(out[0]);
        std::vector<std::string> all = {"python3", path};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp("python3", argv.data());
        // Reached when python3 cannot be started; _exit leaves without running the exit handlers
        // copied from the test program.
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_stdin = in[1];
    char c;
    // Blocks until the line is complete or the output ends, so a child that dies early leaves a
    // short or empty line.
    while (read(out[0], &c, 1) == 1 && c != '\n')
        m_firstLine += c;
    close(out[0]);
}

PythonPeer::~PythonPeer() {
    if (m_stdin >= 0) close(m_stdin);
    if (m_pid > 0) {
        // 200 polls of 50 ms give the child 10 s to end by itself.
        for (int i = 0; i < 200; ++i) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) return;
            usleep(50000);
        }
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
}

// The first line says what runs; the servers stay up until the peer's standard input closes.
PeerServers::PeerServers(const std::vector<std::string>& kinds)
    : m_peer("peers.py", [&] {
          std::vector<std::string> args = {"serve"};
          args.insert(args.end(), kinds.begin(), kinds.end());
          return args;
      }()) {
    // Text that is no JSON object gives an empty one, so m_data stays empty and ok() is false.
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(m_peer.firstLine())).object();
    m_data = o.value("data").toString().toStdString();
    m_dir = o.value("dir").toString().toStdString();
    m_ca = o.value("ca").toString().toStdString();
    m_user = o.value("user").toString().toStdString();
    m_password = o.value("password").toString().toStdString();
    const QJsonObject ports = o.value("ports").toObject();
    for (auto it = ports.begin(); it != ports.end(); ++it)
        m_ports[it.key().toStdString()] = it.value().toInt();
    const QJsonObject urls = o.value("urls").toObject();
    for (auto it = urls.begin(); it != urls.end(); ++it)
        m_urls[it.key().toStdString()] = it.value().toString().toStdString();
}

PeerServers::~PeerServers() = default;

int PeerServers::port(const std::string& kind) const {
    auto it = m_ports.find(kind);
    return it == m_ports.end() ? 0 : it->second;
}

std::string PeerServers::base(const std::string& scheme) const {
    auto it = m_urls.find(scheme);
    return it == m_urls.end() ? std::string() : it->second;
}

} // namespace testsupport
