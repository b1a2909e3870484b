#pragma once
// Hands the playback core what it takes from the rest of the application: the device profile's values, the decoder
// thread count, the per-file record store and the subtitle parser of the player.

// Call once at start-up, before the root view loads (it sets the root controller's decoder-thread hook and gives the
// playback object the player's subtitle parser).
void installEngineServices();

// The player's ASS dialogue parser in the form the playback core calls it (start and end in seconds, plain text of
// at most textSize - 1 bytes).
void playerAssParser(const char* dialogue, float* start, float* end, char* text, int textSize);
