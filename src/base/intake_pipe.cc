// Hashing beside the receiving thread. The receiving thread fills slot after slot of a
// small ring and publishes each; every lane works through the published pieces in order,
// and a slot is filled again only once every lane is done with what it held.
#include "base/intake_pipe.h"

#include <signal.h>

#include <cstdlib>

#include "base/limits.h"

namespace {

void* lane_main(void* a) {
    pipe_lane_arg* arg = static_cast<pipe_lane_arg*>(a);
    intake_pipe* p = arg->pipe;
    int l = arg->lane;
    for (;;) {
        uint64_t i;
        {
            std::unique_lock<std::mutex> g(p->m);
            p->filled.wait(g, [&] { return p->done[l] < p->published || p->stopping; });
            if (p->done[l] == p->published) return nullptr;
            i = p->done[l];
        }
        size_t s = (size_t)(i % pipe_slots);
        p->fn[l](p->ctx, p->ring.get() + s * p->slot_size, p->len[s]);
        {
            std::lock_guard<std::mutex> g(p->m);
            p->done[l]++;
        }
        p->freed.notify_one();
    }
}

bool slot_free(const intake_pipe* p) {
    for (int l = 0; l < p->lanes; l++)
        if (p->published - p->done[l] >= pipe_slots) return false;
    return true;
}

}  // namespace

intake_pipe::~intake_pipe() { pipe_stop(this); }

int pipe_start(intake_pipe* p, const pipe_lane_fn* fns, int n, void* ctx, size_t slot_size) {
    if (p->lanes > 0 || n < 1 || n > pipe_lanes_max || slot_size == 0) return -1;
    p->ring.reset(static_cast<unsigned char*>(malloc(pipe_slots * slot_size)));
    if (!p->ring) return -1;
    p->slot_size = slot_size;
    p->ctx = ctx;
    p->published = 0;
    p->stopping = false;
    for (int l = 0; l < n; l++) {
        p->fn[l] = fns[l];
        p->done[l] = 0;
        p->arg[l] = pipe_lane_arg{p, l};
    }

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        p->ring.reset();
        return -1;
    }
    pthread_attr_setstacksize(&attr, thread_stack_size);
    // Lanes take no signals: whatever the host handles stays with its own threads.
    sigset_t all, old;
    sigfillset(&all);
    bool masked = pthread_sigmask(SIG_BLOCK, &all, &old) == 0;
    int started = 0;
    while (started < n && pthread_create(&p->thread[started], &attr, lane_main, &p->arg[started]) == 0) started++;
    if (masked) pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    p->lanes = started;
    if (started == n) return 0;
    pipe_stop(p);
    p->ring.reset();
    return -1;
}

int pipe_running(const intake_pipe* p) { return p->lanes > 0 ? 1 : 0; }

unsigned char* pipe_acquire(intake_pipe* p) {
    std::unique_lock<std::mutex> g(p->m);
    p->freed.wait(g, [&] { return slot_free(p); });
    return p->ring.get() + (size_t)(p->published % pipe_slots) * p->slot_size;
}

void pipe_publish(intake_pipe* p, size_t n) {
    {
        std::lock_guard<std::mutex> g(p->m);
        p->len[p->published % pipe_slots] = n;
        p->published++;
    }
    p->filled.notify_all();
}

void pipe_stop(intake_pipe* p) {
    if (p->lanes == 0) return;
    {
        std::lock_guard<std::mutex> g(p->m);
        p->stopping = true;
    }
    p->filled.notify_all();
    for (int l = 0; l < p->lanes; l++) pthread_join(p->thread[l], nullptr);
    p->lanes = 0;
    p->ring.reset();
}
