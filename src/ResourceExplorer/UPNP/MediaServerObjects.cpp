/*
 * Turns DIDL-Lite XML into container and item objects. The parser's constructor ties element paths
 * to callbacks: the start of a container or item clears the working fields and reads its
 * attributes, child elements fill further fields, and the end copies them into a new object
 * appended to the caller's list. The res elements of an item are checked one by one and gathered
 * until that item ends. Since containers and items share the working fields, the clearing at each
 * start keeps the values of one object out of the next.
 */
#include "ResourceExplorer/UPNP/MediaServerObjects.h"

#include "ResourceExplorer/UPNP/HttpClient.h"
#include "ResourceExplorer/UPNP/UPnPLog.h"
#include "ResourceExplorer/UPNP/UPnPUtil.h"

namespace upnp {

// A known protocolInfo keeps its position and only its URL is replaced; a new one goes to the end.
// The search is linear.
void UriCollection::set(const std::string& protocolInfo, const std::string& url) {
    for (auto& e : entries)
        if (e.first == protocolInfo) {
            e.second = url;
            return;
        }
    entries.emplace_back(protocolInfo, url);
}

std::string UriCollection::get(const std::string& protocolInfo) const {
    for (const auto& e : entries)
        if (e.first == protocolInfo) return e.second;
    return std::string();
}

// The list is held by reference and must outlive the parser. With itemsOnly the container paths
// are not registered, so containers in the reply add nothing to the list.
MediaServerBasicObjectParser::MediaServerBasicObjectParser(MediaObjectList& mediaObjects, bool itemsOnly)
    : BasicParser(true), mMediaObjects(mediaObjects) {
    // Each setter refers to a field of this very object, as the other callbacks hold `this`, so
    // the parser must stay where it was built.
    auto set = [](std::string& field) { return [&field](const std::string& v) { field = v; }; };
    if (!itemsOnly) {
        addAsset(
            {"DIDL-Lite", "container"}, [this](const std::string& p) { container(p); }, nullptr);
        addAsset({"DIDL-Lite", "container", "title"}, nullptr, set(mediaTitle));
        addAsset({"DIDL-Lite", "container", "class"}, nullptr, set(mediaClass));
        addAsset({"DIDL-Lite", "container", "albumArtURI"}, nullptr, set(albumArt));
    }
    addAsset(
        {"DIDL-Lite", "item"}, [this](const std::string& p) { item(p); }, nullptr);
    addAsset({"DIDL-Lite", "item", "title"}, nullptr, set(mediaTitle));
    addAsset({"DIDL-Lite", "item", "class"}, nullptr, set(mediaClass));
    addAsset({"DIDL-Lite", "item", "artist"}, nullptr, set(artist));
    addAsset({"DIDL-Lite", "item", "album"}, nullptr, set(album));
    addAsset({"DIDL-Lite", "item", "date"}, nullptr, set(date));
    addAsset({"DIDL-Lite", "item", "genre"}, nullptr, set(genre));
    addAsset({"DIDL-Lite", "item", "originalTrackNumber"}, nullptr, set(originalTrackNumber));
    addAsset({"DIDL-Lite", "item", "albumArtURI"}, nullptr, set(albumArt));
    // The text goes into uri unchecked; res() judges it at the end of the element and either
    // commits it or puts the earlier value back.
    addAsset(
        {"DIDL-Lite", "item", "res"}, [this](const std::string& p) { res(p); },
        [this](const std::string& v) { uri = v; });
}

// Resets what belongs to one object, so that an item without, say, an artist does not inherit the
// one before it. The p... fields are left alone because the start of each res overwrites them.
void MediaServerBasicObjectParser::empty() {
    mediaTitle.clear();
    mediaClass.clear();
    mediaID.clear();
    artist.clear();
    album.clear();
    genre.clear();
    for (auto* s : {&parentID, &childCount, &date, &originalTrackNumber, &uri, &protocolInfo, &frequency,
                    &audioChannels, &size, &duration, &icon, &bitrate, &albumArt})
        s->clear();
    mResources.clear();
    mUriCollection = UriCollection();
}

namespace {
std::string attr(const StringMap& attrs, const char* name) {
    auto it = attrs.find(name);
    return it == attrs.end() ? std::string() : it->second;
}
} // namespace

// A phase other than ElementStart is taken as the end. The attributes are kept in fields from the
// start, because the object is built only once its child elements have been read.
void MediaServerBasicObjectParser::container(const std::string& phase) {
    if (phase == "ElementStart") {
        empty();
        mediaID = attr(elementAttributeDict(), "id");
        parentID = attr(elementAttributeDict(), "parentID");
        childCount = attr(elementAttributeDict(), "childCount");
        return;
    }
    auto c = std::make_shared<MediaServer1ContainerObject>();
    c->isContainer = true;
    c->objectID = mediaID;
    c->parentID = parentID;
    c->title = mediaTitle;
    c->objectClass = mediaClass;
    c->childCount = childCount;
    c->albumArt = albumArt;
    mMediaObjects.push_back(c);
}

// Works in two phases like container(). The single fields such as uri, size and duration describe
// the last accepted res, while resources holds each accepted one in document order: with two
// accepted res elements, uri is that of the second and resources has two entries.
void MediaServerBasicObjectParser::item(const std::string& phase) {
    if (phase == "ElementStart") {
        empty();
        mediaID = attr(elementAttributeDict(), "id");
        parentID = attr(elementAttributeDict(), "parentID");
        return;
    }
    auto i = std::make_shared<MediaServer1ItemObject>();
    i->objectID = mediaID;
    i->parentID = parentID;
    i->title = mediaTitle;
    i->objectClass = mediaClass;
    i->artist = artist;
    i->album = album;
    i->date = date;
    i->genre = genre;
    i->originalTrackNumber = originalTrackNumber;
    i->uri = uri;
    i->protocolInfo = protocolInfo;
    i->frequency = frequency;
    i->audioChannels = audioChannels;
    i->size = size;
    i->duration = duration;
    i->bitrate = bitrate;
    i->icon = icon;
    i->albumArt = albumArt;
    // Taken from the same res as the duration text, so the two agree.
    i->durationInSeconds = hmsToSeconds(duration);
    i->uriCollection = mUriCollection;
    for (const auto& r : mResources)
        i->addRes(r);
    mResources.clear();
    mMediaObjects.push_back(i);
}

void MediaServerBasicObjectParser::res(const std::string& phase) {
    // A res counts only once its URL is known to be http or https: anything else (file:, a player protocol) from a
    // server must never reach the player, so such a resource is dropped whole.
    if (phase == "ElementStart") {
        const StringMap& a = elementAttributeDict();
        pInfo = attr(a, "protocolInfo");
        pFreq = attr(a, "sampleFrequency");
        pChannels = attr(a, "nrAudioChannels");
        pSize = attr(a, "size");
        pDuration = attr(a, "duration");
        pBitrate = attr(a, "bitrate");
        pIcon = attr(a, "icon");
        // The text callback overwrites uri before the URL can be checked, so the last accepted
        // value is saved here.
        prevUri = uri;
        return;
    }
    std::string url = uri;
    size_t a = url.find_first_not_of(" \t\r\n"), b = url.find_last_not_of(" \t\r\n");
    // Cuts the white space around the URL: for two blanks, "abc" and one blank, a is 2 and b is 4,
    // so 3 characters are kept. Text of nothing but white space has no first character to find and
    // becomes empty.
    url = a == std::string::npos ? std::string() : url.substr(a, b - a + 1);
    if (!isHttpUrl(url)) {
        log("Refused resource URL of item %s: only http and https are played", mediaID.c_str());
        // The other single fields were not touched yet, so restoring uri leaves the item as the
        // previous accepted res described it.
        uri = prevUri;
        return;
    }
    uri = url;
    protocolInfo = pInfo;
    frequency = pFreq;
    audioChannels = pChannels;
    size = pSize;
    duration = pDuration;
    bitrate = pBitrate;
    icon = pIcon;
    MediaServer1ItemRes r;
    r.bitrate = intValue(pBitrate);
    r.nrAudioChannels = intValue(pChannels);
    r.size = int64Value(pSize);
    r.duration = pDuration;
    r.protocolInfo = pInfo;
    r.durationInSeconds = hmsToSeconds(pDuration);
    r.uri = url;
    mResources.push_back(r);
    // A res without protocolInfo stays in the resource list but gets no entry here. Two with the
    // same protocolInfo are both listed as resources, while the collection keeps the later URL.
    if (!pInfo.empty()) mUriCollection.set(pInfo, url);
}

} // namespace upnp
