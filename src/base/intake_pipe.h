// Hashing beside the receiving thread: a small ring of piece buffers that the receiving
// thread fills, while one thread per lane reads every filled piece, in order.
#pragma once
#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "base/text.h"

// A lane's work over one piece; ctx is the one given to pipe_start.
using pipe_lane_fn = void (*)(void* ctx, const unsigned char* p, size_t n);

// Two lanes are enough to keep MD5 and a SHA-256 each on their own core.
inline constexpr int pipe_lanes_max = 2;
// Four pieces: one being received while the lanes work through up to three, so a lane
// never waits for the socket when it is the slower side, and memory stays at four pieces.
inline constexpr size_t pipe_slots = 4;

struct intake_pipe;
// What a lane thread is started with.
struct pipe_lane_arg {
    intake_pipe* pipe;
    int lane;
};

struct intake_pipe {
    std::mutex m;                    // guards published, done, stopping
    std::condition_variable filled;  // a piece was published, or stopping was set
    std::condition_variable freed;   // a lane finished a piece
    uint64_t published = 0;          // pieces handed to the lanes
    uint64_t done[pipe_lanes_max] = {};  // pieces each lane has finished
    bool stopping = false;
    // Set by pipe_start and read-only while the lanes run.
    heap_bytes ring;
    size_t slot_size = 0;
    size_t len[pipe_slots] = {};     // bytes of each slot's piece, written before it is published
    int lanes = 0;                   // running lane threads; 0 when the pipe is not running
    pipe_lane_fn fn[pipe_lanes_max] = {};
    void* ctx = nullptr;
    pthread_t thread[pipe_lanes_max] = {};
    pipe_lane_arg arg[pipe_lanes_max] = {};

    intake_pipe() = default;
    intake_pipe(const intake_pipe&) = delete;
    intake_pipe& operator=(const intake_pipe&) = delete;
    ~intake_pipe();
};

// REQUIRES for pipe_acquire, pipe_publish: p is running, and they are called from the one
// thread that started it.

// Starts one thread per function of fns[0..n) over pieces of slot_size bytes; 0, or -1 with
// nothing started and nothing held when the ring or a thread cannot be had (no error text).
[[nodiscard]] int pipe_start(intake_pipe* p, const pipe_lane_fn* fns, int n, void* ctx, size_t slot_size);
// 1 while p has lanes running, else 0.
int pipe_running(const intake_pipe* p);
// The buffer the next piece goes into, once every lane is done with its previous piece.
unsigned char* pipe_acquire(intake_pipe* p);
// Hands the last acquired buffer's first n bytes to every lane.
void pipe_publish(intake_pipe* p, size_t n);
// Waits until every lane has finished every published piece and has ended, then frees the
// ring; after it, whatever the lanes wrote is the caller's. Nothing when p is not running.
void pipe_stop(intake_pipe* p);
