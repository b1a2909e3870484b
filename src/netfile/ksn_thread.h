#pragma once
// The threading of the network-file layer: the per-session operation worker (ksn_thread) with its FIFO (ksn_queue),
// and the event-flag object (ac_sync) that every blocking call of the layer waits on.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

// ---- event flags ----
struct ac_sync {
    std::mutex mutex;
    std::condition_variable cond; // used only by kind 1
    uint32_t events = 0;
    int32_t kind = 0; // 1 = mutex and condition, 0 = mutex only
};

ac_sync* ac_sync_create(int kind);
void ac_sync_release(ac_sync* s);
void ac_lock(ac_sync* s);
void ac_unlock(ac_sync* s);
// ORs the bits into the flag word and wakes every waiter (each waiter re-checks its own state).
void ac_send_flag_event(ac_sync* s, uint32_t bits);
// Returns the bits of `mask` that are present (removing them when `clear`), waiting once when none are: the matched
// bits after the wake-up (0 when other bits woke it), or a negative errno when `timeoutMs` (0 = no limit) ran out.
int32_t ac_wait_flag_event(ac_sync* s, uint32_t mask, int clear, uint32_t timeoutMs);

// ---- operations and their queue ----
// An operation is a closure: it carries its own arguments, owned or not, and frees them when it is destroyed.
struct ksn_op {
    std::function<void()> fn;
};

struct ksn_queue {
    uint32_t read = 0;
    uint32_t write = 0;
    uint32_t capacity = 0;
    ksn_op** slots = nullptr;
};

ksn_queue* ksn_init_queue(int capacity);
void ksn_write_queue(ksn_queue* q, ksn_op* item);
ksn_op* ksn_read_queue(ksn_queue* q); // the oldest item, not removed; NULL when empty
void ksn_read_end_queue(ksn_queue* q); // removes the oldest item
int ksn_queue_size(const ksn_queue* q);
void ksn_free_queue(ksn_queue* q); // frees the slots only; the caller empties the queue first

// ---- the operation worker of one session ----
struct ksn_thread {
    bool running = false; // a thread runs op_process
    ksn_queue* queue = nullptr;
    ac_sync* lock = nullptr; // kind 0: guards queue, running and ending
    int32_t ending = 0;
    void (*on_end)(void*) = nullptr;
    void* on_end_arg = nullptr;
};

ksn_thread* ksn_create_thread();
// Queues an operation and starts the worker thread when none runs. Returns at once.
void ksn_add_op(ksn_thread* worker, std::function<void()> fn);
// Asks the worker to end: queued operations are dropped unrun, then `on_end(arg)` runs on the worker thread, after
// the operation in progress, and the worker is freed.
void ksn_end_thread(ksn_thread* worker, void (*on_end)(void*), void* arg);
// Joins every worker thread started so far (each ends once its queue is empty). For a program's end.
void ksn_join_finished_workers();
