/*
 * Gives each received SSDP datagram a list of header views and a set of handler objects that may
 * act on it. SSDPNotify, SSDPMSearch and SSDPHTTP each fix one kind number, and the concrete
 * classes under them add the Process step. A handler carries a signature, filled through
 * AddSignatureHeader, and a pointer to the SSDPDB it works on. The parser keeps the headers and
 * kind of the last datagram as members, so both are to be read before the next Parse call.
 */
#pragma once
// Parsing of SSDP datagrams: the start line, the header views and the five message handlers that update the
// announcement cache. Everything here works on views into the received bytes and never reads past their length.
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

namespace upnp {

class SSDPDB;

// One header: name and value are views (not NUL-terminated) into the datagram or into constant strings.
struct SSDP_HTTP_HEADER {
    // Each pointer is meaningful only together with its length; a default header is null with
    // length 0.
    const uint8_t* name = nullptr;
    uint32_t namelen = 0;
    const uint8_t* value = nullptr;
    uint32_t valuelen = 0;
};

// The parts of a USN as pointer and length pairs, null and 0 until set. They are views as well, so
// the bytes given to ParseUSN have to outlive this struct.
struct ssdpuuid {
    const char* uuid = nullptr;
    uint32_t uuidlen = 0;
    const char* urn = nullptr;
    uint32_t urnlen = 0;
    const char* domain = nullptr;
    uint32_t domainlen = 0;
    uint8_t isdevice = 0;
    uint8_t isroot = 0;
    uint8_t isservice = 0;
    const char* type = nullptr;
    uint32_t typelen = 0;
    const char* version = nullptr;
    uint32_t versionlen = 0;
};

using SSDPHeaders = std::vector<SSDP_HTTP_HEADER>;

int GetHeaderValueFromCollection(const SSDPHeaders& headers, const uint8_t* name, int namelen, uint8_t** value,
                                 int* valuelen);
int ParseUSN(const uint8_t* usn, uint32_t len, ssdpuuid* out);
int cachecontroltoi(const uint8_t* value, uint32_t len);
const uint8_t* lefttrim(const uint8_t* bytes, int len);
void trimspaces(const uint8_t** bytes, uint32_t* len);
int caseinstringcmp(const uint8_t* a, int alen, const uint8_t* b, int blen);
int getchar(const uint8_t* bytes, int len, char c);
int getchar(const uint8_t* bytes, int len, char c, int n);

class SSDPMessage {
public:
    // Virtual because the parser deletes its handlers through unique_ptr<SSDPMessage>.
    virtual ~SSDPMessage() = default;
    virtual int GetType() = 0;
    // Copies the vector but not the bytes: the views in the copy point where those in mSignature
    // point.
    SSDPHeaders GetHeaderSignature() const { return mSignature; }
    virtual bool CanProcess(const SSDPHeaders& headers);
    virtual int Process(const sockaddr* sender, const SSDPHeaders& headers) = 0;
    virtual int ReInit() = 0;
    SSDPDB* GetDB() const { return mDB; }
    void SetDB(SSDPDB* db) { mDB = db; }
    int AddSignatureHeader(const char* name, const char* value);

protected:
    SSDPHeaders mSignature;
    SSDPDB* mDB = nullptr;
};

class SSDPNotify : public SSDPMessage {
public:
    int GetType() override { return 1; }
};
class SSDPMSearch : public SSDPMessage {
public:
    int GetType() override { return 2; }
};
class SSDPHTTP : public SSDPMessage {
public:
    int GetType() override { return 3; }
};

class SSDPNotifyAlive : public SSDPNotify {
public:
    SSDPNotifyAlive();
    int Process(const sockaddr* sender, const SSDPHeaders& headers) override;
    int ReInit() override { return 0; }
};
class SSDPNotifyBye : public SSDPNotify {
public:
    SSDPNotifyBye();
    int Process(const sockaddr* sender, const SSDPHeaders& headers) override;
    int ReInit() override { return 0; }
};
class SSDPNotifyUpdate : public SSDPNotify {
public:
    SSDPNotifyUpdate();
    // Returns 0 without looking at the headers, so an update message changes nothing in the cache.
    int Process(const sockaddr*, const SSDPHeaders&) override { return 0; }
    int ReInit() override { return 0; }
};
class SSDPSearchReq : public SSDPMSearch {
public:
    SSDPSearchReq();
    int Process(const sockaddr*, const SSDPHeaders&) override { return 0; }
    int ReInit() override { return 0; }
};
class SSDPSearchResp : public SSDPHTTP {
public:
    SSDPSearchResp();
    int Process(const sockaddr* sender, const SSDPHeaders& headers) override;
    int ReInit() override { return 0; }
};

class SSDPParser {
public:
    explicit SSDPParser(SSDPDB* db);
    ~SSDPParser();
    SSDPParser(const SSDPParser&) = delete;
    SSDPParser& operator=(const SSDPParser&) = delete;
    int ReInit();
    int Parse(const sockaddr* sender, const uint8_t* buf, uint32_t len);
    // The headers of the last parsed datagram (views into its bytes).
    const SSDPHeaders& Headers() const { return mHeaders; }
    int Kind() const { return mKind; }

private:
    // 0 is no handler's kind: the GetType values above are 1, 2 and 3.
    int mKind = 0;
    // The buffer last given to Parse must stay alive for as long as these are read.
    SSDPHeaders mHeaders;
    std::vector<std::unique_ptr<SSDPMessage>> mMessages;
    SSDPDB* mDB;
};

} // namespace upnp
