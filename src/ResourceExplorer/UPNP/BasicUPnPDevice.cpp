/*
 * Turns an SSDP announcement into a device with a name, an identity, an icon and service objects.
 * Loading the description runs a short-lived parser that writes straight into the device:
 * callbacks gather the values of one device element at a time, and those whose UDN equals the
 * announced uuid are kept. Then the base URL is settled, and the icon is fetched last because its
 * address may be relative to it. Services do not come from the description: their getters first
 * bring the map in line with the SSDP database, then hand out shared pointers.
 */
#include "ResourceExplorer/UPNP/BasicUPnPDevice.h"

#include "ResourceExplorer/UPNP/HttpClient.h"
#include "ResourceExplorer/UPNP/UPnPDB.h"
#include "ResourceExplorer/UPNP/UPnPLog.h"
#include "ResourceExplorer/UPNP/UPnPManager.h"
#include "ResourceExplorer/UPNP/UPnPUtil.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>

#include <cstdlib>

namespace upnp {

namespace {

// Whether the bytes decode as a picture (what a server sends as its icon may be anything). The reader's own
// allocation limit keeps a hostile picture from taking the memory.
bool decodesAsImage(const std::string& bytes) {
    QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QBuffer buffer(&data);
    QImageReader reader(&buffer);
    // canRead() looks only at the start of the data, so a truncated picture can pass it; the full
    // decode by read() settles the matter.
    return reader.canRead() && !reader.read().isNull();
}

} // namespace

// Nothing is fetched here. The uuid later picks this device's element out of the description by
// exact text comparison, so it must keep the form the UDN has.
BasicUPnPDevice::BasicUPnPDevice(const SSDPDBDevice_ObjC& entry, UPnPManager* manager)
    : isRoot(entry.isroot), lastUpdated(nowSince1970() - 978307200.0), uuid(entry.uuid),
      type(entry.type + ":" + entry.version), xmlLocation(entry.location), usn(entry.usn), urn(entry.urn),
      mManager(manager) {}

BasicUPnPDevice::~BasicUPnPDevice() = default;

// A location under 5 characters gives -1 without a fetch. Fields are written while the document is
// read, so a -1 from a later error can leave some of them filled.
int BasicUPnPDevice::loadDeviceDescriptionFromXML() {
    if (xmlLocation.size() < 5) return -1;
    BasicDeviceParser parser(this);
    return parser.parse();
}

// Rebuilds the map from the database but carries over the existing object for a known urn, so its
// state survives. A service no longer announced leaves the map, while callers that hold its
// pointer keep it alive. Of two entries with the same urn the first counts. Without a manager or
// database the map stays as it was.
void BasicUPnPDevice::syncServices() {
    if (!mManager || !mManager->DB()) return;
    auto entries = mManager->DB()->getSSDPServicesForUUID(uuid);
    std::lock_guard<std::mutex> lock(mServicesMutex);
    std::map<std::string, std::shared_ptr<BasicUPnPService>> kept;
    for (const auto& e : entries) {
        if (kept.count(e.urn)) continue;
        auto it = mServices.find(e.urn);
        // The factory runs with mServicesMutex held, so it must not call back into this device's
        // service getters: the mutex is not recursive.
        kept[e.urn] =
            it != mServices.end() ? it->second : mManager->serviceFactory()->allocServiceForSSDPService(e, mManager);
    }
    mServices.swap(kept);
}

// Returns a copy, so callers can iterate while another thread syncs.
std::map<std::string, std::shared_ptr<BasicUPnPService>> BasicUPnPDevice::getServices() {
    syncServices();
    std::lock_guard<std::mutex> lock(mServicesMutex);
    return mServices;
}

std::shared_ptr<BasicUPnPService> BasicUPnPDevice::getServiceForType(const std::string& serviceUrn) {
    syncServices();
    std::shared_ptr<BasicUPnPService> service;
    {
        std::lock_guard<std::mutex> lock(mServicesMutex);
        auto it = mServices.find(serviceUrn);
        if (it != mServices.end()) service = it->second;
    }
    // Processed on every request and outside the lock, so other threads can reach the map
    // meanwhile.
    if (service) service->process();
    return service;
}

// Registers the paths of a description. A device's values are judged at its end tag, so UDN and
// friendlyName may come in either order.
BasicDeviceParser::BasicDeviceParser(BasicUPnPDevice* d) : BasicParser(false), device(d) {
    auto setUdn = [this](const std::string& v) { udn = v; };
    auto setFriendlyName = [this](const std::string& v) { friendlyName = v; };
    addAsset(
        {"root", "device"},
        [this](const std::string& phase) {
            if (phase == "ElementStop" && udn && *udn == device->uuid) {
                device->udn = udn;
                device->friendlyName = friendlyName;
            }
        },
        nullptr);
    addAsset({"root", "device", "UDN"}, nullptr, setUdn);
    addAsset({"root", "device", "friendlyName"}, nullptr, setFriendlyName);
    // These paths fit only the icons of the outermost device, not those of embedded ones.
    addAsset(
        {"root", "device", "iconList", "icon"}, [this](const std::string& p) { iconFound(p); }, nullptr);
    addAsset({"root", "device", "iconList", "icon", "mimetype"}, nullptr,
             [this](const std::string& v) { iconMime = v; });
    addAsset({"root", "device", "iconList", "icon", "width"}, nullptr, [this](const std::string& v) { iconWidth = v; });
    addAsset({"root", "device", "iconList", "icon", "height"}, nullptr,
             [this](const std::string& v) { iconHeight = v; });
    addAsset({"root", "device", "iconList", "icon", "depth"}, nullptr, [this](const std::string& v) { iconDepth = v; });
    addAsset({"root", "device", "iconList", "icon", "url"}, nullptr, [this](const std::string& v) { iconURL = v; });
    addAsset({"root", "URLBase"}, nullptr, [this](const std::string& v) { device->baseURLString = v; });
    // The leading * lets this fit embedded devices at any depth. Say the root has UDN A and an
    // embedded device B: the start tag saves A, the UDN setter writes B, the end tag compares B
    // with the uuid and restores A. Without the restore, the root's own end tag would compare B.
    addAsset(
        {"*", "device", "deviceList", "device"},
        [this](const std::string& phase) {
            if (phase == "ElementStart") {
                friendlyNameStack.push_back(friendlyName);
                udnStack.push_back(udn);
                return;
            }
            if (udn && *udn == device->uuid) {
                device->friendlyName = friendlyName;
                device->udn = udn;
            }
            if (!udnStack.empty()) {
                udn = udnStack.back();
                udnStack.pop_back();
                friendlyName = friendlyNameStack.back();
                friendlyNameStack.pop_back();
            }
        },
        nullptr);
    addAsset({"*", "device", "deviceList", "device", "UDN"}, nullptr, setUdn);
    addAsset({"*", "device", "deviceList", "device", "friendlyName"}, nullptr, setFriendlyName);
}

// The start tag empties the values of the previous icon; the end tag decides whether this one
// becomes the device's icon.
void BasicDeviceParser::iconFound(const std::string& phase) {
    if (phase == "ElementStart") {
        iconURL.clear();
        iconWidth.clear();
        iconHeight.clear();
        iconMime.clear();
        return;
    }
    if (iconMime.empty()) return;
    static const char* kinds[] = {"jpeg", "jpg", "tiff", "tif", "gif", "png", "bmp", "BMPf", "ico", "cur", "xbm"};
    bool ok = false;
    // A case-sensitive substring test, so "image/x-icon" passes through "ico". An icon with no
    // type or another type is passed over.
    for (const char* k : kinds)
        if (iconMime.find(k) != std::string::npos) ok = true;
    if (!ok) return;
    int32_t h = intValue(iconHeight);
    // While a stored side is 0, the next accepted icon is taken whatever its size.
    if (device->smallIconWidth == 0 || device->smallIconHeight == 0) {
        device->smallIconWidth = intValue(iconWidth);
        device->smallIconHeight = h;
        device->smallIconURL = iconURL;
        return;
    }
    // The height nearest to 48 wins: after 120 (off by 72), a 48 replaces it and a later 32 (off
    // by 16) does not. On a tie the earlier icon stays. The 64-bit difference cannot overflow for
    // extreme heights.
    if (std::llabs(int64_t(h) - 48) < std::llabs(int64_t(device->smallIconHeight) - 48)) {
        device->smallIconWidth = intValue(iconWidth);
        device->smallIconHeight = h;
        device->smallIconDepth = intValue(iconDepth);
        device->smallIconURL = iconURL;
    }
}

// Returns the result of the description alone: an icon that is refused, missing or undecodable is
// logged and leaves the return value as it is.
int BasicDeviceParser::parse() {
    int rc = parseFromURL(device->xmlLocation);
    std::string base = device->xmlLocation;
    if (!device->baseURLString.empty()) {
        if (isDeviceURL(device->xmlLocation, device->baseURLString))
            base = device->baseURLString;
        else
            log("URLBase %s names another host than %s; not used", device->baseURLString.c_str(),
                device->xmlLocation.c_str());
    }
    // Set even when the description failed, then usually from the location itself.
    if (isHttpUrl(base)) device->baseURL = base;
    if (rc == 0 && !device->smallIconURL.empty() && !device->baseURL.empty()) {
        std::string iconUrl = resolveUrl(device->baseURL, device->smallIconURL);
        // Tested after resolving, because the description may give an absolute icon URL that leads
        // to another host.
        if (!isDeviceURL(device->xmlLocation, iconUrl)) {
            log("The icon %s is not on the device's host; not fetched", iconUrl.c_str());
            return rc;
        }
        HttpResponse icon = httpGet(iconUrl, kMaxIconBytes);
        if (icon.status != 200)
            log("Cannot fetch the icon %s: %s", iconUrl.c_str(), icon.error.c_str());
        else if (!decodesAsImage(icon.body))
            log("The icon %s is no image", iconUrl.c_str());
        else
            device->smallIcon = icon.body;
    }
    return rc;
}

} // namespace upnp
