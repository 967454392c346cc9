// Waits on descriptors that may never become ready (a FIFO, a pipe, a terminal), made short
// enough that a caller's interrupt check can stop them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>

namespace cubeflat_engine {

// One conversion's interrupt check, for every stage and wait of the conversion. Once the
// caller's check has thrown, the conversion is stopping: every later check throws at once
// (wait_abandoned), so that what a stopped conversion still writes out never waits for a
// reader that does not read, and its writer thread gives up its wait too.
class interruption {
public:
    // `check` must outlive the object; empty: nothing interrupts, waits have no end.
    explicit interruption(const std::function<void()>& check) : check_(check) {
        if (check_) checker_ = [this] { run(); };
    }
    interruption(const interruption&) = delete;
    interruption& operator=(const interruption&) = delete;

    // The check to give the stages, which must not outlive this object: the caller's check,
    // remembered once it has thrown. Empty when the caller gave none.
    const std::function<void()>& checker() const noexcept { return checker_; }
    // Any thread: true once the caller's check has thrown.
    bool stopped() const noexcept { return stopped_.load(); }

private:
    void run();

    const std::function<void()>& check_;
    std::function<void()> checker_;
    std::atomic<bool> stopped_{false};
};

// Thrown by a wait that gives up because its conversion is stopping.
struct wait_abandoned {};

// Returns once `fd` is ready for `events` (POLLIN, POLLOUT), or reports an error or a
// hang-up, which the next read or write then meets. With `check`, waits in short spans and
// calls it between them; whatever it throws passes on. Without it, waits as long as it takes.
void wait_until_ready(int fd, short events, const std::function<void()>& check);

// openat() with `flags`, where opening may wait: a FIFO waits for its other end. With
// `check`, the open does not block: a FIFO opened for writing is tried again every short
// span until a reader comes (calling `check` between tries), and one opened for reading
// needs no writer yet (wait_until_ready then waits for its first bytes). The descriptor
// keeps O_NONBLOCK when `keep_non_blocking`, else it is cleared. Returns the descriptor, or
// -1 with errno set; whatever `check` throws passes on.
int open_waiting(int folder, const char* name, int flags, mode_t mode,
                 const std::function<void()>& check, bool keep_non_blocking);

}  // namespace cubeflat_engine
