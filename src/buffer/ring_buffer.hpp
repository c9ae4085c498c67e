#pragma once
// The per-stream delay buffer.
//
// A MediaSyncBuffer holds one ingest stream's frames for the delay in force and
// releases them on its own dispatch thread ("MediaSync-Dispatch"), audio and
// video interleaved oldest first. It is made of two DelayQueues, one per medium,
// which are passive: they hold frames in arrival order, say when their head is
// due and carry out the cuts that the buffer asks for.
//
// Time: every arrival time, age, deadline and span is a double in seconds on one
// monotonic clock (an injectable aio::Clock); delays are integer milliseconds.
// RTMP timestamps (`pts`) only group the keyframes of several video tracks.
//
// Locks: one re-entrant lock (with a condition variable) per buffer and one
// re-entrant lock per queue; when both are held the buffer's comes first. A
// queue's cut number (`current_epoch`) and the buffer's running flag are atomics
// read without a lock. No lock is held while the buffer calls its callbacks.
//
// One header per type: packet.hpp, delay_queue.hpp, media_sync_buffer.hpp; this
// one brings all three.
#include "buffer/delay_queue.hpp"
#include "buffer/media_sync_buffer.hpp"
#include "buffer/packet.hpp"
