// Prints what the device and network utilities see of this machine's interfaces, one "key=value" a line, so tests can
// run it inside a network namespace they set up.
#include "shell/NetworkUtil.h"
#include "shell/UIDeviceHardware.h"

#include <cstdio>

int main(int argc, char** argv) {
    std::printf("hasCellular=%d\n", UIDeviceHardware::hasCellular() ? 1 : 0);
    std::printf("isCellNetwork=%d\n", isCellNetwork());
    std::printf("connectedToNetwork=%d\n", NetworkUtil::connectedToNetwork() ? 1 : 0);
    std::printf("localWifiIPAddress=%s\n", NetworkUtil::localWifiIPAddress().toUtf8().constData());
    std::printf("localWifiAddressIPV4=%u\n", static_cast<unsigned>(NetworkUtil::localWifiAddressIPV4()));
    for (int i = 1; i < argc; ++i)
        std::printf("hostAvailable(%s)=%d\n", argv[i], NetworkUtil::hostAvailable(QString::fromUtf8(argv[i])) ? 1 : 0);
    return 0;
}
