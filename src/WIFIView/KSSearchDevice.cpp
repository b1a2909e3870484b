// The network-file layer first: its records use names that Qt defines as macros.
#include "netfile/ksn.h"

#include "WIFIView/KSSearchDevice.h"
#include "platform/foundation/RunLoop.h"
#include "platform/net/AvahiQtPoll.h"
#include "platform/net/Interfaces.h"
#include "shell/NetworkUtil.h"

#include <QPointer>
#include <QTimer>
#include <arpa/inet.h>
#include <atomic>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// Shared by all searches of the process, so a machine without the discovery daemon gets one
// warning and not one per pass.
std::atomic<bool> g_reportedNoDaemon{false};
// Milliseconds, so 5000 is five seconds. Read when deviceUpdated abandons a report and schedules a
// new pass.
std::atomic<int> g_restartDelayMs{5000};
// One limit covers both address lookups of a service, counted from the moment they start.
constexpr int kResolveTimeoutMs = 10000;

// Runs parallel to searchTypes(): entry i is the protocol of type i, so the two WebDAV types map
// to KSN_HTTP and KSN_HTTPS. Only as many entries as there are types are read; the rest are zero
// filler. Change both lists together.
const int32_t kSearchTypesInt[19] = {KSN_SMB, KSN_FTP, KSN_SFTP, KSN_FTPS, KSN_HTTP, KSN_HTTPS};

} // namespace

// One discovered service. The lists in State own it through shared pointers, while avahi and the
// timeout hold its raw address. stopResolving must therefore run before the last shared pointer
// goes, or a late callback would use freed memory.
struct Service : KSSearchDevice::Resolution {
    std::string name, domain;
    AvahiIfIndex iface = AVAHI_IF_UNSPEC;
    AvahiProtocol protocol = AVAHI_PROTO_UNSPEC;
    AvahiServiceResolver* resolver4 = nullptr;
    AvahiServiceResolver* resolver6 = nullptr;
    QTimer* timeout = nullptr;
    bool resolving = false;
    // The resolver callback receives just the Service, and this is its way back to the lists.
    KSSearchDevice::State* state = nullptr;

    // Interface and protocol are left out on purpose: the same service seen over cable and Wi-Fi
    // counts as equal.
    bool same(const char* n, const char* t, const char* d) const { return name == n && type == t && domain == d; }
    // Can be called repeatedly, and leaves the addresses gathered so far in place. The timer goes
    // through deleteLater because this also runs inside that timer's own timeout handler.
    void stopResolving() {
        if (resolver4) avahi_service_resolver_free(resolver4);
        if (resolver6) avahi_service_resolver_free(resolver6);
        resolver4 = resolver6 = nullptr;
        if (timeout) {
            timeout->stop();
            timeout->deleteLater();
            timeout = nullptr;
        }
        resolving = false;
    }
};

// Passed to avahi as the browser's user data. It is held by unique_ptr, so its address stays the
// same when the vector of browsers grows.
struct BrowserEntry {
    KSSearchDevice::State* state = nullptr;
    AvahiServiceBrowser* browser = nullptr;
    // True once the first batch has ended, or once the browser has failed or could not start.
    // isSettled waits for it on every browser.
    bool allForNow = false;
};

// The client outlives a single pass: beginSearch clears the lists but reuses the connection. The
// poll object must outlive the client, which is why the destructor frees the client before this
// struct goes.
struct KSSearchDevice::State {
    KSSearchDevice* owner = nullptr;
    std::unique_ptr<platform::AvahiQtPoll> poll;
    AvahiClient* client = nullptr;
    std::vector<std::shared_ptr<Service>> serviceArray;     // resolved in this pass
    std::vector<std::shared_ptr<Service>> tempServiceArray; // found, not resolved yet
    std::vector<std::unique_ptr<BrowserEntry>> searchServices;
    // Holds back a second report while one is waiting for the event loop.
    bool reportQueued = false;

    void resolveAll();
    void resolve(const std::shared_ptr<Service>& s);
    void resolved(Service* s);
    void resolutionEnded(Service* s);
    // Turns a raw pointer from a callback into an owning one, or null when the service has left
    // the list. It compares addresses without reading through the pointer, so a stale one may be
    // passed.
    std::shared_ptr<Service> find(const std::vector<std::shared_ptr<Service>>& list, Service* s) {
        for (const auto& p : list)
            if (p.get() == s) return p;
        return nullptr;
    }
};

