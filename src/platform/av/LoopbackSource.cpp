#include "platform/av/LoopbackSource.h"

#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr int kTimeoutMs = 15000;        // no answer or no data for this long fails the fetch
constexpr size_t kMaxHeaderBytes = 16384; // a header longer than this is no answer of the loopback server
// The most one buffer of the body holds; a read that brings less gives a smaller buffer.
constexpr size_t kReadBytes = 65536;

std::mutex g_pathLock; // g_ownPath
std::string g_ownPath;

// The parent instance must stay the first member: GObject hands out one pointer for both, and
// LOOPBACK_SRC only casts it.
struct LoopbackSrc {
    GstPushSrc parent;
    gchar* uri;        // under the object lock
    gchar* target;     // the request target (path and query as given)
    guint16 port;
    int fd;            // the connection of the fetch under way; -1 none
    int wake;          // an eventfd: readable while the source is unlocked (flushing)
    // TRUE once a 200 header has been read whole; until then create() makes the request and
    // getSize() knows nothing.
    gboolean requested;
    gint64 length;     // the answer's Content-Length; -1 unknown
    guint64 received;  // bytes of the body passed on
    GByteArray* early; // body bytes that came with the header
};

struct LoopbackSrcClass {
    GstPushSrcClass parent_class;
};

#define LOOPBACK_SRC(obj) (reinterpret_cast<LoopbackSrc*>(obj))

GstStaticPadTemplate srcTemplate = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

// The part of the URL after its host and port.
const char* targetOf(const char* uri) {
    const char* rest = std::strstr(uri, "://");
    if (!rest) return nullptr;
    return std::strchr(rest + 3, '/');
}

// Checks a URL and, where the caller asks for them, gives out its port and a newly allocated
// target that the caller must free. On refusal neither output is written.
bool takes(const char* text, guint16* port, gchar** target) {
    if (!text) return false;
    std::string own;
    {
        // The lock covers only the copy, so the parsing below works on one value even if the path
        // is set anew meanwhile.
        std::lock_guard<std::mutex> guard(g_pathLock);
        own = g_ownPath;
    }
    if (own.empty()) return false;
    GstUri* uri = gst_uri_from_string(text);
    if (!uri) return false;
    const char* scheme = gst_uri_get_scheme(uri);
    const char* host = gst_uri_get_host(uri);
    const guint p = gst_uri_get_port(uri);
    const char* t = targetOf(text);
    // The prefix must end at a slash: with the path "/abc", "/abc/x" passes, while "/abcd/x" and
    // "/abc" do not. Indexing t there stays inside the string, since the comparison before it has
    // matched that many characters. Line breaks and spaces are refused because the target goes
    // unchanged into the request line, where they would end it early.
    const bool ok = scheme && g_ascii_strcasecmp(scheme, "http") == 0 && host && std::strcmp(host, "127.0.0.1") == 0 &&
                    p != GST_URI_NO_PORT && p > 0 && p < 65536 && t && std::strncmp(t, own.c_str(), own.size()) == 0 &&
                    t[own.size()] == '/' && !std::strpbrk(t, "\r\n ");
    gst_uri_unref(uri);
    if (!ok) return false;
    if (port) *port = static_cast<guint16>(p);
    if (target) *target = g_strdup(t);
    return true;
}

// Puts the fetch back to its beginning, so that the next create() sends a new request. It can be
// called with no connection open, but needs the early array to exist.
void closeConnection(LoopbackSrc* src) {
    if (src->fd >= 0) ::close(src->fd);
    src->fd = -1;
    src->requested = FALSE;
    src->length = -1;
    src->received = 0;
    g_byte_array_set_size(src->early, 0);
}

enum class Wait { Ready, Flushing, TimedOut, Failed };

