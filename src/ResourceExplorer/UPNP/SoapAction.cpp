/*
 * Performs a UPnP control action as one blocking HTTP POST. action() builds the envelope, sends
 * it, maps the HTTP outcome to a result code and, for a 200 reply with a body, registers one
 * parser path per expected output before parsing. While the parser runs, its callbacks write
 * through mOutput into the caller's strings. The parser paths and mOutput belong to the wrapper
 * and are set anew for each call, which is why calls on one wrapper are serialized.
 */
#include "ResourceExplorer/UPNP/SoapAction.h"

#include "ResourceExplorer/UPNP/HttpClient.h"
#include "ResourceExplorer/UPNP/UPnPLog.h"
#include "ResourceExplorer/UPNP/UPnPUtil.h"

namespace upnp {

SoapAction::SoapAction(std::string actionURL, std::string eventURL, std::string upnpNameSpace)
    : BasicParser(true), mActionURL(std::move(actionURL)), mEventURL(std::move(eventURL)),
      mNameSpace(std::move(upnpNameSpace)) {}

// Arguments are written in the order given, and a null list yields an action element without
// children. Only values are escaped; the action and argument names go in as they are and must be
// valid XML names.
std::string SoapAction::envelope(const std::string& name, const Inputs* parameters) const {
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                       "<s:Envelope s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
                       "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>";
    body += "<u:" + name + " xmlns:u=\"" + mNameSpace + "\">";
    if (parameters)
        for (const auto& p : *parameters)
            body += "<" + p.first + ">" + xmlEscape(p.second) + "</" + p.first + ">";
    body += "</u:" + name + "></s:Body></s:Envelope>";
    return body;
}

// The last name of the matched path is the key in the output map: a path ending in CurrentVolume
// fills the string stored under "CurrentVolume". Outputs with a null pointer are skipped.
void SoapAction::setStringValueForFoundAsset(const std::string& value) {
    BasicParserAsset* asset = getAssetForElementStack(elementStack());
    if (!asset || asset->path.empty() || !mOutput) return;
    auto it = mOutput->find(asset->path.back());
    if (it != mOutput->end() && it->second) *it->second = value;
}

int SoapAction::action(const std::string& name, const Inputs* parameters, const Outputs* returnValues) {
    // Held through the whole exchange, so a second caller on the same wrapper can wait for the
    // full timeout of the first.
    std::lock_guard<std::mutex> lock(mCallMutex);
    HttpRequest request;
    request.method = "POST";
    request.url = mActionURL;
    request.body = envelope(name, parameters);
    request.headers = {{"SOAPACTION", "\"" + mNameSpace + "#" + name + "\""},
                       {"CONTENT-LENGTH", std::to_string(request.body.size())},
                       {"CONTENT-TYPE", "text/xml; charset=\"utf-8\""}};
    request.timeoutMs = 15000;
    request.maxBody = kMaxSoapReplyBytes;
    HttpResponse reply = httpPerform(request);
    if (reply.status == 0) {
        // A dead server is a failure, never an empty answer.
        log("SOAP action %s got no reply from %s: %s", name.c_str(), mActionURL.c_str(), reply.error.c_str());
        return -1;
    }
    // A 404 becomes -404, which keeps HTTP failures negative and, for real status codes, apart
    // from the -1 of a missing reply.
    if (reply.status != 200) return -static_cast<int>(reply.status);
    // An empty 200 reply counts as success and leaves the caller's strings as they were, as does
    // an output element that the reply lacks.
    if (reply.body.empty()) return 0;
    mOutput = returnValues;
    // Paths left from the previous action would otherwise still be matched against this reply.
    clearAllAssets();
    if (returnValues)
        for (const auto& out : *returnValues)
            addAsset({"Envelope", "Body", name + "Response", out.first}, nullptr,
                     [this](const std::string& v) { setStringValueForFoundAsset(v); });
    int rc = parseFromData(reply.body);
    // The map belongs to the caller and may be gone after the return, so no pointer to it is kept.
    mOutput = nullptr;
    return rc;
}

} // namespace upnp
