#pragma once
// The source that fetches this process's own loopback stream (hybrid mode's playlists, segments and subtitles) for
// the system player's pipelines, in place of the framework's HTTP source.
//
// GStreamer 1.22's HTTP source shares one libsoup session and its thread between the sources of a pipeline, and a
// fetch stopped by a seek while its body is being read can leave the session thread closing a stream whose message is
// gone: the process dies. The HLS demuxer stops the segment fetch under way at every seek, so a hybrid-mode file could
// take the player down at any seek or return from the background. This source is a plain HTTP/1.1 client of the
// loopback server: one blocking connection per fetch on the element's own streaming thread, no session, and a stop
// that wakes a read at once.
//
// It answers only URLs on 127.0.0.1 whose path lies under the stream path given to `setOwnStreamPath`; every other
// URL is refused, and GStreamer hands it to the next source for its protocol (the HTTP source, as before).
#include <string>

namespace platform {

// Registers the source with GStreamer (once; later calls do nothing). Needs gst_init.
void registerLoopbackSource();

// The path every URL of the process's stream starts with ("/NAME"); empty takes no URL at all.
void setOwnStreamPath(const std::string& path);

// Whether the source takes `uri` (the rule above).
bool loopbackSourceTakes(const char* uri);

} // namespace platform
