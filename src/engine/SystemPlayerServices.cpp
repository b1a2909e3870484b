/*
 * Fills the playback object's service table with lambdas that capture nothing and forward to the
 * HLS server's functions, the system player and its view. Installing only stores them: no server
 * starts and no view is made until an entry is called.
 */
#include "engine/SystemPlayerServices.h"

#include "engine/KSMainPlayer.h"
#include "engine/KSPlayerServices.h"
#include "engine/KSView1.h"
#include "engine/hls_server.h"
#include "platform/av/SystemPlayer.h"

void installSystemPlayerServices() {
    // Bound by reference, so the assignments below change the shared table itself; a copy would be
    // lost on return.
    KSPlayerServices& s = ksPlayerServices();
    s.createSystemPlayer = [](KSMainPlayer* player) -> KSSystemPlayerView* { return new KSView1(player, player); };
    // The playback object takes 0 as success.
    s.initsocket = [](const char* name, void* handle, ks_decoder_ctx* ctx) {
        // The server function's result is true on success, so it is turned round: true gives 0,
        // false gives -1.
        return ::initsocket(name, handle, ctx) ? 0 : -1;
    };
    s.releasesocket = [] { ::releasesocket(); };
    s.hlsURL = [](const char* name) { return QString::fromStdString(hls_url(name)); };
    s.set_seek = [](float from, float to) { ::set_seek(nullptr, from, to); };
    s.hlsSegmentStart = [](double seconds) { return ::hls_segment_start(seconds); };
    s.set_current_playback_time = [](float t) { ::set_current_playback_time(t); };
    s.PauseSegThread = [] { ::PauseSegThread(); };
    s.ResumeSegThread = [] { ::ResumeSegThread(); };
    s.SetSubtitleParser = [](KSSubtitleParser* p) { ::SetSubtitleParser(p); };
    // Picture in picture is not available on this platform.
    s.isPictureInPictureSupported = [] { return false; };
    s.hasHardwareDecoder = [](const char* codec) { return platform::SystemPlayer::hasHardwareDecoder(codec); };
    s.prepareSystemPlayer = [] { platform::SystemPlayer::loadRegistry(); };
}
