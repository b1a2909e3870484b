#pragma once
// Installs the system-player view and the loopback HLS server into the playback object's services, so that the
// QuickTime and hybrid modes play through them (without these the playback object falls back to software mode).
void installSystemPlayerServices();
