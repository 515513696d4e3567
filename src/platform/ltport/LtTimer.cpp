/*
 * Runs timer callbacks on a small pool of threads from one ordered schedule. Starting a timer puts
 * it in a multimap keyed by due time; the scheduling thread sleeps until the first entry is due,
 * takes it out, re-arms it if it is continuous, and queues it for a worker, which calls it with
 * the mutex released. One mutex guards the schedule, the ready queue, the worker list and the
 * timers' state. Deleting a timer waits for a callback running on another thread, while a delete
 * from the timer's own callback leaves the freeing to the worker.
 */
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "platform/ltport/LtPort.h"

namespace {
using Clock = std::chrono::steady_clock;
using Schedule = std::multimap<Clock::time_point, LtTimer*>;
}  // namespace

struct LtTimer {
    uint32_t periodMs = 0;
    bool continuous = false;
    LtTimerCallback callback = nullptr;
    void* userData = nullptr;

    // Guarded by the timer service's mutex.
    bool armed = false;
    // Valid only while armed is true. Multimap iterators survive inserts and erases of other
    // entries, so disarm can erase through it without a search.
    Schedule::iterator entry;
    bool fireRequested = false;  // a firing waits for a worker
    bool queued = false;         // in the ready queue
    bool running = false;        // the callback runs now
    std::thread::id runner;
    bool deleteAfterCallback = false;
};

namespace {

// One scheduling thread hands due timers to a pool of workers, so a slow callback holds up
// neither the schedule nor other timers. One timer's callbacks never overlap: a firing while
// its callback runs is kept (once) and runs after it.
class TimerService {
public:
    static TimerService& instance() {
        static TimerService service;
        return service;
    }

    ~TimerService() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStopping = true;
        }
        mScheduleChanged.notify_all();
        // Workers return as soon as they see mStopping, so timers still in the ready queue are not
        // called; the joins below wait for callbacks already under way.
        mWorkReady.notify_all();
        mScheduler.join();
        for (std::thread& worker : mWorkers) {
            worker.join();
        }
    }

    bool start(LtTimer* timer) {
        std::lock_guard<std::mutex> lock(mMutex);
        // A one-shot timer is disarmed before a worker gets it, so its own callback may start it
        // again. A continuous timer is re-armed before it fires and gets false here unless it was
        // stopped.
        if (timer->armed) {
            return false;
        }
        arm(timer, Clock::now() + std::chrono::milliseconds(timer->periodMs));
        return true;
    }

    void reschedule(LtTimer* timer, uint32_t periodMs) {
        std::lock_guard<std::mutex> lock(mMutex);
        // Disarming first keeps a timer to one schedule entry. A stopped timer passes through
        // unchanged and is armed below, so rescheduling also starts it.
        disarm(timer);
        timer->periodMs = periodMs;
        arm(timer, Clock::now() + std::chrono::milliseconds(periodMs));
    }

    void stop(LtTimer* timer) {
        std::lock_guard<std::mutex> lock(mMutex);
        disarm(timer);
    }

    void remove(LtTimer* timer) {
        std::unique_lock<std::mutex> lock(mMutex);
        disarm(timer);
        if (timer->queued) {
            for (auto it = mReady.begin(); it != mReady.end(); ++it) {
                if (*it == timer) {
                    mReady.erase(it);
                    break;
                }
            }
            timer->queued = false;
        }
        if (timer->running) {
            if (timer->runner == std::this_thread::get_id()) {
                timer->deleteAfterCallback = true;
                return;
            }
            // The wait gives up the mutex, which the worker needs to clear running and signal.
            mCallbackDone.wait(lock, [timer] { return !timer->running; });
        }
        lock.unlock();
        std::unique_ptr<LtTimer> owned(timer);
    }