// Waits until the connection can be read (or written), or the source is unlocked.
Wait waitFor(LoopbackSrc* src, short events) {
    // The wake descriptor is only polled here, never read, so it stays readable and later waits
    // end at once too, until drainWake() empties it.
    pollfd fds[2] = {{src->fd, events, 0}, {src->wake, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(fds, 2, kTimeoutMs);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Wait::Failed;
        if (n == 0) return Wait::TimedOut;
        // The wake is looked at first: a flush wins over data that is ready. An error or hang-up
        // on the socket counts as ready, and the send or receive that follows reports it.
        if (fds[1].revents) return Wait::Flushing;
        return Wait::Ready;
    }
}

// Turns the outcome of a wait or a socket call into a flow return. For Failed it reads errno, so a
// caller whose failure set none must set it first.
GstFlowReturn fail(LoopbackSrc* src, Wait why, const char* during) {
    // A flush is no error: no message is posted, and the pipeline goes on once it is over.
    if (why == Wait::Flushing) return GST_FLOW_FLUSHING;
    GST_ELEMENT_ERROR(src, RESOURCE, READ, ("Could not read from the local stream."),
                      ("%s %s: %s", during, src->target,
                       why == Wait::TimedOut ? "no answer in time" : g_strerror(errno)));
    return GST_FLOW_ERROR;
}

// Connects, sends the request and reads the answer's header.
GstFlowReturn request(LoopbackSrc* src) {
    // Non-blocking, so that connecting, sending and receiving never block in the call itself but
    // wait in waitFor(), where unlock() can reach them.
    src->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (src->fd < 0) return fail(src, Wait::Failed, "socket for");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(src->port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(src->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        if (errno != EINPROGRESS) return fail(src, Wait::Failed, "connect for");
        const Wait w = waitFor(src, POLLOUT);
        if (w != Wait::Ready) return fail(src, w, "connect for");
        int error = 0;
        socklen_t n = sizeof error;
        // Writable means only that the attempt is over. Its outcome lies in SO_ERROR, which is
        // copied to errno for fail() to report.
        getsockopt(src->fd, SOL_SOCKET, SO_ERROR, &error, &n);
        if (error) {
            errno = error;
            return fail(src, Wait::Failed, "connect for");
        }
    }
    // "Connection: close" makes the end of the connection the end of the body, which create()
    // relies on when no length is given.
    gchar* text = g_strdup_printf("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%u\r\nUser-Agent: Kestrel\r\n"
                                  "Connection: close\r\n\r\n",
                                  src->target, src->port);
    const size_t size = std::strlen(text);
    size_t sent = 0;
    while (sent < size) {
        // May take only part of the text, hence the loop. Without MSG_NOSIGNAL, a connection
        // closed by the other side would raise SIGPIPE, which by default ends the process.
        const ssize_t n = ::send(src->fd, text + sent, size - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            const Wait w = waitFor(src, POLLOUT);
            if (w == Wait::Ready) continue;
            g_free(text);
            return fail(src, w, "request of");
        }
        g_free(text);
        return fail(src, Wait::Failed, "request of");
    }
    g_free(text);
    // The header, up to its empty line; what comes after it is the body's start.
    std::string header;
    size_t end = std::string::npos;
    while (end == std::string::npos) {
        const Wait w = waitFor(src, POLLIN);
        if (w != Wait::Ready) return fail(src, w, "answer to");
        char buf[4096];
        const ssize_t n = ::recv(src->fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
            // An orderly close sets no errno, so one is given for the message.
            if (n == 0) errno = ECONNRESET;
            return fail(src, Wait::Failed, "answer to");
        }
        header.append(buf, static_cast<size_t>(n));
        // Searched over all that has come so far, since the empty line may be split between two
        // reads.
        end = header.find("\r\n\r\n");
        // Checked only while the end is not found, so body bytes that came with a complete header
        // do not count against the limit.
        if (end == std::string::npos && header.size() > kMaxHeaderBytes) {
            errno = EPROTO;
            return fail(src, Wait::Failed, "answer to");
        }
    }
    // With the empty line found at 176 and 300 bytes read, the body starts at 180 and 120 bytes
    // are kept. They are already off the socket, and create() must pass them on before it reads
    // more.
    if (header.size() > end + 4)
        g_byte_array_append(src->early, reinterpret_cast<const guint8*>(header.data() + end + 4),
                            static_cast<guint>(header.size() - end - 4));
    header.resize(end);
    int status = 0;
    // The minor version is skipped and not counted, so one converted value means a status was
    // found: "HTTP/1.1 200 OK" gives 200. Anything else gives 0 and is refused below.
    if (std::sscanf(header.c_str(), "HTTP/1.%*d %d", &status) != 1) status = 0;
    gchar** lines = g_strsplit(header.c_str(), "\r\n", -1);
    for (gchar** l = lines; *l; ++l) {
        // The 15 characters compared include the colon; the number parser skips the blank after
        // it.
        if (g_ascii_strncasecmp(*l, "Content-Length:", 15) == 0) src->length = g_ascii_strtoll(*l + 15, nullptr, 10);
        // The body is passed on as raw bytes and no transfer coding is undone, so -1 makes such an
        // answer fail the check for 200.
        if (g_ascii_strncasecmp(*l, "Transfer-Encoding:", 18) == 0) status = -1; // never sent by the server
    }
    g_strfreev(lines);
    if (status == 404) {
        GST_ELEMENT_ERROR(src, RESOURCE, NOT_FOUND, ("Not found in the local stream."), ("%s", src->target));
        return GST_FLOW_ERROR;
    }
    if (status != 200) {
        GST_ELEMENT_ERROR(src, RESOURCE, READ, ("Could not read from the local stream."),
                          ("%s: answer %d", src->target, status));
        return GST_FLOW_ERROR;
    }
    // Set last, so a request that ended early in any way is made again from the start.
    src->requested = TRUE;
    return GST_FLOW_OK;
}

// Gives the next buffer of the body, making the request first if none has been answered. A flush
// while the body is read leaves the connection and the count as they are, so the next call reads
// on from there; a flush during the request drops the connection.
GstFlowReturn create(GstPushSrc* push, GstBuffer** out) {
    LoopbackSrc* src = LOOPBACK_SRC(push);
    if (!src->requested) {
        const GstFlowReturn r = request(src);
        if (r != GST_FLOW_OK) {
            closeConnection(src);
            return r;
        }
    }
    // With a known length the end is told by counting, without waiting for the server to close. A
    // length of 0 ends the stream before any buffer.
    if (src->length >= 0 && src->received >= static_cast<guint64>(src->length)) return GST_FLOW_EOS;
    GstBuffer* buffer = nullptr;
    if (src->early->len > 0) {
        // The bytes are copied into the buffer, so the array can be emptied at once and does not
        // change data already handed on.
        buffer = gst_buffer_new_memdup(src->early->data, src->early->len);
        g_byte_array_set_size(src->early, 0);
    } else {
        buffer = gst_buffer_new_allocate(nullptr, kReadBytes, nullptr);
        GstMapInfo map;
        gst_buffer_map(buffer, &map, GST_MAP_WRITE);
        ssize_t n = -1;
        Wait w = Wait::Ready;
        for (;;) {
            w = waitFor(src, POLLIN);
            if (w != Wait::Ready) break;
            n = ::recv(src->fd, map.data, map.size, 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            break;
        }
        gst_buffer_unmap(buffer, &map);
        if (w != Wait::Ready || n < 0) {
            gst_buffer_unref(buffer);
            return fail(src, w == Wait::Ready ? Wait::Failed : w, "body of");
        }
        if (n == 0) {
            gst_buffer_unref(buffer);
            // The server ends every answer by closing; one cut short of its length is no whole answer.
            if (src->length < 0) return GST_FLOW_EOS;
            errno = ECONNRESET;
            return fail(src, Wait::Failed, "body of");
        }
        // Cuts the buffer to what was read: 1,000 bytes received leave a buffer of 1,000, not
        // 65,536.
        gst_buffer_set_size(buffer, n);
    }
    // Offsets count body bytes: after a first buffer of 120 bytes (0 to 120), one of 1,000 runs
    // from 120 to 1,120.
    GST_BUFFER_OFFSET(buffer) = src->received;
    src->received += gst_buffer_get_size(buffer);
    GST_BUFFER_OFFSET_END(buffer) = src->received;
    *out = buffer;
    return GST_FLOW_OK;
}

// One read takes the whole count and sets it to zero, however many unlocks were added; the next
// read fails, as the descriptor is non-blocking, and ends the loop.
void drainWake(LoopbackSrc* src) {
    uint64_t value;
    while (::read(src->wake, &value, sizeof value) > 0) {
    }
}

gboolean start(GstBaseSrc* base) {
    LoopbackSrc* src = LOOPBACK_SRC(base);
    closeConnection(src);
    drainWake(src); // a wake left from before a stop is no flush of this fetch
    // Without an accepted URI there is nothing to request, and the element does not start.
    return src->target != nullptr;
}

gboolean stop(GstBaseSrc* base) {
    closeConnection(LOOPBACK_SRC(base));
    return TRUE;
}

// Ends a wait under way on the streaming thread, and each later one until unlockStop(). The count
// is kept, so an unlock that comes just before a wait begins is not lost.
gboolean unlock(GstBaseSrc* base) {
    const uint64_t one = 1;
    // Fails only when the count is at its top, which wakes as well.
    [[maybe_unused]] const ssize_t n = ::write(LOOPBACK_SRC(base)->wake, &one, sizeof one);
    return TRUE;
}

gboolean unlockStop(GstBaseSrc* base) {
    drainWake(LOOPBACK_SRC(base));
    return TRUE;
}

// The request asks for no byte range, so a fetch always begins at the body's first byte.
gboolean isSeekable(GstBaseSrc*) {
    return FALSE;
}

gboolean getSize(GstBaseSrc* base, guint64* size) {
    LoopbackSrc* src = LOOPBACK_SRC(base);
    // No size is given before the header has come or when it named none.
    if (!src->requested || src->length < 0) return FALSE;
    *size = static_cast<guint64>(src->length);
    return TRUE;
}

gboolean query(GstBaseSrc* base, GstQuery* q) {
    if (GST_QUERY_TYPE(q) == GST_QUERY_URI) {
        GST_OBJECT_LOCK(base);
        gst_query_set_uri(q, LOOPBACK_SRC(base)->uri);
        GST_OBJECT_UNLOCK(base);
        return TRUE;
    }
    // The URI query is answered above; the others go on to the handler inherited from the parent
    // class.
    return GST_BASE_SRC_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(base)))->query(base, q);
}

void finalize(GObject* object) {
    LoopbackSrc* src = LOOPBACK_SRC(object);
    // Must come before the array is released, because it empties that array.
    closeConnection(src);
    if (src->wake >= 0) ::close(src->wake);
    g_byte_array_unref(src->early);
    g_free(src->uri);
    g_free(src->target);
    // Called last, since the parent's finalizer ends the life of the object whose fields are used
    // above.
    G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}

void instanceInit(GTypeInstance* instance, gpointer) {
    LoopbackSrc* src = LOOPBACK_SRC(instance);
    src->uri = nullptr;
    src->target = nullptr;
    src->port = 0;
    // The zeroed memory of a new instance would not do here: 0 is a valid descriptor, and
    // closeConnection() would close it.
    src->fd = -1;
    src->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    src->requested = FALSE;
    src->length = -1;
    src->received = 0;
    src->early = g_byte_array_new();
}

void classInit(gpointer klass, gpointer) {
    G_OBJECT_CLASS(klass)->finalize = finalize;
    auto* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_add_static_pad_template(element, &srcTemplate);
    gst_element_class_set_static_metadata(element, "Loopback stream source", "Source/Network",
                                          "Fetches the player's own loopback stream", "Kestrel");
    auto* base = GST_BASE_SRC_CLASS(klass);
    base->start = start;
    base->stop = stop;
    base->unlock = unlock;
    base->unlock_stop = unlockStop;
    base->is_seekable = isSeekable;
    base->get_size = getSize;
    base->query = query;
    GST_PUSH_SRC_CLASS(klass)->create = create;
}

GstURIType uriType(GType) {
    return GST_URI_SRC;
}

const gchar* const* uriProtocols(GType) {
    // Static because the caller gets the pointer, not a copy; the null ends the list.
    static const gchar* protocols[] = {"http", nullptr};
    return protocols;
}

gchar* getUri(GstURIHandler* handler) {
    GST_OBJECT_LOCK(handler);
    // A copy made under the lock, as setUri() may free the original; the caller frees the copy.
    gchar* uri = g_strdup(LOOPBACK_SRC(handler)->uri);
    GST_OBJECT_UNLOCK(handler);
    return uri;
}

gboolean setUri(GstURIHandler* handler, const gchar* uri, GError** error) {
    LoopbackSrc* src = LOOPBACK_SRC(handler);
    // The streaming thread reads target and port without a lock, so they may change only while the
    // element is not running.
    if (GST_STATE(src) > GST_STATE_READY) {
        g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_STATE, "the source is running");
        return FALSE;
    }
    guint16 port = 0;
    gchar* target = nullptr;
    // Checked before the old values are freed: a refused URL leaves the previous one in place.
    if (!takes(uri, &port, &target)) {
        g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_URI, "not a URL of the loopback stream");
        return FALSE;
    }
    GST_OBJECT_LOCK(src);
    g_free(src->uri);
    g_free(src->target);
    src->uri = g_strdup(uri);
    // Takes over the string takes() allocated; finalize() or the next setUri() frees it.
    src->target = target;
    src->port = port;
    GST_OBJECT_UNLOCK(src);
    return TRUE;
}

