#include "netfile/ksn_thread.h"
#include "platform/foundation/ThreadPriority.h"

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

ac_sync* ac_sync_create(int kind) {
    auto* s = new ac_sync;
    s->kind = kind == 1 ? 1 : 0;
    return s;
}

void ac_sync_release(ac_sync* s) {
    if (!s) return;
    if (s->kind == 1) {
        std::lock_guard<std::mutex> g(s->mutex);
        s->cond.notify_all();
    }
    delete s;
}

void ac_lock(ac_sync* s) {
    if (s) s->mutex.lock();
}

void ac_unlock(ac_sync* s) {
    if (s) s->mutex.unlock();
}

void ac_send_flag_event(ac_sync* s, uint32_t bits) {
    if (!s) return;
    std::lock_guard<std::mutex> g(s->mutex);
    s->events |= bits;
    // Every waiter wakes: two threads may wait on one object for different bits, and waking only one could leave
    // the one whose bits arrived asleep.
    if (s->kind == 1) s->cond.notify_all();
}

int32_t ac_wait_flag_event(ac_sync* s, uint32_t mask, int clear, uint32_t timeoutMs) {
    if (!s) return 0;
    std::unique_lock<std::mutex> g(s->mutex);
    auto take = [&]() -> int32_t {
        const uint32_t got = s->events & mask;
        if (clear) s->events &= ~got;
        return static_cast<int32_t>(got);
    };
    if (s->events & mask) return take();
    if (s->kind != 1) return 0;
    if (timeoutMs) {
        // A monotonic deadline: a change of the wall clock cannot stretch or cut the wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        if (s->cond.wait_until(g, deadline) == std::cv_status::timeout && !(s->events & mask)) return -ETIMEDOUT;
        return take();
    }
    s->cond.wait(g);
    return take();
}

// ---- queue ----
ksn_queue* ksn_init_queue(int capacity) {
    auto* q = new ksn_queue;
    q->capacity = capacity < 2 ? 1 : static_cast<uint32_t>(capacity);
    q->slots = new ksn_op*[q->capacity]();
    return q;
}

void ksn_write_queue(ksn_queue* q, ksn_op* item) {
    if (q->write - q->read == q->capacity) {
        const uint32_t grown = q->capacity + 10;
        auto** slots = new ksn_op*[grown]();
        for (uint32_t n = q->read; n != q->write; ++n)
            slots[n % grown] = q->slots[n % q->capacity];
        delete[] q->slots;
        q->slots = slots;
        q->capacity = grown;
    }
    q->slots[q->write % q->capacity] = item;
    ++q->write;
}

ksn_op* ksn_read_queue(ksn_queue* q) {
    if (q->write == q->read) return nullptr;
    return q->slots[q->read % q->capacity];
}

void ksn_read_end_queue(ksn_queue* q) {
    if (q->write != q->read) q->slots[q->read++ % q->capacity] = nullptr;
}

int ksn_queue_size(const ksn_queue* q) {
    return static_cast<int>(q->write - q->read);
}

void ksn_free_queue(ksn_queue* q) {
    if (!q) return;
    delete[] q->slots;
    delete q;
}

// ---- worker ----
namespace {

void op_process(ksn_thread* w) {
    for (;;) {
        ac_lock(w->lock);
        if (w->ending) break;
        ksn_op* op = ksn_read_queue(w->queue);
        if (!op) {
            w->running = false;
            ac_unlock(w->lock);
            return;
        }
        ksn_read_end_queue(w->queue);
        ac_unlock(w->lock);
        op->fn();
        delete op;
    }
    // Ending: drop what is still queued, then run the end function and free the worker.
    while (ksn_op* op = ksn_read_queue(w->queue)) {
        ksn_read_end_queue(w->queue);
        delete op;
    }
    ksn_free_queue(w->queue);
    ac_unlock(w->lock);
    ac_sync_release(w->lock);
    void (*onEnd)(void*) = w->on_end;
    void* arg = w->on_end_arg;
    delete w;
    if (onEnd) onEnd(arg);
}

// Worker threads are kept joinable: a program that ends waits for them (ksn_join_finished_workers), so no worker is
// still leaving (and freeing its TLS library state) while the process's exit handlers run.
struct WorkerThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};
// At the program's end a worker still waiting on a server that says nothing is left to the end of the process: a
// thread left joinable there would end the program with an abort.
struct Workers : std::vector<WorkerThread> {
    ~Workers() {
        for (auto& t : *this)
            if (t.thread.joinable()) {
                if (t.done->load())
                    t.thread.join();
                else
                    t.thread.detach();
            }
    }
};
std::mutex g_threadsLock;
Workers g_threads;

void reapLocked(bool all) {
    for (auto it = g_threads.begin(); it != g_threads.end();) {
        if (all || it->done->load()) {
            if (it->thread.get_id() != std::this_thread::get_id()) {
                it->thread.join();
            } else {
                it->thread.detach();
            }
            it = g_threads.erase(it);
        } else {
            ++it;
        }
    }
}

void startLocked(ksn_thread* w) {
    w->running = true;
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard<std::mutex> g(g_threadsLock);
    reapLocked(false);
    g_threads.push_back({std::thread([w, done] {
                             // Connections, folder listings and queued downloads: background work.
                             platform::runInBackground("ks-net-worker");
                             op_process(w);
                             done->store(true);
                         }),
                         done});
}

} // namespace

ksn_thread* ksn_create_thread() {
    auto* w = new ksn_thread;
    w->queue = ksn_init_queue(10);
    w->lock = ac_sync_create(0);
    return w;
}

void ksn_add_op(ksn_thread* w, std::function<void()> fn) {
    if (!w) return;
    ac_lock(w->lock);
    if (w->ending) {
        ac_unlock(w->lock);
        return;
    }
    ksn_write_queue(w->queue, new ksn_op{std::move(fn)});
    if (!w->running) startLocked(w);
    ac_unlock(w->lock);
}

void ksn_end_thread(ksn_thread* w, void (*on_end)(void*), void* arg) {
    if (!w) return;
    ac_lock(w->lock);
    if (on_end) {
        w->on_end = on_end;
        w->on_end_arg = arg;
    }
    w->ending = 1;
    if (!w->running) startLocked(w);
    ac_unlock(w->lock);
}

void ksn_join_finished_workers() {
    std::vector<WorkerThread> threads;
    {
        std::lock_guard<std::mutex> g(g_threadsLock);
        threads.swap(g_threads);
    }
    for (auto& t : threads) {
        if (t.thread.get_id() == std::this_thread::get_id())
            t.thread.detach();
        else
            t.thread.join();
    }
}
