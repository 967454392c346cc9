// Output files: a conversion's CSV on disk, which replaces the old file only once it is whole.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cubeflat.hpp"

namespace cubeflat_engine {

// A hidden file being written: its folder, held open so that the name means the same folder
// however the process's working folder changes meanwhile, and its name in that folder.
struct hidden_file {
    int folder = -1;
    std::string name;
};

// The hidden files of the conversions running in this process, listed so that a signal
// handler or an exit hook can remove them. Nothing here takes a lock: the list is a fixed
// table of pointers that each conversion claims and gives back with atomic operations, and
// removal marks each entry it takes, so it is safe in a signal handler. An entry that
// removal took stays in the table, still pointing at its file's record, which its owner
// then never frees.
class temporary_files {
public:
    static constexpr std::size_t capacity = 4096;  // one per thread the command may start
    static constexpr std::size_t unlisted = capacity;

    // Creates `file` (O_CREAT | O_EXCL, write only, close-on-exec) and lists it. `slot`
    // receives where it is listed, or `unlisted` when the table is full or the creation
    // failed and was unlisted again. Returns the descriptor, or -1 with errno set
    // (ECANCELED once removal has begun). `file` must stay valid, and its folder open, while
    // it is listed.
    int create(const hidden_file& file, mode_t mode, std::size_t& slot) noexcept;

    // Opens a new unnamed file (O_TMPFILE, write only, close-on-exec) in `folder`. Returns
    // the descriptor, or -1 with errno set (ECANCELED once removal has begun).
    int create_unnamed(int folder, mode_t mode) noexcept;

    // Gives the unnamed file open at `fd` the name of `file`, listed as create() lists it,
    // or, with `list` false, unlisted (a name that is the output's own, which removal must
    // never touch). Returns 0, or -1 with errno set (ECANCELED once removal has begun).
    int link(const hidden_file& file, int fd, bool list, std::size_t& slot) noexcept;

    // Takes `file` out of the list. False when removal took it first: removal may still be
    // reading it, so it must never be freed (the process is ending anyway), and the table
    // keeps pointing at it.
    bool forget(std::size_t slot, const hidden_file& file) noexcept;

    // Removes every listed file; with `refuse_new_files`, no new one may be created or
    // linked after it. Async-signal-safe.
    void remove_all(bool refuse_new_files) noexcept;

    // Lets files be created and linked again after a removal that refused them.
    void allow_new_files() noexcept { removing_.store(false); }

private:
    // Runs `make` (which returns a descriptor or 0, or -1 with errno set) while counted as a
    // creation, so that removal waits for it and then finds its file listed.
    template <typename Make>
    int while_creating(const hidden_file* listed, std::size_t& slot, Make make) noexcept;

    // 0: free; else the address of a listed record, with `taken` set once removal took it.
    static constexpr std::uintptr_t taken = 1;
    std::array<std::atomic<std::uintptr_t>, capacity> files_{};
    std::atomic<int> creating_{0};
    std::atomic<bool> removing_{false};
};

// The one list of the process: signals and exit are process-wide, and a handler can reach
// nothing but what is global.
temporary_files& process_temporary_files() noexcept;

// Removes the hidden files of every conversion of this process that is still writing one,
// which then fails instead of putting its file in place. For a process that is about to end:
// a signal handler, where no conversion may create a file or put one in place after it
// (`refuse_new_files`), or the end of an embedded interpreter, after which the process may
// go on converting. Async-signal-safe.
void remove_temporary_files(bool refuse_new_files = true) noexcept;

// Lets conversions create and put files in place again after remove_temporary_files refused
// them: for a new interpreter in a process whose earlier one has ended.
void allow_temporary_files() noexcept;

// True when `output_path` names the same regular file as the one `input` describes, through
// a link or not: converting a table onto itself would lose the table.
bool is_same_file(const struct stat& input, const std::string& output_path) noexcept;

// True when the descriptor `output_fd`, open for writing, writes the regular file that
// `input` describes (`cubeflat t.px >> t.px`): the conversion would write into the table
// it reads.
bool is_same_file(const struct stat& input, int output_fd) noexcept;

// The output file of one conversion. When the path names a regular file, a symbolic link
// to one, a link to nothing, or nothing at all, the CSV goes to a new file that takes the
// path's name only in commit(), once every byte is written: until then the path keeps what
// it had. The new file is unnamed (O_TMPFILE in the output's folder) where the file system
// allows it, so that a process that ends in any way, SIGKILL included, leaves nothing
// behind; commit() links it in under the output's name when that is free, else under a
// hidden name that it then renames over the output, so that the output is never a part of
// the new file. Where the folder refuses unnamed files (or /proc is missing, through which
// an unnamed file is linked), the new file is a hidden one from the start,
// ".NAME.cubeflat-XXXXXX", which the destructor removes when the conversion did not commit.
// The new file has the permission bits of the file it replaces (else those the umask
// leaves), and its owner where the process may give it. A link at the path is replaced, not
// written through, so a link into another file (another table of the same run, say) never
// changes that file.
//
// Anything else is written in place, as it was opened before: a FIFO, a device, a terminal,
// and /dev/stdout, /dev/fd/N and the like, which stand for a file a process has open. So is
// a regular file with a single name in a folder where no new file may be made but the file
// itself may be written. A regular file written in place keeps its bytes until
// begin_data() (the first bytes of the CSV) or commit(): a table that fails before its data
// leaves it as it was.
//
// With `check`, an output written in place is opened without waiting: a FIFO without a
// reader is tried again every short span, `check` called between tries (whatever it throws
// passes on), and its descriptor stays non-blocking, for the sinks to wait on it likewise.
//
// Throws cubeflat::file_error("Failed to open output file") when the output cannot be
// written: an existing file the process may not write, a missing folder, a folder.
class output_file {
public:
    explicit output_file(const std::string& path, const std::function<void()>& check = {});
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;
    ~output_file();

