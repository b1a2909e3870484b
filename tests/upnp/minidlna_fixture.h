#pragma once
// minidlna serving a test folder on the server side of a Netns pair, and the small waits the peer tests share.
#include "ResourceExplorer/UPNP/HttpClient.h"
#include "upnp/upnp_netns.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace upnptest {

inline bool waitFor(const std::function<bool()>& pred, int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return pred();
}

inline std::string readFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Makes a one-channel MP3 tone of `seconds` with the ffmpeg CLI; false when ffmpeg fails.
inline bool makeTone(const std::string& path, int seconds = 1) {
    return sh("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=" + std::to_string(seconds) +
              " -b:a 32k -ac 1 '" + path + "'") == 0;
}

// The namespace pair and a fresh folder for one test program's peers. `skip` is set when there is no pair.
inline Netns* openPeerSide(const std::string& tag, std::string& dir, std::string& skip) {
    auto* net = new Netns();
    if (!net->error().empty()) {
        skip = net->error();
        return net;
    }
    std::string tmpl = "/tmp/kestrel-" + tag + "-XXXXXX";
    if (mkdtemp(tmpl.data()))
        dir = tmpl;
    else
        skip = "no temporary folder";
    return net;
}

// Stops the peers, removes the pair and the folder.
inline void closePeerSide(Netns*& net, const std::string& dir) {
    delete net;
    net = nullptr;
    if (!dir.empty()) std::filesystem::remove_all(dir);
}

struct Minidlna {
    static constexpr const char* kDescription = "http://10.77.0.2:8200/rootDesc.xml";
    pid_t pid = -1;
    std::string error; // empty once it serves its description and has scanned `dir`/media

    // Serves `dir`/media under `friendlyName`; its database, log and configuration go into `dir`. `types` limits
    // what is scanned ("A" audio, "V" video, "P" pictures; empty: everything).
    Minidlna(Netns& net, const std::string& dir, const std::string& friendlyName, const std::string& types = "A") {
        std::filesystem::create_directories(dir + "/db");
        std::filesystem::create_directories(dir + "/log");
        std::ofstream(dir + "/minidlna.conf")
            << "media_dir=" << (types.empty() ? "" : types + ",") << dir << "/media\ndb_dir=" << dir
            << "/db\nlog_dir=" << dir << "/log\nnetwork_interface=srv0\n"
            << "port=8200\nfriendly_name=" << friendlyName << "\nnotify_interval=60\ninotify=no\n";
        pid = net.spawnInServer({"minidlnad", "-S", "-f", dir + "/minidlna.conf", "-P", dir + "/pid"},
                                dir + "/minidlna.out");
        const bool ready = waitFor(
            [&] {
                const std::string logs = readFile(dir + "/minidlna.out") + readFile(dir + "/log/minidlna.log");
                // The scanner goes on after "Scanning ... finished" (playlists, its last writes): a browse
                // meanwhile can fail. Its last line says it is done.
                const bool scanned = logs.find("Finished parsing playlists") != std::string::npos ||
                                     logs.find("Playlist creation disabled") != std::string::npos;
                return scanned && upnp::httpGet(kDescription).status == 200;
            },
            90);
        if (!ready) error = "minidlna did not come up: " + readFile(dir + "/minidlna.out");
    }
};

} // namespace upnptest
