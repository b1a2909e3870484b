#pragma once
// One UPnP control action over SOAP 1.1: the request envelope, a synchronous POST to the control URL, and the output
// arguments read from the response envelope into the caller's texts.
#include "ResourceExplorer/UPNP/BasicParser.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace upnp {

class SoapAction : public BasicParser {
public:
    using Inputs = std::vector<std::pair<std::string, std::string>>; // in insertion order
    using Outputs = std::map<std::string, std::string*>;

    SoapAction(std::string actionURL, std::string eventURL, std::string upnpNameSpace);
    // 0: done (outputs filled from the reply); -1: no reply at all or a reply that is not well-formed XML;
    // -status: the server answered with another status than 200 (a SOAP fault gives -500).
    int action(const std::string& name, const Inputs* parameters, const Outputs* returnValues);
    // The request text for an action, as it goes on the wire (values escaped).
    std::string envelope(const std::string& name, const Inputs* parameters) const;
    const std::string& actionURL() const { return mActionURL; }
    const std::string& eventURL() const { return mEventURL; }
    const std::string& upnpNameSpace() const { return mNameSpace; }

private:
    void setStringValueForFoundAsset(const std::string& value);

    std::string mActionURL, mEventURL, mNameSpace;
    const Outputs* mOutput = nullptr;
    std::mutex mCallMutex; // one action at a time per wrapper
};

class SoapActionsContentDirectory1 : public SoapAction {
public:
    using SoapAction::SoapAction;
    int GetSearchCapabilitiesWithOutSearchCaps(std::string& outSearchCaps);
    int GetSortCapabilitiesWithOutSortCaps(std::string& outSortCaps);
    int GetSystemUpdateIDWithOutId(std::string& outId);
    int BrowseWithObjectID(const std::string& objectID, const std::string& browseFlag, const std::string& filter,
                           const std::string& startingIndex, const std::string& requestedCount,
                           const std::string& sortCriteria, std::string& outResult, std::string& outNumberReturned,
                           std::string& outTotalMatches, std::string& outUpdateID);
    int SearchWithContainerID(const std::string& containerID, const std::string& searchCriteria,
                              const std::string& filter, const std::string& startingIndex,
                              const std::string& requestedCount, const std::string& sortCriteria,
                              std::string& outResult, std::string& outNumberReturned, std::string& outTotalMatches,
                              std::string& outUpdateID);
    int CreateObjectWithContainerID(const std::string& containerID, const std::string& elements,
                                    std::string& outObjectID, std::string& outResult);
    int DestroyObjectWithObjectID(const std::string& objectID);
    int UpdateObjectWithObjectID(const std::string& objectID, const std::string& currentTagValue,
                                 const std::string& newTagValue);
    int ImportResourceWithSourceURI(const std::string& sourceURI, const std::string& destinationURI,
                                    std::string& outTransferID);
    int ExportResourceWithSourceURI(const std::string& sourceURI, const std::string& destinationURI,
                                    std::string& outTransferID);
    int StopTransferResourceWithTransferID(const std::string& transferID);
    int GetTransferProgressWithTransferID(const std::string& transferID, std::string& outTransferStatus,
                                          std::string& outTransferLength, std::string& outTransferTotal);
    int DeleteResourceWithResourceURI(const std::string& resourceURI);
    int CreateReferenceWithContainerID(const std::string& containerID, const std::string& objectID,
                                       std::string& outNewID);
};

class SoapActionFactory {
public:
    // The wrapper for a service type, its URLs resolved against `baseURL`; null for a type without one.
    std::shared_ptr<SoapAction> allocSoapWithURN(const std::string& urn, const std::string& baseURL,
                                                 const std::string& controlURL, const std::string& eventURL);
};

} // namespace upnp
