/*
 * Turns the byte chunks of SocketServer into whole HTTP requests and passes them up two observer
 * layers. DataReceived feeds the connection's HTTPSession; once that is complete, the observers
 * see the request, the status answer is parked in mPending, and DataToSend hands it to the socket
 * thread. BasicHTTPObserver_wrapper links the inner server to the observers of
 * BasicHTTPServer_ObjC. The observer lists and per-connection maps have no lock, so observers may
 * change only while the socket thread is not running.
 */
#include "ResourceExplorer/UPNP/eventserver/BasicHTTPServer.h"

#include "ResourceExplorer/UPNP/UPnPLog.h"
#include "ResourceExplorer/UPNP/UPnPUtil.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <climits>

namespace upnp {

HTTPSession::HTTPSession(std::string senderIP, uint16_t senderPort)
    : mSenderIP(std::move(senderIP)), mSenderPort(senderPort) {}

namespace {
std::string trimBlanks(const std::string& s) {
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}
} // namespace

// Takes the text before the blank line and splits the start line at its first two spaces: "NOTIFY
// /evt HTTP/1.1" gives method, path and version. Returns false for a start line with fewer than
// two spaces or a Content-Length that is not plain digits. Of several headers spelled alike, the
// last one stays.
bool HTTPSession::ParseHeader(size_t headerEnd) {
    std::string head = mBuffer.substr(0, headerEnd);
    size_t lineEnd = head.find("\r\n");
    std::string start = head.substr(0, lineEnd);
    size_t s1 = start.find(' ');
    size_t s2 = s1 == std::string::npos ? std::string::npos : start.find(' ', s1 + 1);
    if (s1 == std::string::npos || s2 == std::string::npos) return false;
    mMethod = start.substr(0, s1);
    mPath = start.substr(s1 + 1, s2 - s1 - 1);
    mVersion = start.substr(s2 + 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        // The last header line has no line break of its own, because the caller cut the text off
        // before it.
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        pos = e + 2;
        size_t colon = line.find(':');
        // Lines without a colon or without a name are skipped; they do not fail the request.
        if (colon == std::string::npos || colon == 0) continue;
        std::string name = trimBlanks(line.substr(0, colon)), value = trimBlanks(line.substr(colon + 1));
        if (equalsIgnoreCase(name, "CONTENT-LENGTH")) {
            // The digits-only test also refuses signs, so "-1" or "+5" is malformed and the parsed
            // length cannot be negative.
            if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return false;
            int64_t v = int64Value(value);
            if (v > static_cast<int64_t>(kMaxRequestBytes)) v = LONG_MAX; // refused below as too large
            mContentLength = static_cast<long>(v);
        }
        mHeaders[name] = value;
    }
    return true;
}

// Appends the chunk and judges the whole buffer again, so a header end split over two chunks is
// still found. With Content-Length 10 and 4 body bytes received it returns 6. A request without
// Content-Length counts as having an empty body.
int HTTPSession::AddData(const char* bytes, int count) {
    if (count > 0) mBuffer.append(bytes, static_cast<size_t>(count));
    if (mBuffer.size() > kMaxRequestBytes) return -9;
    if (!mHaveHeader) {
        size_t end = mBuffer.find("\r\n\r\n");
        // The header limit applies only while the blank line is missing; the total limit above
        // covers header and body together.
        if (end == std::string::npos) return mBuffer.size() > kMaxHeaderBytes ? -9 : 1;
        if (!ParseHeader(end)) return -4;
        mHaveHeader = true;
        mHeaderLength = end + 4;
    }
    // Refuses on the announced length, before the body has been received.
    if (mContentLength > static_cast<long>(kMaxRequestBytes)) return -9;
    size_t want = mContentLength > 0 ? static_cast<size_t>(mContentLength) : 0;
    size_t have = mBuffer.size() - mHeaderLength;
    if (have < want) return static_cast<int>(want - have);
    mBody = mBuffer.substr(mHeaderLength, want);
    return 0;
}

// Meaningful only after AddData has returned 0, since it relies on the header length and body set
// there.
std::string HTTPSession::TakeRest() {
    size_t used = mHeaderLength + mBody.size();
    return used < mBuffer.size() ? mBuffer.substr(used) : std::string();
}

BasicHTTPServer::BasicHTTPServer(uint16_t port) : mServer(std::make_unique<SocketServer>(port)) {
    mServer->AddObserver(this);
}

// Stop joins the socket thread first. The session and answer maps are destroyed before mServer, so
// a thread still running then would call into dead maps.
BasicHTTPServer::~BasicHTTPServer() {
    mServer->Stop();
    mServer->RemoveObserver(this);
}

int BasicHTTPServer::AddObserver(BasicHTTPObserver* observer) {
    // Removing first keeps an observer from being listed twice; adding it again moves it to the
    // end, which matters because the front one supplies the status.
    RemoveObserver(observer);
    mObservers.push_back(observer);
    return 0;
}

int BasicHTTPServer::RemoveObserver(BasicHTTPObserver* observer) {
    auto it = std::find(mObservers.begin(), mObservers.end(), observer);
    if (it != mObservers.end()) mObservers.erase(it);
    return 0;
}

namespace {
const char* reason(int code) {
    switch (code) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Request Entity Too Large";
    default:
        return "Error";
    }
}
std::string statusLine(int code, bool close) {
    // An empty body says so, so a device reading the answer does not wait for the connection to close.
    return "HTTP/1.1 " + std::to_string(code) + " " + reason(code) + "\r\nContent-Length: 0\r\n" +
           (close ? "Connection: close\r\n" : "") + "\r\n";
}
} // namespace

