// Output files: the unnamed or hidden file a conversion writes, put in place of the output once
// it is whole, and the process-wide list that lets a signal handler remove hidden files.
#include "output_files.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "waits.hpp"

namespace cubeflat_engine {

namespace {

constexpr char open_failed[] = "Failed to open output file";

// Constant-initialised: there is nothing to construct before a signal may need it.
temporary_files process_list;

// The part of `path` up to and including its last slash; empty for a bare name.
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// True when following the symbolic links at `path` passes through /proc: such a link
// (/dev/stdout, /dev/fd/1) stands for a file that a process has open, and replacing it would
// replace the link instead of writing to that file.
bool leads_through_proc(std::string path) {
    constexpr int most_hops = 40;  // as the kernel allows
    for (int hop = 0; hop < most_hops; ++hop) {
        const int link = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (link < 0) return false;
        struct stat info {};
        struct statfs where {};
        const bool is_link = ::fstat(link, &info) == 0 && S_ISLNK(info.st_mode);
        const bool in_proc = ::fstatfs(link, &where) == 0 && where.f_type == PROC_SUPER_MAGIC;
        ::close(link);
        if (!is_link) return false;
        if (in_proc) return true;
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        if (length <= 0 || static_cast<std::size_t>(length) == target.size()) return false;
        target.resize(static_cast<std::size_t>(length));
        path = target.front() == '/' ? std::move(target) : folder_of(path) + target;
    }
    return false;
}

enum class output_kind {
    fresh,     // nothing there yet: a new file takes the name
    replaced,  // a regular file, or a link to one: a new file replaces it
    in_place,  // anything else: written where it is
};

struct output_plan {
    output_kind kind = output_kind::in_place;
    struct stat status {};     // of the file to be replaced
    bool single_name = false;  // a regular file itself (no link) with no other name
};

output_plan plan_for(const std::string& path) {
    output_plan plan;
    // A name that ends in a slash can only be a folder, which open() refuses as it should.
    if (path.empty() || path.back() == '/') return plan;
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) != 0) {
        if (errno == ENOENT) plan.kind = output_kind::fresh;
        return plan;
    }
    if (S_ISREG(entry.st_mode)) {
        plan.kind = output_kind::replaced;
        plan.status = entry;
        plan.single_name = entry.st_nlink == 1;
        return plan;
    }
    if (!S_ISLNK(entry.st_mode) || leads_through_proc(path)) return plan;
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0) {
        if (errno == ENOENT) plan.kind = output_kind::fresh;  // the link itself is replaced
        return plan;
    }
    if (S_ISREG(target.st_mode)) {
        plan.kind = output_kind::replaced;
        plan.status = target;
    }
    return plan;
}

// ".NAME.cubeflat-XXXXXX", cut so that it stays within the longest name a folder takes.
std::string hidden_name(const std::string& name) {
    constexpr std::size_t longest_name = 255;
    constexpr char marker[] = ".cubeflat-";
    constexpr std::size_t random_chars = 6;
    const std::size_t room = longest_name - 1 - (sizeof marker - 1) - random_chars;
    std::uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        struct timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        bits = static_cast<std::uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15ULL ^
               static_cast<std::uint64_t>(::getpid()) << 32 ^ static_cast<std::uint64_t>(now.tv_sec);
    }
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string hidden = "." + name.substr(0, room) + marker;
    for (std::size_t i = 0; i < random_chars; ++i) {
        hidden.push_back(alphabet[bits % (sizeof alphabet - 1)]);
        bits /= sizeof alphabet - 1;
    }
    return hidden;
}

bool same_file(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// "/proc/self/fd/N": the one way to give an unnamed file a name without privileges.
using proc_path = std::array<char, 32>;
proc_path path_of_descriptor(int fd) noexcept {
    proc_path path{};
    std::snprintf(path.data(), path.size(), "/proc/self/fd/%d", fd);
    return path;
}

}  // namespace

template <typename Make>
int temporary_files::while_creating(const hidden_file* listed, std::size_t& slot, Make make) noexcept {
    // Counted while it runs, so that removal waits for a file that is being made and then
    // finds it listed; one that begins after removal began is refused.
    creating_.fetch_add(1);
    slot = unlisted;
    int result = -1;
    int error = ECANCELED;
    if (!removing_.load()) {
        for (std::size_t i = 0; listed != nullptr && i < capacity; ++i) {
            std::uintptr_t vacant = 0;
            if (files_[i].compare_exchange_strong(vacant, reinterpret_cast<std::uintptr_t>(listed))) {
                slot = i;
                break;
            }
        }
        result = make();
        error = errno;
        if (result < 0 && slot != unlisted && forget(slot, *listed)) slot = unlisted;
    }
    creating_.fetch_sub(1);
    if (result < 0) errno = error;
    return result;
}

int temporary_files::create(const hidden_file& file, mode_t mode, std::size_t& slot) noexcept {
    return while_creating(&file, slot, [&] {
        return ::openat(file.folder, file.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                        mode);
    });
}

