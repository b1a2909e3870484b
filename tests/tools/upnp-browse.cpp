// Finds UPnP media servers and prints what they hold: one line per server (friendly name, UDN, description URL),
// then its ContentDirectory tree, one object a line, tab-separated:
//   server    <friendly name>  <UDN>  <description URL>
//   container <depth> <id> <title>
//   item      <depth> <id> <title> [<protocolInfo> <size> <URL>]...
// Usage: upnp-browse [SECONDS]   (how long to wait for servers, 10 by default)
// KESTREL_BROWSE_PAGE sets how many children one Browse asks for (1000 by default).
#include "ResourceExplorer/UPNP/MediaServerObjects.h"
#include "ResourceExplorer/UPNP/UPnPManager.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

using namespace upnp;

namespace {

unsigned pageSize() {
    const char* env = std::getenv("KESTREL_BROWSE_PAGE");
    return env && std::atoi(env) > 0 ? static_cast<unsigned>(std::atoi(env)) : 1000;
}

int browseContainer(SoapActionsContentDirectory1& cd, const std::string& id, int depth) {
    if (depth > 32) return 0;
    MediaObjectList objects;
    const int rc = browseAllChildren(cd, id, objects, pageSize(), [&](unsigned start, long total) {
        std::fprintf(stderr, "page: %s from %u of %ld\n", id.c_str(), start, total);
        return true;
    });
    if (rc != 0) std::fprintf(stderr, "Browse of %s failed: %d\n", id.c_str(), rc);
    for (const auto& o : objects) {
        if (o->isContainer) {
            std::printf("container\t%d\t%s\t%s\n", depth, o->objectID.c_str(), o->title.c_str());
            browseContainer(cd, o->objectID, depth + 1);
        } else {
            auto* item = static_cast<MediaServer1ItemObject*>(o.get());
            std::printf("item\t%d\t%s\t%s", depth, item->objectID.c_str(), item->title.c_str());
            for (const auto& r : item->resources)
                std::printf("\t%s %lld %s", r.protocolInfo.c_str(), static_cast<long long>(r.size), r.uri.c_str());
            std::printf("\n");
        }
    }
    std::fflush(stdout);
    return rc;
}

} // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 10;
    UPnPManager* manager = UPnPManager::GetInstance();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    auto nextSearch = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<MediaServer1Device>> servers;
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::chrono::steady_clock::now() >= nextSearch) {
            manager->SSDP()->searchSSDP();
            nextSearch += std::chrono::seconds(3);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        servers.clear();
        for (const auto& d : manager->DB()->rootDevices())
            if (auto ms = std::dynamic_pointer_cast<MediaServer1Device>(d)) servers.push_back(ms);
        if (!servers.empty() && manager->DB()->descriptionQueueSize() == 0) break;
    }
    for (const auto& s : servers) {
        std::printf("server\t%s\t%s\t%s\n", s->friendlyName.value_or("").c_str(), s->udn.value_or("").c_str(),
                    s->xmlLocation.c_str());
        std::fflush(stdout);
        auto cd = s->contentDirectory();
        if (!cd) {
            std::fprintf(stderr, "%s has no ContentDirectory\n", s->friendlyName.value_or("?").c_str());
            continue;
        }
        browseContainer(*cd, "0", 0);
    }
    servers.clear();
    UPnPManager::ReleaseInstance();
    return 0;
}