// Returns 0 whenever something was put into mPending, including a refusal or an empty answer, and
// otherwise the session's count of missing bytes. Runs on the socket thread.
int BasicHTTPServer::DataReceived(int connection, const sockaddr_in* peer, int count, const char* buf) {
    auto& session = mSessions[connection];
    if (!session) {
        char ip[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &peer->sin_addr, ip, sizeof ip);
        session = std::make_unique<HTTPSession>(ip, ntohs(peer->sin_port));
    }
    int rc = session->AddData(buf, count);
    if (rc == -9 || rc == -4) {
        log("Refused a request from %s: %s", session->GetSenderIP().c_str(),
            rc == -9 ? "larger than the limit" : "malformed header");
        // The refusal takes the same path as a normal answer: returning 0 makes the socket thread
        // call DataToSend, which also delivers the close flag.
        mPending[connection] = statusLine(rc == -9 ? 413 : 400, true);
        mCloseAfter[connection] = true;
        mSessions.erase(connection);
        return 0;
    }
    if (rc != 0) return rc;
    // The session leaves the map before the observers run, so leftover bytes can open a new
    // session under the same connection number.
    std::unique_ptr<HTTPSession> done = std::move(session);
    mSessions.erase(connection);
    std::string rest = done->TakeRest();
    for (auto* o : mObservers)
        if (o->CanHandleMethod(done->GetMethod()))
            o->HandleRequest(done->GetSenderIP(), done->GetSenderPort(), done->GetMethod(), done->GetPath(),
                             done->GetVersion(), done->GetHeaders(), done->GetBody(), done->GetBodyLen());
    std::string answer;
    if (!mObservers.empty()) {
        int code = -1;
        std::map<std::string, std::string> headers;
        std::string body;
        // Without a positive status the answer stays empty, and SocketServer then sends nothing.
        if (mObservers.front()->FillResponse(&code, &headers, &body) && code > 0) answer = statusLine(code, false);
    }
    mPending[connection] = answer;
    if (!rest.empty()) {
        // A next request on the same connection starts a new session with the bytes already received.
        sockaddr_in p = *peer;
        // The nested call overwrites mPending, so the first answer is saved and put in front to
        // keep answers in request order. If the next request is still incomplete, the nested call
        // leaves its partial session in mSessions and only the first answer goes out.
        std::string first = mPending[connection];
        int r = DataReceived(connection, &p, static_cast<int>(rest.size()), rest.data());
        if (r == 0)
            mPending[connection] = first + mPending[connection];
        else
            mPending[connection] = first;
    }
    return 0;
}

