#pragma once
// Console lines of the UPnP control point. Tests may catch them through a sink.
#include <functional>
#include <string>

namespace upnp {

// printf-style line to the console (stderr), and to the sink when one is set.
void log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The "stat error" lines of failed system calls: `expected` false gives the "not excepted" form.
void logStatError(int ret, bool expected, int err, int line, const char* file, const char* function);
// Replaces the sink (empty: none). Thread-safe.
void setLogSink(std::function<void(const std::string&)> sink);

} // namespace upnp

#define UPNP_STAT_ERROR(ret, expected, function)                                                                       \
    ::upnp::logStatError((ret), (expected), errno, __LINE__, __FILE__, (function))