int temporary_files::create_unnamed(int folder, mode_t mode) noexcept {
    std::size_t never_listed = unlisted;
    return while_creating(nullptr, never_listed, [&] {
        return ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    });
}

int temporary_files::link(const hidden_file& file, int fd, bool list, std::size_t& slot) noexcept {
    const proc_path source = path_of_descriptor(fd);
    return while_creating(list ? &file : nullptr, slot, [&] {
        return ::linkat(AT_FDCWD, source.data(), file.folder, file.name.c_str(), AT_SYMLINK_FOLLOW);
    });
}

bool temporary_files::forget(std::size_t slot, const hidden_file& file) noexcept {
    if (slot >= capacity) return true;
    std::uintptr_t expected = reinterpret_cast<std::uintptr_t>(&file);
    return files_[slot].compare_exchange_strong(expected, 0);
}

void temporary_files::remove_all(bool refuse_new_files) noexcept {
    if (refuse_new_files) removing_.store(true);
    // A creation that this very handler interrupted never goes on, so the wait is bounded.
    constexpr long longest_wait_ns = 100'000'000;
    struct timespec start {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    while (creating_.load() != 0) {
        struct timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long waited = (now.tv_sec - start.tv_sec) * 1'000'000'000L + (now.tv_nsec - start.tv_nsec);
        if (waited > longest_wait_ns) break;
        ::sched_yield();
    }
    for (std::atomic<std::uintptr_t>& entry : files_) {
        std::uintptr_t listed = entry.load();
        while (listed != 0 && (listed & taken) == 0) {
            if (entry.compare_exchange_weak(listed, listed | taken)) {
                const auto* const file = reinterpret_cast<const hidden_file*>(listed);
                ::unlinkat(file->folder, file->name.c_str(), 0);
                break;
            }
        }
    }
}

temporary_files& process_temporary_files() noexcept { return process_list; }

void remove_temporary_files(bool refuse_new_files) noexcept {
    process_list.remove_all(refuse_new_files);
}

void allow_temporary_files() noexcept { process_list.allow_new_files(); }

bool is_same_file(const struct stat& input, const std::string& output_path) noexcept {
    struct stat output {};
    return S_ISREG(input.st_mode) && ::stat(output_path.c_str(), &output) == 0 &&
           same_file(input, output);
}

bool is_same_file(const struct stat& input, int output_fd) noexcept {
    // A descriptor open for reading only writes nothing (a closed standard output may even
    // be the input's own descriptor): its writes fail as they should.
    const int flags = ::fcntl(output_fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return false;
    struct stat output {};
    return S_ISREG(input.st_mode) && ::fstat(output_fd, &output) == 0 && same_file(input, output);
}

void output_file::listed_file::forget() noexcept {
    if (file && !process_list.forget(slot, *file)) {
        // Still read by the removal that took it: never freed.
        (void)file.release();
        return;
    }
    slot = temporary_files::unlisted;
}

void output_file::listed_file::reset() noexcept {
    if (!file) return;
    forget();
    if (!file) return;
    ::close(file->folder);
    file.reset();
}

output_file::output_file(const std::string& path, const std::function<void()>& check)
    : path_(path) {
    const output_plan plan = plan_for(path_);
    if (plan.kind == output_kind::in_place) {
        open_in_place(AT_FDCWD, path_, check);
        return;
    }
    fresh_ = plan.kind == output_kind::fresh;
    const std::string folder_path = folder_of(path_);
    name_ = path_.substr(folder_path.size());
    const int folder = ::open(folder_path.empty() ? "." : folder_path.c_str(),
                              O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) throw cubeflat::file_error(open_failed, errno);
    hidden_.file = std::make_unique<hidden_file>();
    hidden_.file->folder = folder;  // closed by hidden_ from here on, however this ends
    const bool replacing = plan.kind == output_kind::replaced;
    // The file that would be replaced must be one this process may write: replacing what
    // it could not change would be a way around its permissions.
    if (replacing && ::faccessat(folder, name_.c_str(), W_OK, AT_EACCESS) != 0) {
        throw cubeflat::file_error(open_failed, errno);
    }
    const mode_t mode = replacing ? plan.status.st_mode & 0777 : 0666;
    // A folder that takes no unnamed file may still take a named one.
    int error = create_unnamed(mode);
    if (error != 0) error = create_hidden(mode);
    if (error == 0) {
        if (replacing) {
            // Best effort: only a privileged process may give a file to another owner.
            if (plan.status.st_uid != ::geteuid() || plan.status.st_gid != ::getegid()) {
                (void)::fchown(fd_, plan.status.st_uid, plan.status.st_gid);
            }
            // The umask may have taken bits away that the old file had.
            (void)::fchmod(fd_, plan.status.st_mode & 0777);
        }
        return;
    }
    // A folder that takes no new file may still hold a file that can be written where it
    // is; only one with no other name, since writing it changes every name it has.
    if ((error == EACCES || error == EPERM) && plan.single_name) {
        open_in_place(folder, name_, check);
        hidden_.reset();
        return;
    }
    throw cubeflat::file_error(open_failed, error);
}

// Returns 0 with an unnamed file open that /proc can give a name later, or an error number.
int output_file::create_unnamed(mode_t mode) {
    const int fd = process_list.create_unnamed(hidden_.file->folder, mode);
    if (fd < 0) return errno;
    // Without /proc (a chroot, a bare container) an unnamed file could never be linked in.
    struct stat opened {};
    struct stat through_proc {};
    if (::fstat(fd, &opened) != 0 || ::stat(path_of_descriptor(fd).data(), &through_proc) != 0 ||
        !same_file(opened, through_proc)) {
        ::close(fd);
        return ENOENT;
    }
    fd_ = fd;
    unnamed_ = true;
    return 0;
}

// Returns 0 with the hidden file open and listed, or the error number of the failure.
int output_file::create_hidden(mode_t mode) {
    constexpr int attempts = 100;  // names are random: a clash is rare, a second one rarer
    int error = EEXIST;
    for (int attempt = 0; attempt < attempts && error == EEXIST; ++attempt) {
        hidden_.file->name = hidden_name(name_);
        fd_ = process_list.create(*hidden_.file, mode, hidden_.slot);
        if (fd_ >= 0) return 0;
        error = errno;
        // Still listed: removal took the entry, and the name must stay as it is.
        if (hidden_.slot != temporary_files::unlisted) return ECANCELED;
    }
    return error;
}

void output_file::open_in_place(int folder, const std::string& name,
                                const std::function<void()>& check) {
    // Within a folder, the name was found to be a regular file with one name: should it have
    // become a link since, it is not followed. Not emptied yet: see begin_data().
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (folder == AT_FDCWD ? 0 : O_NOFOLLOW);
    fd_ = open_waiting(folder, name.c_str(), flags, 0666, check, /*keep_non_blocking=*/true);
    if (fd_ < 0) throw cubeflat::file_error(open_failed, errno);
    in_place_ = true;
}

std::string output_file::reopen_path() const {
    const proc_path through = path_of_descriptor(fd_);
    struct stat opened {};
    struct stat found {};
    if (unnamed_ || (::fstat(fd_, &opened) == 0 && ::stat(through.data(), &found) == 0 &&
                     same_file(opened, found))) {
        return through.data();
    }
    return replaces() ? folder_of(path_) + hidden_.file->name : path_;
}

void output_file::begin_data() {
    if (!in_place_ || std::exchange(data_begun_, true)) return;
    struct stat info {};
    if (::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode) && ::ftruncate(fd_, 0) != 0) {
        throw cubeflat::write_error(errno);
    }
}

output_file::~output_file() {
    if (fd_ >= 0) ::close(fd_);
    if (replaces() && !unnamed_ && !committed_) {
        ::unlinkat(hidden_.file->folder, hidden_.file->name.c_str(), 0);
    }
    // hidden_ lets go of the list entry as it is destroyed, after the file is gone.
}

// Gives the unnamed file the output's name: straight when the name is free, which leaves no
// moment at which anything else has a name; else through a hidden name renamed over the
// output, since a link cannot replace a name. The hidden name is listed while it exists.
void output_file::link_into_place() {
    hidden_file& file = *hidden_.file;
    if (fresh_) {
        file.name = name_;
        if (process_list.link(file, fd_, /*list=*/false, hidden_.slot) == 0) return;
        // Something took the name meanwhile (or a link to nothing is there): replace it.
        if (errno != EEXIST) throw cubeflat::write_error(errno);
    }
    constexpr int attempts = 100;
    int error = EEXIST;
    for (int attempt = 0; attempt < attempts && error == EEXIST; ++attempt) {
        file.name = hidden_name(name_);
        error = process_list.link(file, fd_, /*list=*/true, hidden_.slot) == 0 ? 0 : errno;
        if (error != 0 && hidden_.slot != temporary_files::unlisted) break;  // removal took it
    }
    if (error != 0) throw cubeflat::write_error(error);
    if (::renameat(file.folder, file.name.c_str(), file.folder, name_.c_str()) != 0) {
        error = errno;
        ::unlinkat(file.folder, file.name.c_str(), 0);
        throw cubeflat::write_error(error);
    }
}

void output_file::commit() {
    begin_data();  // a conversion that wrote nothing still empties a file written in place
    if (unnamed_) {
        // The descriptor stays open to be linked; closing a second one makes the file
        // system report what closing the last one would.
        const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) throw cubeflat::write_error(errno);
        if (::close(copy) != 0 && errno != EINTR) throw cubeflat::write_error(errno);
        link_into_place();
        committed_ = true;
        ::close(std::exchange(fd_, -1));
        return;
    }
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) throw cubeflat::write_error(errno);
    if (!replaces()) return;
    const int folder = hidden_.file->folder;
    if (::renameat(folder, hidden_.file->name.c_str(), folder, name_.c_str()) != 0) {
        throw cubeflat::write_error(errno);
    }
    committed_ = true;
}

}  // namespace cubeflat_engine