// ---- avahi callbacks ----------------------------------------------------------------------------------------------

static void resolverCallback(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                             const char*, const char*, const char*, const char* hostName, const AvahiAddress* address,
                             uint16_t port, AvahiStringList*, AvahiLookupResultFlags, void* userdata) {
    // The finished resolver's pointer is cleared before the resolver is freed below; otherwise
    // stopResolving would free it a second time.
    auto* s = static_cast<Service*>(userdata);
    const bool v4 = r == s->resolver4;
    if (v4)
        s->resolver4 = nullptr;
    else
        s->resolver6 = nullptr;
    if (event == AVAHI_RESOLVER_FOUND && address) KSSearchDevice::takeAnswer(*s, hostName, *address, port);
    avahi_service_resolver_free(r);
    KSSearchDevice::State* state = s->state;
    // An IPv4 answer completes the resolution; otherwise it ends when both lookups have ended.
    if (event == AVAHI_RESOLVER_FOUND && v4) {
        // The IPv6 lookup may still be running here; resolved cancels it. When IPv6 answers first,
        // its address is stored and nothing else happens until the IPv4 lookup ends or the timeout
        // fires.
        state->resolved(s);
    } else if (!s->resolver4 && !s->resolver6) {
        state->resolutionEnded(s);
    }
}

static void browserCallback(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol protocol, AvahiBrowserEvent event,
                            const char* name, const char* type, const char* domain, AvahiLookupResultFlags,
                            void* userdata) {
    // Finds of the first batch gather in tempServiceArray and are resolved together. Events that
    // fall to the default case, removals among them, change nothing, so a service stays in the
    // lists until they are next cleared.
    auto* entry = static_cast<BrowserEntry*>(userdata);
    KSSearchDevice::State* st = entry->state;
    switch (event) {
    case AVAHI_BROWSER_NEW: {
        // One service may be seen on several interfaces and protocols; it is one server here.
        for (const auto* list : {&st->tempServiceArray, &st->serviceArray})
            for (const auto& s : *list)
                if (s->same(name, type, domain)) return;
        auto s = std::make_shared<Service>();
        s->name = name;
        s->type = type;
        s->domain = domain;
        // Later sightings are discarded above, so the lookups use the interface and protocol of
        // the first one.
        s->iface = iface;
        s->protocol = protocol;
        s->state = st;
        st->tempServiceArray.push_back(s);
        // After the browser's first "all for now", every find comes alone and is resolved at once.
        if (entry->allForNow) st->resolveAll();
        break;
    }
    case AVAHI_BROWSER_ALL_FOR_NOW:
        entry->allForNow = true;
        st->resolveAll();
        break;
    case AVAHI_BROWSER_FAILURE:
        qWarning("Bonjour search failed: %s", avahi_strerror(avahi_client_errno(st->client)));
        // A failed browser counts as having finished its first batch, so it does not keep
        // isSettled false.
        entry->allForNow = true;
        break;
    default:
        break;
    }
}

static void clientCallback(AvahiClient* c, AvahiClientState state, void* userdata) {
    auto* st = static_cast<KSSearchDevice::State*>(userdata);
    // avahi can call this before avahi_client_new has returned, while st->client is still null.
    // Such a failure is left to beginSearch, which sees the null result.
    if (state == AVAHI_CLIENT_FAILURE && st->client == c) {
        qWarning("Bonjour search stopped: %s", avahi_strerror(avahi_client_errno(c)));
        // The daemon went away: the browsers end with it; the next pass connects again.
        QPointer<KSSearchDevice> owner(st->owner);
        // Put off to the next turn of the loop, so the client is not freed while its own callback
        // is running.
        QTimer::singleShot(0, st->owner, [owner] {
            if (owner) owner->endSearchKeepingCallback();
        });
    }
}

// ---- the search -----------------------------------------------------------------------------------------------------

void KSSearchDevice::State::resolveAll() {
    // Also retries services whose earlier lookup ended without an address, since they stay in this
    // list with resolving false. resolve must not add or remove list entries, because the loop is
    // walking them.
    for (const auto& s : tempServiceArray)
        if (!s->resolving) resolve(s);
}

