/*
 * Declares a service that is filled once and then stays live to receive events. BasicServiceParser
 * is a short-lived friend that writes straight into the service's URL fields and variable table,
 * collecting each state variable in a cache before storing it. The events layer talks to the
 * service through the UPnPEvents_Observer methods, and the service relays to its own observers.
 * Accessors for data under the mutex return copies, so callers need no lock of their own.
 */
#pragma once
// A service of a described device: its URLs from the device description, its state variables from its own
// description (SCPD), its SOAP wrapper and its event subscription.
#include "ResourceExplorer/UPNP/BasicParser.h"
#include "ResourceExplorer/UPNP/SoapAction.h"
#include "ResourceExplorer/UPNP/UPnPEvents.h"
#include "ResourceExplorer/UPNP/ssdp/SSDPDB_ObjC.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace upnp {

class UPnPManager;
class BasicUPnPService;

struct StateVariable {
    virtual ~StateVariable() = default;
    int32_t variableType = 1; // 1 plain, 2 allowed-value list, 3 allowed range
    int32_t dataType = 0;     // 2 numeric or boolean, 1 text, 0 other
    std::string name;
    std::string dataTypeString;
    void setDataTypeString(const std::string& text);
    // Makes the object ready for reuse by clearing the type name, which also puts dataType back to
    // 0. variableType stays, since it tells which class the object is.
    virtual void empty() { setDataTypeString(std::string()); }
};

struct StateVariableList : StateVariable {
    StateVariableList() { variableType = 2; }
    std::vector<std::string> list;
    void empty() override {
        StateVariable::empty();
        list.clear();
    }
};

struct StateVariableRange : StateVariable {
    StateVariableRange() { variableType = 3; }
    int32_t min = 0, max = 0;
    void empty() override {
        StateVariable::empty();
        min = max = 0;
    }
};

class BasicUPnPServiceObserver {
public:
    virtual ~BasicUPnPServiceObserver() = default;
    // Called with the service's mutex held, on the thread that delivers the event. Calling back
    // into the service from here is allowed, but waiting for another thread that needs the same
    // service would deadlock.
    virtual void UPnPEvent(BasicUPnPService* service, const StringMap& events) = 0;
};

class BasicUPnPService : public UPnPEvents_Observer, public std::enable_shared_from_this<BasicUPnPService> {
public:
    BasicUPnPService(const SSDPDBDevice_ObjC& ssdpdevice, UPnPManager* manager);
    ~BasicUPnPService() override;

    // 1 when already processed; else 0 (description, variables and wrapper read) or -1.
    int process();
    long addObserver(const std::shared_ptr<BasicUPnPServiceObserver>& observer);
    long removeObserver(const std::shared_ptr<BasicUPnPServiceObserver>& observer);
    bool isObserver(const std::shared_ptr<BasicUPnPServiceObserver>& observer);

    std::string GetUPnPEventURL() override;
    void UPnPEvent(const StringMap& events) override;
    void SubscriptionTimerExpiresIn(int seconds, int timeout, double subscriptionTime) override;

    const SSDPDBDevice_ObjC& ssdpdevice() const { return mSSDPDevice; }
    bool isProcessed() const { return mIsProcessed; }
    bool isSupportForEvents() const { return mIsSupportForEvents; }
    std::string eventUUID();
    std::shared_ptr<SoapAction> soap() const { return mSoap; }
    // The map is a copy, but its StateVariable objects are shared with the service.
    std::map<std::string, std::shared_ptr<StateVariable>> stateVariables();

    // Filled by the description reader.
    std::string baseURLString, baseURL, descriptionURL, eventURL, controlURL, serviceType, urn;

private:
    friend class BasicServiceParser;
    SSDPDBDevice_ObjC mSSDPDevice;
    UPnPManager* mManager; // outlives every device and service
    bool mIsProcessed = false;
    bool mIsSupportForEvents = false;
    std::shared_ptr<SoapAction> mSoap;
    std::recursive_mutex mMutex; // observers, the SID and the variables
    std::string mEventUUID;
    std::map<std::string, std::shared_ptr<StateVariable>> mStateVariables;
    // Strong references: an observer stays alive until it is removed or the service ends.
    std::vector<std::shared_ptr<BasicUPnPServiceObserver>> mObservers;
};

class BasicServiceParser : public BasicParser {
public:
    explicit BasicServiceParser(BasicUPnPService* service);
    int parse();

private:
    void serviceTag(const std::string& phase);
    void stateVariable(const std::string& phase);

    // Not owned; process() keeps the parser in an inner block, so the service outlives it.
    BasicUPnPService* mService;
    StateVariable mStatevarCache;
    StateVariableRange mStatevarRangeCache;
    StateVariableList mStatevarListCache;
    bool mCollectingStateVar = false;
    // Values of the service element being read; serviceTag copies them to mService when the type
    // matches.
    std::string serviceType, descriptionURL, controlURL, eventURL;
    // Tells which cache the closing tag copies, with the same codes as variableType: 1 plain, 2
    // list, 3 range.
    int mCachedType = 1;
};

class ServiceFactory {
public:
    std::shared_ptr<BasicUPnPService> allocServiceForSSDPService(const SSDPDBDevice_ObjC& entry, UPnPManager* manager);
};

} // namespace upnp
