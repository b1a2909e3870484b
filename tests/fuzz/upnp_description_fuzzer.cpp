// The UPnP control point's readers of what a device on the local network serves: its device description, its
// service description (SCPD) and the reply to a SOAP action other than Browse. The input holds the three documents
// cut at NUL bytes; a server of this program on loopback serves them ("/desc.xml", any other GET, any POST) and the
// real readers fetch them as they would from the device.
#include "LoopbackHttp.h"
#include "ResourceExplorer/UPNP/BasicUPnPDevice.h"
#include "ResourceExplorer/UPNP/BasicUPnPService.h"
#include "ResourceExplorer/UPNP/SoapAction.h"
#include "ResourceExplorer/UPNP/UPnPLog.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzzsupport::LoopbackHttp* device = [] {
        upnp::setLogSink([](const std::string&) {});
        return new fuzzsupport::LoopbackHttp(nullptr);
    }();
    const std::vector<std::string> parts = fuzzsupport::splitInput(data, size, 3);
    device->setHandler([parts](const std::string& method, const std::string& path, const std::string&) {
        fuzzsupport::Reply r;
        r.headers = "Content-Type: text/xml; charset=\"utf-8\"\r\n";
        r.body = method == "POST" ? parts[2] : path == "/desc.xml" ? parts[0] : parts[1];
        return r;
    });

    upnp::SSDPDBDevice_ObjC entry;
    entry.isdevice = entry.isroot = true;
    entry.uuid = "uuid:fuzz-device";
    entry.urn = entry.type = "urn:schemas-upnp-org:device:MediaServer:1";
    entry.location = device->base() + "/desc.xml";
    upnp::BasicUPnPDevice dev(entry, nullptr);
    dev.loadDeviceDescriptionFromXML();

    upnp::SSDPDBDevice_ObjC serviceEntry = entry;
    serviceEntry.isdevice = false;
    serviceEntry.isservice = true;
    serviceEntry.urn = serviceEntry.type = "urn:schemas-upnp-org:service:ConnectionManager:1";
    auto service = std::make_shared<upnp::BasicUPnPService>(serviceEntry, nullptr);
    service->process();
    for (const auto& v : service->stateVariables())
        if (!v.second) __builtin_trap();

    upnp::SoapAction soap(device->base() + "/control", device->base() + "/event", serviceEntry.urn);
    std::string source, sink, id;
    const upnp::SoapAction::Outputs outputs{{"Source", &source}, {"Sink", &sink}, {"Id", &id}};
    const upnp::SoapAction::Inputs inputs{{"ConnectionID", "0"}};
    soap.action("GetProtocolInfo", &inputs, &outputs);
    return 0;
}
