#include "ResourceExplorer/UPNP/SoapAction.h"

#include "ResourceExplorer/UPNP/HttpClient.h"
#include "ResourceExplorer/UPNP/UPnPLog.h"
#include "ResourceExplorer/UPNP/UPnPUtil.h"

namespace upnp {

SoapAction::SoapAction(std::string actionURL, std::string eventURL, std::string upnpNameSpace)
    : BasicParser(true), mActionURL(std::move(actionURL)), mEventURL(std::move(eventURL)),
      mNameSpace(std::move(upnpNameSpace)) {}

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

void SoapAction::setStringValueForFoundAsset(const std::string& value) {
    BasicParserAsset* asset = getAssetForElementStack(elementStack());
    if (!asset || asset->path.empty() || !mOutput) return;
    auto it = mOutput->find(asset->path.back());
    if (it != mOutput->end() && it->second) *it->second = value;
}

int SoapAction::action(const std::string& name, const Inputs* parameters, const Outputs* returnValues) {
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
    if (reply.status != 200) return -static_cast<int>(reply.status);
    if (reply.body.empty()) return 0;
    mOutput = returnValues;
    clearAllAssets();
    if (returnValues)
        for (const auto& out : *returnValues)
            addAsset({"Envelope", "Body", name + "Response", out.first}, nullptr,
                     [this](const std::string& v) { setStringValueForFoundAsset(v); });
    int rc = parseFromData(reply.body);
    mOutput = nullptr;
    return rc;
}

namespace {
using In = SoapAction::Inputs;
using Out = SoapAction::Outputs;
} // namespace

int SoapActionsContentDirectory1::GetSearchCapabilitiesWithOutSearchCaps(std::string& outSearchCaps) {
    Out out{{"SearchCaps", &outSearchCaps}};
    return action("GetSearchCapabilities", nullptr, &out);
}

int SoapActionsContentDirectory1::GetSortCapabilitiesWithOutSortCaps(std::string& outSortCaps) {
    Out out{{"SortCaps", &outSortCaps}};
    return action("GetSortCapabilities", nullptr, &out);
}

int SoapActionsContentDirectory1::GetSystemUpdateIDWithOutId(std::string& outId) {
    Out out{{"Id", &outId}};
    return action("GetSystemUpdateID", nullptr, &out);
}

int SoapActionsContentDirectory1::BrowseWithObjectID(const std::string& objectID, const std::string& browseFlag,
                                                     const std::string& filter, const std::string& startingIndex,
                                                     const std::string& requestedCount, const std::string& sortCriteria,
                                                     std::string& outResult, std::string& outNumberReturned,
                                                     std::string& outTotalMatches, std::string& outUpdateID) {
    In in{{"ObjectID", objectID},           {"BrowseFlag", browseFlag},         {"Filter", filter},
          {"StartingIndex", startingIndex}, {"RequestedCount", requestedCount}, {"SortCriteria", sortCriteria}};
    Out out{{"Result", &outResult},
            {"NumberReturned", &outNumberReturned},
            {"TotalMatches", &outTotalMatches},
            {"UpdateID", &outUpdateID}};
    return action("Browse", &in, &out);
}

int SoapActionsContentDirectory1::SearchWithContainerID(
    const std::string& containerID, const std::string& searchCriteria, const std::string& filter,
    const std::string& startingIndex, const std::string& requestedCount, const std::string& sortCriteria,
    std::string& outResult, std::string& outNumberReturned, std::string& outTotalMatches, std::string& outUpdateID) {
    In in{{"ContainerID", containerID},     {"SearchCriteria", searchCriteria}, {"Filter", filter},
          {"StartingIndex", startingIndex}, {"RequestedCount", requestedCount}, {"SortCriteria", sortCriteria}};
    Out out{{"Result", &outResult},
            {"NumberReturned", &outNumberReturned},
            {"TotalMatches", &outTotalMatches},
            {"UpdateID", &outUpdateID}};
    return action("Search", &in, &out);
}

int SoapActionsContentDirectory1::CreateObjectWithContainerID(const std::string& containerID,
                                                              const std::string& elements, std::string& outObjectID,
                                                              std::string& outResult) {
    In in{{"ContainerID", containerID}, {"Elements", elements}};
    Out out{{"ObjectID", &outObjectID}, {"Result", &outResult}};
    return action("CreateObject", &in, &out);
}

int SoapActionsContentDirectory1::DestroyObjectWithObjectID(const std::string& objectID) {
    In in{{"ObjectID", objectID}};
    return action("DestroyObject", &in, nullptr);
}

int SoapActionsContentDirectory1::UpdateObjectWithObjectID(const std::string& objectID,
                                                           const std::string& currentTagValue,
                                                           const std::string& newTagValue) {
    In in{{"ObjectID", objectID}, {"CurrentTagValue", currentTagValue}, {"NewTagValue", newTagValue}};
    return action("UpdateObject", &in, nullptr);
}

int SoapActionsContentDirectory1::ImportResourceWithSourceURI(const std::string& sourceURI,
                                                              const std::string& destinationURI,
                                                              std::string& outTransferID) {
    In in{{"SourceURI", sourceURI}, {"DestinationURI", destinationURI}};
    Out out{{"TransferID", &outTransferID}};
    return action("ImportResource", &in, &out);
}

int SoapActionsContentDirectory1::ExportResourceWithSourceURI(const std::string& sourceURI,
                                                              const std::string& destinationURI,
                                                              std::string& outTransferID) {
    In in{{"SourceURI", sourceURI}, {"DestinationURI", destinationURI}};
    Out out{{"TransferID", &outTransferID}};
    return action("ExportResource", &in, &out);
}

int SoapActionsContentDirectory1::StopTransferResourceWithTransferID(const std::string& transferID) {
    In in{{"TransferID", transferID}};
    return action("StopTransferResource", &in, nullptr);
}

int SoapActionsContentDirectory1::GetTransferProgressWithTransferID(const std::string& transferID,
                                                                    std::string& outTransferStatus,
                                                                    std::string& outTransferLength,
                                                                    std::string& outTransferTotal) {
    In in{{"TransferID", transferID}};
    Out out{{"TransferStatus", &outTransferStatus},
            {"TransferLength", &outTransferLength},
            {"TransferTotal", &outTransferTotal}};
    return action("GetTransferProgress", &in, &out);
}

int SoapActionsContentDirectory1::DeleteResourceWithResourceURI(const std::string& resourceURI) {
    In in{{"ResourceURI", resourceURI}};
    return action("DeleteResource", &in, nullptr);
}

int SoapActionsContentDirectory1::CreateReferenceWithContainerID(const std::string& containerID,
                                                                 const std::string& objectID, std::string& outNewID) {
    In in{{"ContainerID", containerID}, {"ObjectID", objectID}};
    Out out{{"NewID", &outNewID}};
    return action("CreateReference", &in, &out);
}

std::shared_ptr<SoapAction> SoapActionFactory::allocSoapWithURN(const std::string& urn, const std::string& baseURL,
                                                                const std::string& controlURL,
                                                                const std::string& eventURL) {
    std::string control = resolveUrl(baseURL, controlURL);
    std::string event = eventURL.empty() ? std::string() : resolveUrl(baseURL, eventURL);
    if (urn == "urn:schemas-upnp-org:service:ContentDirectory:1")
        return std::make_shared<SoapActionsContentDirectory1>(control, event, urn);
    return nullptr;
}

} // namespace upnp
