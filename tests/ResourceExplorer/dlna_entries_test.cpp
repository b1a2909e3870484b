// What a DLNA Browse result becomes in the explorer's list: a canned DIDL-Lite reply with the odd cases servers send.
#include "ResourceExplorer/DLNACtrl.h"

#include <gtest/gtest.h>

using namespace upnp;

namespace {

std::string item(const std::string& id, const std::string& title, const std::string& resources) {
    return "<item id=\"" + id + "\" parentID=\"1\" restricted=\"1\"><dc:title>" + title +
           "</dc:title><upnp:class>object.item</upnp:class>" + resources + "</item>";
}

std::string res(const std::string& info, const std::string& url, const std::string& size = "") {
    return "<res protocolInfo=\"" + info + "\"" + (size.empty() ? "" : " size=\"" + size + "\"") + ">" + url + "</res>";
}

TEST(DlnaEntries, CannedBrowseResult) {
    const std::string didl =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\""
        " xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
        "<container id=\"7\" parentID=\"1\" childCount=\"2\"><dc:title>AC/DC</dc:title>"
        "<upnp:class>object.container</upnp:class></container>" +
        item("a", "Film",
             res("http-get:*:video/mp4:*", "http://10.0.0.5/a.mp4", "6000000000") +
                 res("http-get:*:video/mpeg:*", "http://10.0.0.5/a.mpg", "0") +
                 res("http-get:*:video/x-matroska:*", "http://10.0.0.5/a.mkv")) +
        item("b", "Query", res("http-get:*:audio/mpeg:*", "http://10.0.0.5/b.mp3?start=0", "10")) +
        item("c", "Photo",
             res("http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG", "http://10.0.0.5/c.jpg", "1000") +
                 res("http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN", "http://10.0.0.5/c_tn.jpg", "50")) +
        item("d", "x", res("http-get:*:audio/mpeg:*", "http://10.0.0.5/d", "5")) +
        item("e", "", res("http-get:*:audio/mpeg:*", "https://10.0.0.5/music/Song%20One.mp3", "5")) +
        item("f", "Song.MP3", res("http-get:*:audio/mpeg:*", "http://10.0.0.5/f.mp3", "5")) +
        item("g", "Local", res("http-get:*:video/mp4:*", "file:///etc/passwd", "5")) +
        item("h", "Stream", res("rtsp-rtp-udp:*:video/mp4:*", "http://10.0.0.5/rtsp:/h.mp4", "5")) +
        item("i", "../../etc/cron.d/x", res("http-get:*:audio/mpeg:*", "http://10.0.0.5/i.mp3", "5")) + "</DIDL-Lite>";
    MediaObjectList objects;
    ASSERT_EQ(MediaServerBasicObjectParser(objects).parseFromData(didl), 0);

    struct Want {
        std::string name, url, id;
        int32_t type;
        int64_t size;
    };
    const std::vector<Want> want = {
        {"AC_DC", "", "7", EX_ITEM_FOLDER, 0},
        // Three resources of different kinds: three files of one title, each with its own URL's extension.
        {"Film.mp4", "http://10.0.0.5/a.mp4", "", EX_ITEM_FILE, 6000000000},
        {"Film.mpg", "http://10.0.0.5/a.mpg", "", EX_ITEM_FILE, -1},
        {"Film.mkv", "http://10.0.0.5/a.mkv", "", EX_ITEM_FILE, -1},
        // A URL with a query is left out; a photo is listed once.
        {"Photo.jpg", "http://10.0.0.5/c.jpg", "", EX_ITEM_FILE, 1000},
        // One character and no extension to add.
        {"??", "http://10.0.0.5/d", "", EX_ITEM_FILE, 5},
        // No title: the URL's last component, decoded.
        {"Song One.mp3", "https://10.0.0.5/music/Song%20One.mp3", "", EX_ITEM_FILE, 5},
        {"Song.MP3", "http://10.0.0.5/f.mp3", "", EX_ITEM_FILE, 5},
        // file: and rtsp: resources are left out; a title never names a path.
        {".._.._etc_cron.d_x.mp3", "http://10.0.0.5/i.mp3", "", EX_ITEM_FILE, 5},
    };
    const auto got = DLNACtrl::entriesFor(objects);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(got[i].name, want[i].name);
        EXPECT_EQ(got[i].url, want[i].url);
        EXPECT_EQ(got[i].id, want[i].id);
        EXPECT_EQ(got[i].type, want[i].type);
        EXPECT_EQ(got[i].size, want[i].size);
    }
}

} // namespace