// Hands out each answer once: the entry is moved out and erased. The close flag is written only
// when one was stored, so the caller must initialise it to false.
int BasicHTTPServer::DataToSend(int connection, std::string* out, bool* close) {
    auto it = mPending.find(connection);
    if (it == mPending.end()) return -1;
    *out = std::move(it->second);
    mPending.erase(it);
    auto c = mCloseAfter.find(connection);
    if (c != mCloseAfter.end()) {
        *close = c->second;
        mCloseAfter.erase(c);
    }
    return static_cast<int>(out->size());
}

// Drops a half-received request as well, so nothing is left behind for a connection that ended
// early.
void BasicHTTPServer::ConnectionClosed(int connection) {
    mSessions.erase(connection);
    mPending.erase(connection);
    mCloseAfter.erase(connection);
}

BasicHTTPObserver_wrapper::BasicHTTPObserver_wrapper(BasicHTTPServer_ObjC* owner, uint16_t port)
    : mOwner(owner), mServer(std::make_unique<BasicHTTPServer>(port)) {
    mServer->AddObserver(this);
}

// The thread must be joined before the observer is removed, because DataReceived walks that list
// on the socket thread.
BasicHTTPObserver_wrapper::~BasicHTTPObserver_wrapper() {
    mServer->Stop();
    mServer->RemoveObserver(this);
}

// With no observers registered this is false, and DataReceived then skips HandleRequest.
bool BasicHTTPObserver_wrapper::CanHandleMethod(const std::string& method) {
    bool answer = false;
    for (auto* o : mOwner->getObservers())
        answer = o->canProcessMethod(mOwner, method);
    return answer;
}

bool BasicHTTPObserver_wrapper::HandleRequest(const std::string&, uint16_t, const std::string& method,
                                              const std::string& path, const std::string& version,
                                              const std::map<std::string, std::string>& headers, const char* body,
                                              int bodyLen) {
    // Names that differ only in case fall together here; the one that sorts last in the incoming
    // map keeps its value.
    std::map<std::string, std::string> upper;
    for (const auto& h : headers) {
        std::string name = h.first;
        for (auto& c : name)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        upper[name] = h.second;
    }
    std::string data = bodyLen > 0 ? std::string(body, static_cast<size_t>(bodyLen)) : std::string();
    bool answer = false;
    for (auto* o : mOwner->getObservers())
        answer = o->request(mOwner, method, path, version, upper, data);
    return answer;
}

// The status is preset to -1, so an observer that sets no status causes no answer to be sent.
bool BasicHTTPObserver_wrapper::FillResponse(int* returncode, std::map<std::string, std::string>* headers,
                                             std::string* body) {
    headers->clear();
    if (mOwner->getObservers().empty()) return false;
    *returncode = -1;
    return mOwner->getObservers().front()->response(mOwner, returncode, headers, body);
}

BasicHTTPServer_ObjC::BasicHTTPServer_ObjC(uint16_t port)
    : httpServerWrapper(std::make_unique<BasicHTTPObserver_wrapper>(this, port)) {}

// Stopping first ends the callbacks that read mObservers through the wrapper.
BasicHTTPServer_ObjC::~BasicHTTPServer_ObjC() {
    stop();
    httpServerWrapper.reset();
}

// Passes on the result codes of SocketServer::Start, 0 meaning that it is listening.
int BasicHTTPServer_ObjC::start() {
    return httpServerWrapper->server()->Start();
}
int BasicHTTPServer_ObjC::stop() {
    return httpServerWrapper->server()->Stop();
}

void BasicHTTPServer_ObjC::addObserver(BasicHTTPServer_ObjC_Observer* observer) {
    mObservers.push_back(observer);
}

// Removes every occurrence, since addObserver does not check for duplicates.
void BasicHTTPServer_ObjC::removeObserver(BasicHTTPServer_ObjC_Observer* observer) {
    mObservers.erase(std::remove(mObservers.begin(), mObservers.end(), observer), mObservers.end());
}

std::string BasicHTTPServer_ObjC::getIPAddress() {
    return httpServerWrapper->server()->GetSocketServer()->getServerIPAddress();
}
// Ask after start: the server may have moved on to a higher port than the one requested.
uint16_t BasicHTTPServer_ObjC::getPort() {
    return httpServerWrapper->server()->GetSocketServer()->getServerPort();
}
bool BasicHTTPServer_ObjC::isRunning() {
    return httpServerWrapper->server()->GetSocketServer()->isRunning();
}

} // namespace upnp
