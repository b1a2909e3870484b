#pragma once
// Real servers for a test program: runs tests/peers/peers.py ("serve" mode) as a child and reads what it started.
// Start one per test program (a static in a test environment or suite set-up); the servers stop when the object
// goes away. Kinds: vsftpd, vsftpd_tls, sshd, nginx, plainhttp, cuthttp, noisehttp, smbd (see tests/peers/peers.py).
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// A peer script of tests/peers run by python3 as a child: the first line it prints is read, and it runs until the
// object goes, which closes its standard input and waits for it to end (SIGTERM after 10 s).
class PythonPeer {
public:
    PythonPeer(const std::string& script, const std::vector<std::string>& args);
    ~PythonPeer();
    PythonPeer(const PythonPeer&) = delete;
    PythonPeer& operator=(const PythonPeer&) = delete;
    bool running() const { return m_pid > 0; }
    const std::string& firstLine() const { return m_firstLine; }

private:
    int m_pid = -1;
    int m_stdin = -1;
    std::string m_firstLine;
};

class PeerServers {
public:
    explicit PeerServers(const std::vector<std::string>& kinds);
    ~PeerServers();
    PeerServers(const PeerServers&) = delete;
    PeerServers& operator=(const PeerServers&) = delete;

    bool ok() const { return m_peer.running() && !m_data.empty(); }
    const std::string& data() const { return m_data; } // the served folder
    const std::string& dir() const { return m_dir; }   // the servers' own folder (configurations, logs)
    const std::string& ca() const { return m_ca; }     // the test CA's certificate
    const std::string& user() const { return m_user; }
    const std::string& password() const { return m_password; }
    int port(const std::string& kind) const;
    // Base URL of a scheme (ftp, ftps, sftp, http, dav-auth, https, plainhttp, cuthttp, noisehttp, smb), credentials
    // included.
    std::string base(const std::string& scheme) const;

private:
    PythonPeer m_peer;
    std::string m_data, m_dir, m_ca, m_user, m_password;
    std::map<std::string, int> m_ports;
    std::map<std::string, std::string> m_urls;
};

} // namespace testsupport
