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

} // namespace upnp
