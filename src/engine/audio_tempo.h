#pragma once
// Tempo wrapper: one process-wide SoundTouch processor for 16-bit interleaved PCM at speeds other than 1; at 1 the
// frames pass unchanged.
// A tempo change flushes and clears the processor, so the audio buffered in it is discarded.
// All calls are serialised by one lock, as the audio callback and the control thread both reach the processor.
#include <cmath>

void InitAudioTempo(int rate, int channels);
// Sets the tempo (0.5 to 2.0 in use) when it differs from the last one set.
void SetTempo(float tempo);
// Puts bytes / 2 / channels frames; `time` is the media time of the first of them in seconds (NAN: unknown).
void AudioPutProcessing(const void* data, int bytes, double time = NAN);
// The media time of the next frame AudioGetProceed hands out, from the times its input carried; NAN when unknown.
double AudioNextOutputTime();
// Takes bytes / 2 / channels frames when the processor holds more than that; returns the bytes written, else 0.
int AudioGetProceed(void* data, int bytes);
// Ready frames × 2. Not a byte count for stereo: the feed loop keeps about one buffer extra in the processor.
int AQFilledBufferSize();
// The end of the stream: pushes the frames still inside the processor out (once per end). Until they are taken,
// AQFilledBufferSize reports a full buffer and AudioGetProceed hands out what is left, padded with silence.
void AudioFlushTail();
void AudioClearBuffer();
void ReleaseAudioTempo();
