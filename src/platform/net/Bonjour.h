#pragma once
// Publishing a service on the local network through avahi. Without a running avahi daemon it logs once per process
// and does nothing else; the service itself keeps working.
#include <QByteArray>
#include <QMap>
#include <QString>
#include <memory>

namespace platform {

class BonjourPublisher {
public:
    // domain "local." (or empty) is avahi's default; an empty name takes the host name. type like "_http._tcp.".
    BonjourPublisher(const QString& domain, const QString& type, const QString& name, quint16 port);
    ~BonjourPublisher();
    BonjourPublisher(const BonjourPublisher&) = delete;
    BonjourPublisher& operator=(const BonjourPublisher&) = delete;
    // The TXT record published with the service: key and value pairs. Set before publish().
    void setTXTRecord(const QMap<QString, QByteArray>& txt);
    void publish();
    // The name as published (after any rename on a collision); empty until published.
    QString publishedName() const;

    struct State;

private:
    std::unique_ptr<State> m_state;
};

} // namespace platform
