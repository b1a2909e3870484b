#pragma once
// The audio session's output route on the desktop: the default sink of the session's sound server (PulseAudio, or
// PipeWire's pulse service) and that sink's active port. Changing the default sink or its port (headphones
// plugged in or out, a Bluetooth headset coming or going, the user's choice in the desktop's sound settings) is a
// route change. Without a sound server there is no route and no change; the output then counts as a loudspeaker.
#include <QString>
#include <functional>

namespace platform {

struct AudioRoute {
    QString sink;            // the default sink's name; empty when no server answered
    QString port;            // its active port; empty for a sink without ports
    bool headphones = false; // wired headphones or a headset, or Bluetooth A2DP

    bool operator==(const AudioRoute& o) const { return sink == o.sink && port == o.port; }
};

// Whether an output counts as headphones, from what the server says of the sink and its active port.
bool isHeadphoneOutput(const QString& portName, int portType, const QString& formFactor, const QString& bus,
                       const QString& bluetoothProfile);

class AudioSession {
public:
    static AudioSession& shared();

    // The route as last read from the server (connecting first, briefly, on the first call). Waits for the
    // server's first answer, so not for the window's thread: readRoute is.
    AudioRoute currentRoute();
    // Reads the route as currentRoute does, on a thread of its own named "audio-route", and hands it to fn there;
    // one read after another, in the order they take the route. Returns at once.
    void readRoute(std::function<void(const AudioRoute&)> fn);
    // fn runs on the main thread after each change of the route. Returns an id for removeRouteChangeListener.
    // Registering does not connect to the server: the first read does.
    int addRouteChangeListener(std::function<void()> fn);
    void removeRouteChangeListener(int id);
    // The delay of this process's playback stream on the sound server: what waits there for the sink plus the sink's
    // own latency, in seconds. False without a server or without such a stream. Waits for the server's answer (half a
    // second at most), so not for an audio thread.
    bool ownPlaybackLatency(double* seconds);

    struct Impl;

private:
    AudioSession();
    Impl* d;
};

} // namespace platform