// Starts two lookups for one service, one for its IPv4 and one for its IPv6 address. They end
// through resolverCallback or together through the timeout.
void KSSearchDevice::State::resolve(const std::shared_ptr<Service>& s) {
    // A retry starts without addresses from the failed attempt.
    s->addresses.clear();
    s->resolving = true;
    s->resolver4 =
        avahi_service_resolver_new(client, s->iface, s->protocol, s->name.c_str(), s->type.c_str(), s->domain.c_str(),
                                   AVAHI_PROTO_INET, AvahiLookupFlags(0), resolverCallback, s.get());
    s->resolver6 =
        avahi_service_resolver_new(client, s->iface, s->protocol, s->name.c_str(), s->type.c_str(), s->domain.c_str(),
                                   AVAHI_PROTO_INET6, AvahiLookupFlags(0), resolverCallback, s.get());
    s->timeout = new QTimer(owner);
    s->timeout->setSingleShot(true);
    Service* raw = s.get();
    // On timeout both lookups are cancelled first. An IPv6 address that has already arrived still
    // counts, so the service may yet be resolved.
    QObject::connect(s->timeout, &QTimer::timeout, owner, [this, raw] {
        if (!find(tempServiceArray, raw)) return;
        raw->stopResolving();
        resolutionEnded(raw);
    });
    s->timeout->start(kResolveTimeoutMs);
    // Neither lookup could start, so no callback will come. Stopping the timer and clearing the
    // flag lets a later resolveAll try again.
    if (!s->resolver4 && !s->resolver6) {
        s->stopResolving();
    }
}

void KSSearchDevice::State::resolutionEnded(Service* s) {
    // Without any address the service did not resolve: it stays unresolved, and this pass makes no report.
    if (!s->addresses.empty()) {
        // An IPv6-only service also gets here. It counts as resolved, although makeRecord finds no
        // usable address for it and deviceUpdated then abandons the report.
        resolved(s);
    } else {
        s->stopResolving();
    }
}

// Moves a service from the pending to the resolved list and queues a report once nothing is
// pending.
void KSSearchDevice::State::resolved(Service* s) {
    // This extra reference keeps the service alive after it is erased from the pending list.
    auto keep = find(tempServiceArray, s);
    if (!keep) return;
    s->stopResolving();
    std::erase(tempServiceArray, keep);
    bool present = false;
    for (const auto& other : serviceArray)
        present = present || other->same(s->name.c_str(), s->type.c_str(), s->domain.c_str());
    if (!present) serviceArray.push_back(keep);
    // A service found after the first report leads to another one, which carries the whole
    // resolved list again and not just the newcomer.
    if (tempServiceArray.empty() && !reportQueued) {
        reportQueued = true;
        // Reported once avahi's callback has returned, so an owner may end the search from its callback.
        QPointer<KSSearchDevice> o(owner);
        QTimer::singleShot(0, owner, [o] {
            if (o) o->deviceUpdated();
        });
    }
}

KSSearchDevice::KSSearchDevice() : m_state(std::make_unique<State>()) {
    m_state->owner = this;
}

// Browsers and resolvers go before the client, because avahi_client_free frees whatever still
// belongs to it and would leave those pointers dangling. cancelPerforms drops a delayed restart.
KSSearchDevice::~KSSearchDevice() {
    platform::cancelPerforms(this);
    clearObjecs();
    if (m_state->client) avahi_client_free(m_state->client);
}

const std::vector<std::string>& KSSearchDevice::searchTypes() {
    static const std::vector<std::string> types = {"_smb._tcp.",  "_ftp._tcp.",    "_sftp._tcp.",
                                                   "_ftps._tcp.", "_webdav._tcp.", "_webdavs._tcp."};
    return types;
}

// Accepts the type with or without its final dot, since avahi reports it without: "_ftp._tcp"
// gains a dot, matches index 1 and gives KSN_FTP. An unlisted type gives KSN_UNKNOWN.
int32_t KSSearchDevice::toIntProtocol(const std::string& type) {
    std::string t = type;
    if (t.empty() || t.back() != '.') t += '.';
    const auto& types = searchTypes();
    for (size_t i = 0; i < types.size(); ++i)
        if (types[i] == t) return kSearchTypesInt[i];
    return KSN_UNKNOWN;
}

