/*
 * Formats a line once, writes it to stderr and then passes the same text to the sink, if one is
 * set.
 */
#include "ResourceExplorer/UPNP/UPnPLog.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace upnp {

namespace {
std::mutex sinkMutex;
// Built on first use, so logging during static initialisation finds a valid sink.
std::function<void(const std::string&)>& sinkRef() {
    static std::function<void(const std::string&)> sink;
    return sink;
}
} // namespace

void log(const char* format, ...) {
    // Longer text is cut to 2047 characters.
    char buf[2048];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    std::string line(buf);
    if (line.empty() || line.back() != '\n') line += '\n';
    std::fputs(line.c_str(), stderr);
    // Held while the sink runs, so a sink must not call log or setLogSink itself.
    std::lock_guard<std::mutex> lock(sinkMutex);
    if (sinkRef()) sinkRef()(line);
}

void logStatError(int ret, bool expected, int err, int line, const char* file, const char* function) {
    if (expected)
        log("stat error, ret=%d, excepted=%d, errno=%d, line=%d, %s:%s\n", ret, 0, err, line, file, function);
    else
        log("stat error, ret=%d, not excepted=%d, errno=%d, line=%d, %s:%s\n", ret, -1, err, line, file, function);
}

void setLogSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> lock(sinkMutex);
    sinkRef() = std::move(sink);
}

} // namespace upnp
