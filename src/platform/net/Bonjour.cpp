/*
 * Announces one service through avahi from a background poll thread that starts when publish()
 * succeeds. A running client leads clientCallback to createServices(), which fills and commits an
 * entry group; groupCallback then learns the outcome and, on a name collision, renames and goes
 * round again. The State object is the userdata of both callbacks, so it must outlive the client.
 * The TXT record has to be set before publish(), since later calls to the setter are ignored.
 */
#include "platform/net/Bonjour.h"

#include <QDebug>
#include <atomic>
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <mutex>
#include <string>

namespace platform {

namespace {
// Shared by all publishers in the process, so several services without a daemon give one warning
// between them.
std::atomic<bool> g_reportedNoDaemon{false};
} // namespace

// Everything below runs on avahi's own thread, or on the caller's with that thread's lock held.
struct BonjourPublisher::State {
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    std::string domain, type, name;
    quint16 port = 0;
    AvahiStringList* txt = nullptr;
    // The poll thread writes published while publishedName() may read it from another thread. name
    // needs no lock: once the thread runs, only the callbacks touch it.
    mutable std::mutex nameLock; // guards published
    std::string published;

    // The client is passed in because avahi_client_new() can call back before it returns, when the
    // client field is still null.
    void createServices(AvahiClient* c);
};

static void groupCallback(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
    auto* s = static_cast<BonjourPublisher::State*>(userdata);
    if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
        std::lock_guard<std::mutex> lock(s->nameLock);
        s->published = s->name;
        qInfo("Bonjour Service Published: domain(%s) type(%s) name(%s)", s->domain.c_str(), s->type.c_str(),
              s->name.c_str());
    } else if (state == AVAHI_ENTRY_GROUP_COLLISION) {
        // The alternative counts upwards: "Printer" becomes "Printer #2", then "Printer #3". The
        // new name is kept, so a later re-registration starts from it.
        char* alt = avahi_alternative_service_name(s->name.c_str());
        s->name = alt;
        avahi_free(alt);
        // Reset empties the group but keeps it usable, so createServices() can fill the same group
        // under the new name.
        avahi_entry_group_reset(g);
        s->createServices(avahi_entry_group_get_client(g));
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
        qWarning("Failed to Publish Service: domain(%s) type(%s) name(%s)", s->domain.c_str(), s->type.c_str(),
                 s->name.c_str());
        qWarning("Error Dict: %s", avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))));
    }
}

void BonjourPublisher::State::createServices(AvahiClient* c) {
    if (!group) group = avahi_entry_group_new(c, groupCallback, this);
    if (!group) return;
    if (name.empty()) name = avahi_client_get_host_name(c);
    // A null domain selects avahi's default; "example.org" would be passed on unchanged.
    const char* dom = domain.empty() || domain == "local." || domain == "local" ? nullptr : domain.c_str();
    std::string t = type;
    // "_http._tcp." is handed over as "_http._tcp"; the type field keeps its dot for the log
    // lines.
    if (!t.empty() && t.back() == '.') t.pop_back();
    int err = avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                   name.c_str(), t.c_str(), dom, nullptr, port, txt);
    // A clash with a service already registered at the local daemon shows up here at once; one
    // with another host arrives later through groupCallback. Each retry uses a fresh name.
    if (err == AVAHI_ERR_COLLISION) {
        char* alt = avahi_alternative_service_name(name.c_str());
        name = alt;
        avahi_free(alt);
        avahi_entry_group_reset(group);
        createServices(c);
        return;
    }
    // Commit only submits the group. Success here does not mean published: that is known when
    // groupCallback sees the established state.
    if (err == 0) err = avahi_entry_group_commit(group);
    if (err < 0)
        qWarning("Failed to Publish Service: domain(%s) type(%s) name(%s): %s", domain.c_str(), type.c_str(),
                 name.c_str(), avahi_strerror(err));
}

static void clientCallback(AvahiClient* c, AvahiClientState state, void* userdata) {
    auto* s = static_cast<BonjourPublisher::State*>(userdata);
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
        s->createServices(c);
        break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
        // The host name is not settled, so the records are withdrawn. The empty group stays, and
        // the next running state fills it again.
        if (s->group) avahi_entry_group_reset(s->group);
        break;
    case AVAHI_CLIENT_FAILURE:
        // The daemon went away: the publication ends with it.
        if (s->group) {
            avahi_entry_group_free(s->group);
            // Clearing the pointer keeps createServices() and the reset above from using a freed
            // group.
            s->group = nullptr;
        }
        break;
    default:
        break;
    }
}

BonjourPublisher::BonjourPublisher(const QString& domain, const QString& type, const QString& name, quint16 port)
    : m_state(std::make_unique<State>()) {
    m_state->domain = domain.toStdString();
    m_state->type = type.toStdString();
    m_state->name = name.toStdString();
    m_state->port = port;
}

BonjourPublisher::~BonjourPublisher() {
    // Order matters: stopping joins the thread so that no callback is under way, then the client
    // goes while the poll it is attached to still exists, and the poll goes last.
    if (m_state->poll) avahi_threaded_poll_stop(m_state->poll);
    if (m_state->client) avahi_client_free(m_state->client); // frees the group too
    if (m_state->poll) avahi_threaded_poll_free(m_state->poll);
    avahi_string_list_free(m_state->txt);
}

void BonjourPublisher::setTXTRecord(const QMap<QString, QByteArray>& txt) {
    if (m_state->poll) return; // published already
    avahi_string_list_free(m_state->txt);
    m_state->txt = nullptr;
    for (auto it = txt.constBegin(); it != txt.constEnd(); ++it)
        m_state->txt = avahi_string_list_add_pair_arbitrary(m_state->txt, it.key().toUtf8().constData(),
                                                            reinterpret_cast<const uint8_t*>(it.value().constData()),
                                                            static_cast<size_t>(it.value().size()));
    // Keys "a" and "b" are stored as b, a; reversing restores the map's sorted order.
    m_state->txt = avahi_string_list_reverse(m_state->txt); // avahi prepends
}

void BonjourPublisher::publish() {
    if (m_state->poll) return;
    m_state->poll = avahi_threaded_poll_new();
    if (!m_state->poll) return;
    int error = 0;
    m_state->client = avahi_client_new(avahi_threaded_poll_get(m_state->poll), AvahiClientFlags(0), clientCallback,
                                       m_state.get(), &error);
    if (!m_state->client) {
        // exchange() returns the previous value, so just the first failing caller sees false and
        // logs.
        if (!g_reportedNoDaemon.exchange(true))
            qWarning("Bonjour publication unavailable (%s); serving without it", avahi_strerror(error));
        avahi_threaded_poll_free(m_state->poll);
        // A null poll marks the object as unpublished, so publish() may be tried again and the
        // destructor has nothing to stop.
        m_state->poll = nullptr;
        return;
    }
    // Started last, so the client is fully set up before the thread begins to dispatch its events.
    avahi_threaded_poll_start(m_state->poll);
}

QString BonjourPublisher::publishedName() const {
    std::lock_guard<std::mutex> lock(m_state->nameLock);
    return QString::fromStdString(m_state->published);
}

} // namespace platform
