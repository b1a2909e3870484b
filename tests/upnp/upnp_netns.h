#pragma once
// Two network namespaces joined by a veth pair, made and removed by a test: the test's own thread moves into the
// "control point" side, peers run on the "server" side. Addresses exist only inside the two namespaces.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace upnptest {

inline int sh(const std::string& cmd) {
    int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

class Netns {
public:
    static constexpr const char* kClientAddress = "10.77.0.1";
    static constexpr const char* kServerAddress = "10.77.0.2";

    // Empty error() when both namespaces exist and this thread has joined the client side.
    Netns() {
        std::string tag = std::to_string(getpid());
        cp = "kup" + tag + "c";
        srv = "kup" + tag + "s";
        if (geteuid() != 0) {
            err = "network namespaces need root";
            return;
        }
        if (sh("ip netns add " + cp) != 0 || sh("ip netns add " + srv) != 0) {
            err = "cannot create network namespaces (ip netns add failed)";
            return;
        }
        made = true;
        const char* steps[] = {
            // No duplicate address detection: a peer started at once binds the link's IPv6 address, which stays
            // "tentative" for a second or two and cannot be bound meanwhile (libupnp's renderer failed its start
            // for the whole of a test's wait on a busy machine). Nothing else is on these links.
            "ip netns exec CP sh -c 'for c in all default; do echo 0 > /proc/sys/net/ipv6/conf/$c/accept_dad; done "
            "2>/dev/null; true'",
            "ip netns exec SRV sh -c 'for c in all default; do echo 0 > /proc/sys/net/ipv6/conf/$c/accept_dad; done "
            "2>/dev/null; true'",
            "ip link add en0 netns CP type veth peer name srv0 netns SRV",
            "ip -n CP addr add 10.77.0.1/24 dev en0",
            "ip -n SRV addr add 10.77.0.2/24 dev srv0",
            "ip -n CP link set lo up",
            "ip -n SRV link set lo up",
            "ip -n CP link set en0 up",
            "ip -n SRV link set srv0 up",
            "ip -n CP route add 224.0.0.0/4 dev en0",
            "ip -n SRV route add 224.0.0.0/4 dev srv0",
        };
        for (const char* s : steps) {
            std::string c = std::string(s) + " ";
            for (auto [from, to] : {std::pair<std::string, std::string>{"CP", cp}, {"SRV", srv}}) {
                size_t p;
                while ((p = c.find(from + " ")) != std::string::npos)
                    c.replace(p, from.size(), to);
            }
            if (sh(c) != 0) {
                err = "namespace setup failed: " + c;
                return;
            }
        }
        home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        int fd = ::open(("/run/netns/" + cp).c_str(), O_RDONLY | O_CLOEXEC);
        if (home < 0 || fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) err = "cannot join the client namespace";
        if (fd >= 0) ::close(fd);
    }
    ~Netns() {
        for (pid_t p : pids)
            stop(p);
        if (home >= 0) {
            (void)::setns(home, CLONE_NEWNET);
            ::close(home);
        }
        if (made) {
            sh("ip netns del " + cp);
            sh("ip netns del " + srv);
        }
    }
    const std::string& error() const { return err; }

    // Starts a program inside the server namespace; its output goes to `log`.
    pid_t spawnInServer(const std::vector<std::string>& args, const std::string& log) {
        std::vector<std::string> full = {"ip", "netns", "exec", srv};
        full.insert(full.end(), args.begin(), args.end());
        pid_t pid = ::fork();
        if (pid == 0) {
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            std::vector<char*> argv;
            for (auto& a : full)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            _exit(127);
        }
        if (pid > 0) pids.push_back(pid);
        return pid;
    }
    // A UDP socket on the server side, or -1 (made by a thread of its own, which alone joins that side; a socket
    // stays in the namespace it was made in).
    int udpSocketInServer() {
        int s = -1;
        std::thread t([&] {
            int fd = ::open(("/run/netns/" + srv).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (fd >= 0) ::close(fd);
        });
        t.join();
        return s;
    }
    // Sends one datagram to the SSDP group on socket `s`; true once it is sent.
    static bool sendToGroup(int s, const std::string& datagram) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(1900);
        to.sin_addr.s_addr = inet_addr("239.255.255.250");
        return s >= 0 && ::sendto(s, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                                  sizeof to) == static_cast<ssize_t>(datagram.size());
    }
    // Sends one datagram to the SSDP group from the server side; true once it is sent.
    bool sendToGroupFromServer(const std::string& datagram) {
        const int s = udpSocketInServer();
        const bool sent = sendToGroup(s, datagram);
        if (s >= 0) ::close(s);
        return sent;
    }
    // SIGTERM, then wait (SIGKILL after 5 s).
    void stop(pid_t pid) {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 50; ++i) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                forget(pid);
                return;
            }
            ::usleep(100000);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        forget(pid);
    }

    std::string cp, srv;

private:
    void forget(pid_t pid) {
        for (auto it = pids.begin(); it != pids.end(); ++it)
            if (*it == pid) {
                pids.erase(it);
                return;
            }
    }
    std::string err;
    bool made = false;
    int home = -1;
    std::vector<pid_t> pids;
};

} // namespace upnptest
