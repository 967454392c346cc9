// Waits on descriptors: poll in short spans with the caller's interrupt check between them.
#include "waits.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace cubeflat_engine {

namespace {

// How long a wait goes without calling the interrupt check: short enough that Ctrl-C feels
// immediate, long enough that a wait costs nothing.
constexpr int span_ms = 50;

// For a FIFO opened for writing, ENXIO says that it has no reader yet.
bool is_fifo(int folder, const char* name) noexcept {
    struct stat info {};
    return ::fstatat(folder, name, &info, 0) == 0 && S_ISFIFO(info.st_mode);
}

}  // namespace

void interruption::run() {
    if (stopped_.load()) throw wait_abandoned{};
    try {
        check_();
    } catch (...) {
        stopped_.store(true);
        throw;
    }
}

void wait_until_ready(int fd, short events, const std::function<void()>& check) {
    struct pollfd watched {};
    watched.fd = fd;
    watched.events = events;
    for (;;) {
        watched.revents = 0;
        const int ready = ::poll(&watched, 1, check ? span_ms : -1);
        if (ready > 0) return;
        // A descriptor poll cannot watch is left to the read or write, as before.
        if (ready < 0 && errno != EINTR && errno != EAGAIN) return;
        if (check) check();
    }
}

int open_waiting(int folder, const char* name, int flags, mode_t mode,
                 const std::function<void()>& check, bool keep_non_blocking) {
    if (!check) {
        for (;;) {
            const int fd = ::openat(folder, name, flags, mode);
            if (fd >= 0 || errno != EINTR) return fd;
        }
    }
    for (;;) {
        const int fd = ::openat(folder, name, flags | O_NONBLOCK, mode);
        if (fd >= 0) {
            if (!keep_non_blocking && (flags & O_NONBLOCK) == 0) {
                const int status = ::fcntl(fd, F_GETFL);
                if (status != -1) (void)::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
            }
            return fd;
        }
        const int error = errno;
        // ENXIO from anything but a FIFO (a socket, a missing device) is a plain failure.
        const bool no_reader_yet = error == ENXIO && is_fifo(folder, name);
        if (!no_reader_yet && error != EINTR) {
            errno = error;
            return -1;
        }
        check();
        if (no_reader_yet) (void)::poll(nullptr, 0, span_ms);
    }
}

}  // namespace cubeflat_engine
