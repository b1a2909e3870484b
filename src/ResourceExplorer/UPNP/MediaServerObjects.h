#pragma once
// DIDL-Lite browse results as media objects: containers (folders on the server) and items (playable files), each
// item with one resource per res element.
#include "ResourceExplorer/UPNP/BasicParser.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace upnp {

struct MediaServer1BasicObject {
    virtual ~MediaServer1BasicObject() = default;
    std::string objectID, parentID, objectClass, title, albumArt;
    bool isContainer = false;
};

struct MediaServer1ContainerObject : MediaServer1BasicObject {
    std::string childCount;
};

struct MediaServer1ItemRes {
    int32_t bitrate = 0;
    std::string duration;
    int32_t nrAudioChannels = 0;
    std::string protocolInfo;
    int64_t size = 0; // bytes; files over 4 GiB keep their real size
    int32_t durationInSeconds = 0;
    std::string uri; // this resource's own URL
};

// Ordered map from protocolInfo to URL, one entry per distinct protocolInfo.
struct UriCollection {
    std::vector<std::pair<std::string, std::string>> entries;
    void set(const std::string& protocolInfo, const std::string& url);
    // Empty when absent.
    std::string get(const std::string& protocolInfo) const;
};

struct MediaServer1ItemObject : MediaServer1BasicObject {
    std::vector<MediaServer1ItemRes> resources;
    std::string artist, album, date, genre, originalTrackNumber;
    std::string uri, protocolInfo, frequency, audioChannels, size, duration, icon, bitrate;
    UriCollection uriCollection;
    int32_t durationInSeconds = 0;
    void addRes(const MediaServer1ItemRes& res) { resources.push_back(res); }
};

using MediaObjectList = std::vector<std::shared_ptr<MediaServer1BasicObject>>;

class MediaServerBasicObjectParser : public BasicParser {
public:
    explicit MediaServerBasicObjectParser(MediaObjectList& mediaObjects, bool itemsOnly = false);
    void empty();

private:
    void container(const std::string& phase);
    void item(const std::string& phase);
    void res(const std::string& phase);

    MediaObjectList& mMediaObjects;
    UriCollection mUriCollection;
    std::vector<MediaServer1ItemRes> mResources;
    std::string mediaTitle, mediaClass, mediaID, parentID, childCount, artist, album, date, genre, originalTrackNumber,
        uri, protocolInfo, frequency, audioChannels, size, duration, icon, bitrate, albumArt;
    // Attributes of the res element being read, committed at its end when its URL is acceptable.
    std::string pInfo, pFreq, pChannels, pSize, pDuration, pBitrate, pIcon, prevUri;
};

} // namespace upnp
