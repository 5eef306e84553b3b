#pragma once
// Real-time scheduling of the threads that run the output callback. A callback at normal priority waits
// behind every busy thread of the machine (a build streaming renders on all cores, a compiler next door)
// and misses its buffers: the threads that run it ask for SCHED_RR, the way desktop audio programs do.
//
// RtAudio starts its callback thread with the policy when the stream is opened with
// RTAUDIO_SCHEDULE_REALTIME (and silently without it when that is refused); libpulse's mainloop thread of
// a surround stream starts at normal priority. Whatever thread calls the callback checks its policy on
// its first buffer of a stream and, when it runs at normal priority, sets SCHED_RR on itself: the kernel
// allows it up to the RLIMIT_RTPRIO limit, or with CAP_SYS_NICE. When that is refused too, the thread is
// handed to RealtimeKit (org.freedesktop.RealtimeKit1 on the system bus, the desktop's broker for
// real-time threads) by the user-interface thread, since a D-Bus call waits for its answer. When
// RealtimeKit refuses as well, one line in the log says so, and the thread plays on at normal priority.
// Render, scan and other worker threads stay at normal priority (a thread holding the engine mutex runs at
// this priority for the hold alone, EngineHold), and the policy set here is reset in any thread or process
// that a callback thread would start.

#include <cstdint>
#include <string>

// SCHED_RR priority asked for: above every normal thread, below the sound server's own threads and the
// kernel's interrupt threads (50). RLIMIT_RTPRIO or RealtimeKit may lower it.
inline constexpr int32_t kAudioThreadPriority = 10;

// Whether the calling thread runs under SCHED_RR or SCHED_FIFO.
bool ThisThreadIsRealtime();

// Sets SCHED_RR (reset in threads and processes it starts) at `priority` on the calling thread; when the
// kernel refuses and RLIMIT_RTPRIO allows a lower priority, at that one. 0 or the errno of the refusal.
// Two system calls: nothing is allocated or waited for, so the audio thread may call it.
int MakeThisThreadRealtime(int32_t priority);

// The kernel thread id of the calling thread (for RequestRealtimeKit).
int64_t ThisThreadKernelId();

// Asks RealtimeKit on the system bus (DBUS_SYSTEM_BUS_ADDRESS, when set, names it) to make thread
// `threadId` of this process real-time at `priority` (lowered to the most RealtimeKit allows). Lowers
// RLIMIT_RTTIME to RealtimeKit's limit first, as it requires. Waits for the answer (at most a second or
// so); never call it on the audio thread. True when granted; otherwise `why` says what refused.
bool RequestRealtimeKit(int64_t threadId, int32_t priority, std::string* why);
