#pragma once
// HTTP on top of SocketServer: requests are assembled per connection (a request may arrive in any number of pieces),
// handed to observers when complete, and answered with the first observer's status and an empty body.
#include "ResourceExplorer/UPNP/eventserver/SocketServer.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace upnp {

class HTTPSession {
public:
    static constexpr size_t kMaxRequestBytes = 1u << 20;
    static constexpr size_t kMaxHeaderBytes = 16u << 10;

    HTTPSession(std::string senderIP, uint16_t senderPort);
    // 0 complete; > 0 body bytes still missing (or 1 while the header is incomplete); -9 too large; -4 malformed.
    int AddData(const char* bytes, int count);
    const std::string& GetMethod() const { return mMethod; }
    const std::string& GetPath() const { return mPath; }
    const std::string& GetVersion() const { return mVersion; }
    const std::string& GetSenderIP() const { return mSenderIP; }
    uint16_t GetSenderPort() const { return mSenderPort; }
    const std::map<std::string, std::string>& GetHeaders() const { return mHeaders; }
    const char* GetBody() const { return mBody.data(); }
    int GetBodyLen() const { return static_cast<int>(mBody.size()); }
    // Bytes after the complete request (the start of a next one on the same connection).
    std::string TakeRest();

private:
    bool ParseHeader(size_t headerEnd);

    std::string mSenderIP;
    uint16_t mSenderPort;
    std::string mMethod, mPath, mVersion;
    std::map<std::string, std::string> mHeaders;
    std::string mBuffer, mBody;
    long mContentLength = -1;
    size_t mHeaderLength = 0;
    bool mHaveHeader = false;
};

class BasicHTTPObserver {
public:
    virtual ~BasicHTTPObserver() = default;
    virtual bool CanHandleMethod(const std::string& method) = 0;
    virtual bool HandleRequest(const std::string& senderIP, uint16_t senderPort, const std::string& method,
                               const std::string& path, const std::string& version,
                               const std::map<std::string, std::string>& headers, const char* body, int bodyLen) = 0;
    // The answer's status code; headers and body are not sent.
    virtual bool FillResponse(int* returncode, std::map<std::string, std::string>* headers, std::string* body) = 0;
};

class BasicHTTPServer : public SocketServerObserver {
public:
    explicit BasicHTTPServer(uint16_t port);
    ~BasicHTTPServer() override;
    int Start() { return mServer->Start(); }
    int Stop() { return mServer->Stop(); }
    SocketServer* GetSocketServer() { return mServer.get(); }
    int AddObserver(BasicHTTPObserver* observer);
    int RemoveObserver(BasicHTTPObserver* observer);

    int DataReceived(int connection, const sockaddr_in* peer, int count, const char* buf) override;
    int DataToSend(int connection, std::string* out, bool* close) override;
    void ConnectionClosed(int connection) override;

private:
    std::vector<BasicHTTPObserver*> mObservers;
    std::unique_ptr<SocketServer> mServer;
    std::map<int, std::unique_ptr<HTTPSession>> mSessions; // one per connection, gone with it
    std::map<int, std::string> mPending;                   // answers waiting for DataToSend
    std::map<int, bool> mCloseAfter;
};

class BasicHTTPServer_ObjC;

class BasicHTTPServer_ObjC_Observer {
public:
    virtual ~BasicHTTPServer_ObjC_Observer() = default;
    virtual bool canProcessMethod(BasicHTTPServer_ObjC* sender, const std::string& method) = 0;
    // Header names arrive in upper case.
    virtual bool request(BasicHTTPServer_ObjC* sender, const std::string& method, const std::string& path,
                         const std::string& version, const std::map<std::string, std::string>& headers,
                         const std::string& body) = 0;
    virtual bool response(BasicHTTPServer_ObjC* sender, int* returncode, std::map<std::string, std::string>* headers,
                          std::string* body) = 0;
};

class BasicHTTPObserver_wrapper : public BasicHTTPObserver {
public:
    BasicHTTPObserver_wrapper(BasicHTTPServer_ObjC* owner, uint16_t port);
    ~BasicHTTPObserver_wrapper() override;
    bool CanHandleMethod(const std::string& method) override;
    bool HandleRequest(const std::string& senderIP, uint16_t senderPort, const std::string& method,
                       const std::string& path, const std::string& version,
                       const std::map<std::string, std::string>& headers, const char* body, int bodyLen) override;
    bool FillResponse(int* returncode, std::map<std::string, std::string>* headers, std::string* body) override;
    BasicHTTPServer* server() { return mServer.get(); }

private:
    BasicHTTPServer_ObjC* mOwner;
    std::unique_ptr<BasicHTTPServer> mServer;
};

class BasicHTTPServer_ObjC {
public:
    static constexpr uint16_t kDefaultPort = 52809;
    explicit BasicHTTPServer_ObjC(uint16_t port = kDefaultPort);
    ~BasicHTTPServer_ObjC();
    int start();
    int stop();
    // Observers are registered before start and removed after stop.
    void addObserver(BasicHTTPServer_ObjC_Observer* observer);
    void removeObserver(BasicHTTPServer_ObjC_Observer* observer);
    const std::vector<BasicHTTPServer_ObjC_Observer*>& getObservers() const { return mObservers; }
    std::string getIPAddress();
    uint16_t getPort();
    bool isRunning();

private:
    std::vector<BasicHTTPServer_ObjC_Observer*> mObservers;
    std::unique_ptr<BasicHTTPObserver_wrapper> httpServerWrapper;
};

} // namespace upnp