private:
    static constexpr size_t kMaxWorkers = 16;

    TimerService() : mScheduler([this] { schedule(); }) {}

    void arm(LtTimer* timer, Clock::time_point due) {
        timer->entry = mSchedule.emplace(due, timer);
        timer->armed = true;
        // Only a new earliest entry shortens the scheduler's sleep. An entry with an equal due
        // time goes behind the existing one and needs no wake-up.
        if (timer->entry == mSchedule.begin()) {
            mScheduleChanged.notify_one();
        }
    }

    // A firing that has not reached its callback yet is dropped as well.
    void disarm(LtTimer* timer) {
        if (timer->armed) {
            mSchedule.erase(timer->entry);
            timer->armed = false;
        }
        timer->fireRequested = false;
    }

    void schedule() {
        std::unique_lock<std::mutex> lock(mMutex);
        while (!mStopping) {
            if (mSchedule.empty()) {
                mScheduleChanged.wait(lock);
                continue;
            }
            auto due = mSchedule.begin()->first;
            auto now = Clock::now();
            if (due > now) {
                mScheduleChanged.wait_until(lock, due);
                continue;
            }
            LtTimer* timer = mSchedule.begin()->second;
            mSchedule.erase(mSchedule.begin());
            timer->armed = false;
            if (timer->continuous) {
                // A zero period counts as 1 ms, since otherwise the timer would be due again at
                // once, forever.
                auto period = std::chrono::milliseconds(timer->periodMs > 0 ? timer->periodMs : 1);
                auto next = due + period;
                // Counting from the due time avoids drift: due 1000, period 100, now 1030 gives
                // 1100. When that has passed too, as with now 1250, the missed periods are skipped
                // and the next is 1350.
                arm(timer, next > now ? next : now + period);
            }
            fire(timer);
        }
    }

    void fire(LtTimer* timer) {
        if (timer->fireRequested) {
            return;  // coalesced with the firing that still waits
        }
        timer->fireRequested = true;
        if (!timer->running) {
            enqueue(timer);
        }
    }

    void enqueue(LtTimer* timer) {
        if (timer->queued) {
            return;
        }
        timer->queued = true;
        mReady.push_back(timer);
        // A notified worker counts as idle until it wakes, so the queue length is compared with
        // the idle count: two ready timers and three idle workers need no new thread, two and one
        // do.
        if (mReady.size() > mIdleWorkers && mWorkers.size() < kMaxWorkers) {
            try {
                mWorkers.emplace_back([this] { work(); });
            } catch (...) {
                // The workers there are serve the queue.
            }
        }
        mWorkReady.notify_one();
    }

    void work() {
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;) {
            ++mIdleWorkers;
            mWorkReady.wait(lock, [this] { return mStopping || !mReady.empty(); });
            --mIdleWorkers;
            if (mStopping) {
                return;
            }
            LtTimer* timer = mReady.front();
            mReady.pop_front();
            timer->queued = false;
            if (!timer->fireRequested || timer->running) {
                continue;  // stopped meanwhile, or its running callback picks it up after
            }
            timer->fireRequested = false;
            timer->running = true;
            timer->runner = std::this_thread::get_id();
            lock.unlock();
            // The mutex is free here, so the callback may start, stop or delete its own timer. The
            // record stays valid because remove waits for the callback or defers to the check
            // below.
            timer->callback(timer);
            lock.lock();
            timer->running = false;
            timer->runner = std::thread::id();
            if (timer->deleteAfterCallback) {
                std::unique_ptr<LtTimer> owned(timer);
                continue;
            }
            // During the callback, fire only sets the request; the timer enters the queue here.
            if (timer->fireRequested) {
                enqueue(timer);
            }
            mCallbackDone.notify_all();
        }
    }

    std::mutex mMutex;
    std::condition_variable mScheduleChanged;
    std::condition_variable mWorkReady;
    std::condition_variable mCallbackDone;
    Schedule mSchedule;
    std::deque<LtTimer*> mReady;
    std::vector<std::thread> mWorkers;
    size_t mIdleWorkers = 0;
    bool mStopping = false;
    std::thread mScheduler;  // last: starts once the members above exist
};

}  // namespace

LtTimer* LtTimerCreate(uint32_t periodMs, bool continuous, LtTimerCallback callback,
                       void* userData) {
    // The worker calls the callback without a test, so null is refused here.
    if (callback == nullptr) {
        return nullptr;
    }
    std::unique_ptr<LtTimer> timer(new (std::nothrow) LtTimer());
    if (!timer) {
        return nullptr;
    }
    timer->periodMs = periodMs;
    timer->continuous = continuous;
    timer->callback = callback;
    timer->userData = userData;
    return timer.release();
}

bool LtTimerStart(LtTimer* timer) { return TimerService::instance().start(timer); }

bool LtTimerReschedule(LtTimer* timer, uint32_t newPeriodMs) {
    TimerService::instance().reschedule(timer, newPeriodMs);
    return true;
}

bool LtTimerStop(LtTimer* timer) {
    TimerService::instance().stop(timer);
    return true;
}

bool LtTimerDelete(LtTimer* timer) {
    if (timer != nullptr) {
        TimerService::instance().remove(timer);
    }
    return true;
}

void* LtTimerGetUserData(LtTimer* timer) { return timer->userData; }
