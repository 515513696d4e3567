#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace KDX {

// A fixed set of workers over one work queue. A job wakes at most one sleeping worker, and
// only when one sleeps: waking costs the submitting thread (often the network thread) a
// system call, and waking all would set every worker fighting for the lock. The worker
// that went to sleep last is woken first: its caches are warm, and under a steady load the
// same few workers stay busy while the rest sleep undisturbed.
class ThreadPool {
public:
    using Job = std::function<void()>;

    // The workers start at once.
    explicit ThreadPool(unsigned workers);
    // Closes the queue and waits for the workers.
    ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // False, and the job dropped, when the queue is closed.
    bool submit(Job job);
    // Later jobs are refused; queued jobs still run.
    void close();
    bool closed() const;
    // Waits until the workers have run every queued job and ended; only after `close`, and
    // never from a worker of this pool.
    void join();

private:
    struct Worker;
    void work(Worker& self);

    mutable std::mutex mMutex;
    std::deque<Job> mJobs;
    bool mClosed = false;
    std::vector<std::unique_ptr<Worker>> mStates;
    // Sleeping workers, the last to fall asleep at the back; guarded by the mutex.
    std::vector<Worker*> mIdle;
    std::mutex mJoinMutex;
    std::vector<std::thread> mWorkers;
};

}  // namespace KDX