    int fd() const noexcept { return fd_; }
    // True when the output goes to a new file that commit() puts in place of the path.
    bool replaces() const noexcept { return hidden_.file != nullptr; }
    // True when that new file has no name until commit().
    bool unnamed() const noexcept { return unnamed_; }

    // A path that opens the file being written, for a writer that takes only paths (pyarrow):
    // /proc/self/fd/N, or where /proc does not lead to the file, the hidden file's or the
    // output's own path.
    std::string reopen_path() const;

    // To be called before the first byte reaches fd(): a regular file written in place is
    // emptied then, not before. Throws cubeflat::write_error.
    void begin_data();

    // Closes the file and, for a new file, puts it in place of the output. Closing is
    // where a file system may report a write that failed late. Throws cubeflat::write_error.
    void commit();

private:
    int create_unnamed(mode_t mode);
    int create_hidden(mode_t mode);
    void open_in_place(int folder, const std::string& name, const std::function<void()>& check);
    void link_into_place();

    // The hidden file while the process-wide list may hold it: freed only once the list has
    // let go of it.
    struct listed_file {
        std::unique_ptr<hidden_file> file;  // null: the output is written in place
        std::size_t slot = temporary_files::unlisted;
        listed_file() = default;
        listed_file(const listed_file&) = delete;
        listed_file& operator=(const listed_file&) = delete;
        ~listed_file() { reset(); }
        void reset() noexcept;
        void forget() noexcept;  // lets go of the list entry, keeping the record
    };

    const std::string path_;
    std::string name_;  // of the output in its folder
    listed_file hidden_;
    int fd_ = -1;
    bool unnamed_ = false;
    bool fresh_ = false;       // nothing was at the path when the conversion began
    bool in_place_ = false;
    bool data_begun_ = false;  // begin_data() has run
    bool committed_ = false;
};

// Converts the table that `input_fd` reads into `out`, read in pieces as
// cubeflat::convert_descriptor reads it, calling out.begin_data() before the first byte of
// CSV; does not commit, so that the caller may still fail the conversion and keep the old
// file. Throws what convert_descriptor throws, and std::runtime_error("Input and output are
// the same file") when `out` writes the file that `input_fd` reads. Defined with the
// engine's entry points.
cubeflat::result convert_into(int input_fd, output_file& out, const cubeflat::options& how);

// cubeflat::convert, which calls `before_commit` (when set) with what the conversion found
// before the new file takes the output's name: whatever it throws keeps the old file. So a
// caller may fail a table that does not fill its cells and lose nothing. Defined with the
// engine's entry points.
cubeflat::result convert_file(const std::string& input_path, const std::string& output_path,
                              const cubeflat::options& how,
                              const std::function<void(const cubeflat::result&)>& before_commit);

}  // namespace cubeflat_engine
