#pragma once
// Finds file servers on the local network through DNS service discovery (avahi) and reports them to its owner's
// callback as plain records: the network-file layer's protocol number, the port, the IPv4 address and the host name.
// Events arrive on the event loop of the thread that begins the search.
#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct KSFoundServer {
    int32_t protocol; // ksn_protocol_type
    int32_t port;
    char* ip;   // dotted IPv4, zero-terminated
    char* host; // decoded host name, zero-terminated
};

struct AvahiAddress;

// (count, first record). The records and their texts belong to the search and are freed when the callback returns.
using KSSearchUpdateCallback = std::function<void(int32_t count, const KSFoundServer* records)>;

class KSSearchDevice : public QObject {
    Q_OBJECT
public:
    KSSearchDevice();
    ~KSSearchDevice() override;

    // Starts a pass: everything from an earlier pass is dropped, and one browser per service type starts.
    void beginSearch();
    // Drops the callback, stops every browser and resolution and clears the lists.
    void endSearch();
    KSSearchUpdateCallback update_callback() const;
    void setUpdate_callback(KSSearchUpdateCallback callback);

    // The service types searched, in order, and the protocol number of each.
    static const std::vector<std::string>& searchTypes();
    static int32_t toIntProtocol(const std::string& type);
    // Decodes a host name as the platform presents it (escaped, with the final dot).
    static std::string transmogrify(const std::string& name);
    struct Address {
        int family = 0;    // AF_INET or AF_INET6
        uint32_t ipv4 = 0; // network byte order
        std::string text;  // numeric form
    };
    // The first IPv4 address on the device's network (wifi and mask in network byte order; wifi 0: there is no
    // Wi-Fi address and every IPv4 address qualifies).
    static std::optional<std::string> makeAddress(const std::vector<Address>& addresses, uint32_t wifi, uint32_t mask);

    // What the resolvers of one service have told so far.
    struct Resolution {
        std::string type;
        std::string hostName; // presentation form, with the final dot
        int32_t port = 0;
        std::vector<Address> addresses; // without repeats
    };
    // Takes in one resolver answer: its address (once), its host name and its port.
    static void takeAnswer(Resolution& r, const char* hostName, const AvahiAddress& address, uint16_t port);
    // The report record of a resolved service (texts owned here), or none when it has no address on the device's
    // network (see makeAddress).
    struct Record {
        int32_t protocol = 0;
        int32_t port = 0;
        std::string ip, host;
    };
    static std::optional<Record> makeRecord(const Resolution& r, uint32_t wifi, uint32_t mask);

    // Whether every browser has reported its first results and no resolution is still running (tests).
    bool isSettled() const;
    // Seconds before a search whose report was abandoned starts again (5; tests may shorten it).
    static void setRestartDelayForTesting(double seconds);

    struct State;
    // Stops every browser and resolution but keeps the callback (the daemon went away).
    void endSearchKeepingCallback();

private:
    void clearObjecs();
    void deviceUpdated();

    mutable std::recursive_mutex m_lock; // guards the callback; held while it runs
    KSSearchUpdateCallback m_callback;
    std::unique_ptr<State> m_state;
};
