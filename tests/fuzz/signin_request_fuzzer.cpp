// The cloud sign-in's loopback listener: whatever a local program sends to the redirect port is read as the
// browser's redirect (or refused). The first byte picks whether the state the sign-in sent is known to the input.
#include "netfile/cloud/CloudSignIn.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const QByteArray received(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    const QString state = (data[0] & 1) ? QStringLiteral("s7") : QStringLiteral("Zq0_x-9");
    const CloudSignIn::Redirect r = CloudSignIn::readRedirect(received, state);
    // A code is taken only from a complete GET to "/" that carries this sign-in's state.
    if (r.kind == CloudSignIn::Redirect::Code &&
        (received.size() > CloudSignIn::kMaxRequest || !received.startsWith("GET ") || !received.contains("\r\n\r\n")))
        __builtin_trap();
    if (r.kind != CloudSignIn::Redirect::Code && !r.code.empty()) __builtin_trap();
    return 0;
}