void uriHandlerInit(gpointer iface, gpointer) {
    auto* h = static_cast<GstURIHandlerInterface*>(iface);
    h->get_type = uriType;
    h->get_protocols = uriProtocols;
    h->get_uri = getUri;
    h->set_uri = setUri;
}

GType loopbackSrcType() {
    static GType type = 0;
    static std::once_flag once;
    // A type name can be registered only once in a process. The interface is added in the same
    // step, so no caller gets the type without it.
    std::call_once(once, [] {
        const GTypeInfo info = {sizeof(LoopbackSrcClass), nullptr, nullptr, classInit, nullptr, nullptr,
                                sizeof(LoopbackSrc),      0,       instanceInit, nullptr};
        type = g_type_register_static(GST_TYPE_PUSH_SRC, "KestrelLoopbackSrc", &info, GTypeFlags(0));
        const GInterfaceInfo handler = {uriHandlerInit, nullptr, nullptr};
        g_type_add_interface_static(type, GST_TYPE_URI_HANDLER, &handler);
    });
    return type;
}

} // namespace

void registerLoopbackSource() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Above the HTTP sources, so that it is asked first; it refuses every URL not of the stream.
        gst_element_register(nullptr, "kestrelloopbacksrc", GST_RANK_PRIMARY + 100, loopbackSrcType());
    });
}

void setOwnStreamPath(const std::string& path) {
    // Affects checks made from now on; a source that already accepted a URL keeps its target.
    std::lock_guard<std::mutex> guard(g_pathLock);
    g_ownPath = path;
}

bool loopbackSourceTakes(const char* uri) {
    return takes(uri, nullptr, nullptr);
}

} // namespace platform
