// The engine's threads: a crew that runs its owner's loop under the owner's lock, stopped and
// joined when it goes, and a job's parts run on several threads in order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace cubeflat_engine {

// Threads that work for one owner, every one running a loop of the owner's with the crew's
// lock held when it starts (it lets the lock go while it works and takes it back). The owner
// guards its own state by the same lock and wakes the threads by wake(). stop(), and the
// crew's end, set stopping() under the lock, wake every thread and wait for them all, so a
// crew that is the owner's last member has its threads gone before anything they use.
class work_threads {
public:
    work_threads() = default;
    work_threads(const work_threads&) = delete;
    work_threads& operator=(const work_threads&) = delete;
    ~work_threads() { stop(); }

    // Starts up to `count` more threads, each running `loop(hold)` with `hold` locked on
    // lock(); a loop must not throw, and ends by returning (with the lock held or not).
    // Returns how many started: fewer when the system has no thread to spare, whose work
    // the owner then does itself. May be called with the lock held, not during stop().
    template <typename Loop>
    std::size_t start(std::size_t count, const Loop& loop) {
        std::size_t started = 0;
        for (; started < count; ++started) {
            try {
                threads_.emplace_back([this, loop] {
                    std::unique_lock<std::mutex> hold(lock_);
                    loop(hold);
                });
            } catch (const std::system_error&) {
                break;
            }
        }
        return started;
    }

    // How many threads have started and not been joined.
    std::size_t size() const noexcept { return threads_.size(); }

    std::mutex& lock() noexcept { return lock_; }
    // Notified by the owner when the threads' work changes, and by stop().
    std::condition_variable& wake() noexcept { return wake_; }
    // True once stop() has begun; read with the lock held.
    bool stopping() const noexcept { return stopping_; }

    // Waits on wake() until `ready()` holds or the crew stops; true when ready and not
    // stopping. `hold` is locked on lock().
    template <typename Ready>
    bool wait(std::unique_lock<std::mutex>& hold, const Ready& ready) {
        wake_.wait(hold, [&] { return stopping_ || ready(); });
        return !stopping_;
    }

    // Tells every thread to stop and waits for them all to return. Not with the lock held.
    void stop() noexcept {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& thread : threads_) thread.join();
        threads_.clear();
    }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Makes every part of [0, parts) by `make(part)`, on up to `threads` threads, the calling
// thread among them, each taking the earliest part that none has taken as soon as it is free,
// so that a thread slowed by other work holds up no more than its part. Returns once every
// part is made, also when some failed; then throws the failure of the earliest part that
// failed. `make` is called on several threads at once.
template <typename Make>
void run_parts(std::size_t parts, std::size_t threads, const Make& make) {
    std::atomic<std::size_t> next{0};
    std::vector<std::exception_ptr> failures(parts);
    const auto take_parts = [&] {
        for (std::size_t part = next++; part < parts; part = next++) {
            try {
                make(part);
            } catch (...) {
                failures[part] = std::current_exception();
            }
        }
    };
    {
        work_threads helpers;
        const std::size_t wanted = threads < parts ? threads : parts;
        helpers.start(wanted > 1 ? wanted - 1 : 0, [&](std::unique_lock<std::mutex>& hold) {
            hold.unlock();
            take_parts();
        });
        take_parts();
    }
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

}  // namespace cubeflat_engine
