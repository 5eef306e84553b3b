#pragma once
// Frame sampling for the picture read: walks the open reference video at a fixed analysis rate on the
// picture-read worker and hands every sampled picture, scaled and in RGBA, to a callback. It uses the
// player's own decoder under the decoder mutex, one sampled picture at a time (released before the
// callbacks), so the user interface's seeks and ticks interleave between pictures; at the end the
// decoder is put back at the picture the player shows.

#include <cstdint>

struct VideoPlayer;

// (frame index, time in seconds, RGBA pixels valid during the call, width, height, user pointer)
using VideoFrameCallback = void (*)(int32_t index, float time, const uint8_t* rgba, int32_t width, int32_t height,
                                    void* user);
// (fraction done, user pointer) -> a negative answer stops the sampling.
using VideoProgressCallback = float (*)(float fraction, void* user);

// How the sampler reaches each picture. Forward decodes on while the next picture lies ahead (it
// repositions only when the picture lies behind the decoder, more than 5 s ahead, or the user interface
// moved the decoder); SeekEach repositions for every picture. Both deliver the same pictures.
enum class VideoSampleOrder { Forward, SeekEach };

// Frame i stands for the time i / max(1, rate); trunc(duration x max(1, rate)) frames are sampled (at most
// 2^30), and the run ends at the video's last picture whatever duration its container claims. The
// pictures are the video's size, or targetWidth wide (same aspect) when 0 < targetWidth < width. Returns
// the number of frame callbacks: 0 without a video or a callback, fewer when the video ends early or the
// progress callback stopped the run.
int32_t SampleVideoFrames(VideoPlayer& player, float rate, int32_t targetWidth, VideoFrameCallback onFrame,
                          void* frameUser, VideoProgressCallback onProgress, void* progressUser,
                          VideoSampleOrder order = VideoSampleOrder::Forward);