// Undoes DNS escaping: a backslash with three digits is one byte in decimal, and a backslash with
// another character is that character. "My\032NAS.local." becomes "My NAS.local", and "\195\169"
// becomes the two UTF-8 bytes of é.
std::string KSSearchDevice::transmogrify(const std::string& name) {
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (i + 1 >= name.size()) break; // a backslash at the very end is dropped
        const bool threeDigits = i + 3 < name.size() + 0 && std::isdigit(static_cast<unsigned char>(name[i + 1])) &&
                                 std::isdigit(static_cast<unsigned char>(name[i + 2])) &&
                                 std::isdigit(static_cast<unsigned char>(name[i + 3]));
        if (threeDigits) {
            const int value = (name[i + 1] - '0') * 100 + (name[i + 2] - '0') * 10 + (name[i + 3] - '0');
            // A value such as 300 does not fit a byte, so "\300" is read as an escaped 3 followed
            // by plain 00.
            if (value < 256) {
                out += static_cast<char>(value);
                i += 3;
            } else {
                out += name[i + 1]; // the other two digits follow as ordinary characters
                i += 1;
            }
        } else {
            out += name[i + 1];
            i += 1;
        }
    }
    // Removes the last character whatever it is, so the name must come with its dot, as takeAnswer
    // ensures. Without it "nas" would become "na".
    if (!out.empty()) out.pop_back(); // the name's final dot
    return out;
}

std::optional<std::string> KSSearchDevice::makeAddress(const std::vector<Address>& addresses, uint32_t wifi,
                                                       uint32_t mask) {
    // Same network as the device: equal under the Wi-Fi interface's netmask (the first three octets when the mask
    // is unknown). Without a Wi-Fi address every IPv4 address qualifies.
    if (mask == 0) mask = htonl(0xFFFFFF00u);
    for (const Address& a : addresses) {
        if (a.family != AF_INET) continue;
        if (wifi == 0 || (a.ipv4 & mask) == (wifi & mask)) return a.text;
    }
    return std::nullopt;
}

void KSSearchDevice::takeAnswer(Resolution& r, const char* hostName, const AvahiAddress& address, uint16_t port) {
    Address a;
    char text[AVAHI_ADDRESS_STR_MAX] = {0};
    avahi_address_snprint(text, sizeof text, &address);
    a.text = text;
    if (address.proto == AVAHI_PROTO_INET) {
        a.family = AF_INET;
        a.ipv4 = address.data.ipv4.address;
    } else {
        a.family = AF_INET6;
    }
    // Addresses are compared by their text, which works for both families.
    bool known = false;
    for (const auto& b : r.addresses)
        known = known || b.text == a.text;
    if (!known) r.addresses.push_back(a);
    // The platform's resolver gives the host name in DNS presentation form, with its final dot.
    r.hostName = hostName ? hostName : "";
    // transmogrify relies on this dot. A missing host name becomes "." here and decodes to an
    // empty string.
    if (r.hostName.empty() || r.hostName.back() != '.') r.hostName += '.';
    r.port = port;
}

std::optional<KSSearchDevice::Record> KSSearchDevice::makeRecord(const Resolution& r, uint32_t wifi, uint32_t mask) {
    const auto ip = makeAddress(r.addresses, wifi, mask);
    if (!ip) return std::nullopt;
    return Record{toIntProtocol(r.type), r.port, *ip, transmogrify(r.hostName)};
}

// Applies to every search in the process. Fractions of a millisecond are cut off: 0.05 gives 50.
void KSSearchDevice::setRestartDelayForTesting(double seconds) {
    g_restartDelayMs = static_cast<int>(seconds * 1000);
}

KSSearchUpdateCallback KSSearchDevice::update_callback() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_callback;
}

void KSSearchDevice::setUpdate_callback(KSSearchUpdateCallback callback) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_callback = std::move(callback);
}

// False before the first pass and when no client could be created, as there are no browsers then.
// A service whose lookup ended without an address does not hold it back.
bool KSSearchDevice::isSettled() const {
    if (m_state->searchServices.empty()) return false;
    for (const auto& b : m_state->searchServices)
        if (!b->allForNow) return false;
    for (const auto& s : m_state->tempServiceArray)
        if (s->resolving) return false;
    return !m_state->reportQueued;
}

void KSSearchDevice::beginSearch() {
    clearObjecs();
    State* st = m_state.get();
    st->serviceArray.reserve(3);
    if (!st->client) {
        if (!st->poll) st->poll = std::make_unique<platform::AvahiQtPoll>();
        int error = 0;
        st->client = avahi_client_new(st->poll->poll(), AvahiClientFlags(0), clientCallback, st, &error);
        // Without a client the pass ends with no browsers and schedules no retry; another
        // beginSearch call has to try again.
        if (!st->client) {
            if (!g_reportedNoDaemon.exchange(true))
                qWarning("Bonjour search unavailable (%s): no servers are found", avahi_strerror(error));
            return;
        }
    }
    for (const std::string& type : searchTypes()) {
        auto entry = std::make_unique<BrowserEntry>();
        entry->state = st;
        const std::string t = type.substr(0, type.size() - 1); // avahi takes the type without its final dot
        entry->browser = avahi_service_browser_new(st->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, t.c_str(), nullptr,
                                                   AvahiLookupFlags(0), browserCallback, entry.get());
        // The entry is kept with a null browser and marked as finished; clearObjecs skips the
        // null.
        if (!entry->browser) {
            qWarning("Bonjour search of %s failed: %s", type.c_str(), avahi_strerror(avahi_client_errno(st->client)));
            entry->allForNow = true;
        }
        st->searchServices.push_back(std::move(entry));
    }
}

void KSSearchDevice::endSearch() {
    {
        // The callback goes first, so a report that is already queued reaches nobody.
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        m_callback = nullptr;
    }
    endSearchKeepingCallback();
}

void KSSearchDevice::endSearchKeepingCallback() {
    // Cancels a restart scheduled by deviceUpdated, which would otherwise bring the search back to
    // life.
    platform::cancelPerforms(this);
    clearObjecs();
    // Setting the pointer to null makes the next beginSearch connect to the daemon anew.
    if (m_state->client) {
        avahi_client_free(m_state->client);
        m_state->client = nullptr;
    }
}

// Stops everything that holds raw pointers to entries and services before releasing them. The
// client stays open for the next pass.
void KSSearchDevice::clearObjecs() {
    State* st = m_state.get();
    for (auto& b : st->searchServices)
        if (b->browser) avahi_service_browser_free(b->browser);
    st->searchServices.clear();
    for (const auto* list : {&st->tempServiceArray, &st->serviceArray})
        for (const auto& s : *list)
            s->stopResolving();
    st->tempServiceArray.clear();
    st->serviceArray.clear();
    st->reportQueued = false;
}

void KSSearchDevice::deviceUpdated() {
    State* st = m_state.get();
    st->reportQueued = false;
    const uint32_t wifi = static_cast<uint32_t>(NetworkUtil::localWifiAddressIPV4());
    // Stays 0 when no interface matches the Wi-Fi name and address; makeAddress then compares the
    // first three octets.
    uint32_t mask = 0;
    const std::string wifiName = platform::wifiInterfaceName();
    for (const auto& a : platform::interfaceAddresses())
        if (a.family == AF_INET && a.name == wifiName && a.ipv4 == wifi) mask = a.netmask4;
    std::vector<KSFoundServer> records;
    // The texts come from strdup, so they need free. Both ways out of this method must call it.
    auto freeRecords = [&records] {
        for (auto& r : records) {
            std::free(r.ip);
            std::free(r.host);
        }
        records.clear();
    };
    // All or nothing: one service without a usable address abandons the report for the others too.
    for (const auto& s : st->serviceArray) {
        const auto record = makeRecord(*s, wifi, mask);
        if (!record) {
            // A server without an address on this network: this report is dropped and the search starts again.
            qInfo("Bonjour: %s has no IPv4 address on this network; searching again", s->name.c_str());
            freeRecords();
            QPointer<KSSearchDevice> self(this);
            platform::performAfter(this, g_restartDelayMs / 1000.0, [self] {
                if (self) self->beginSearch();
            });
            return;
        }
        records.push_back({record->protocol, record->port, strdup(record->ip.c_str()), strdup(record->host.c_str())});
    }
    {
        // Held during the call, so another thread that replaces the callback waits until it has
        // returned. The mutex is recursive because the callback may call methods here that lock it
        // again.
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        if (m_callback) m_callback(static_cast<int32_t>(records.size()), records.data());
    }
    freeRecords();
}
