// Tests of the file-path conversion: which files are opened, created, replaced and written when.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <grp.h>

#include <cerrno>
#include <csignal>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cubeflat.hpp"
#include "engine/output_files.hpp"

namespace fs = std::filesystem;

namespace {

// A fresh folder of its own for each test, named after the test.
class scratch_folder {
public:
    // Builds the folder's path from the process id and the running test's name, so test processes
    // running side by side do not share a folder. It needs a running test: outside one,
    // current_test_info() is null.
    scratch_folder() {
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        // A parameterized test's name holds a slash, as in
        // leaves_the_output_path_as_it_was/read_error_creates_nothing. Left in, it would be read
        // as a subfolder, and the destructor would remove only the inner one.
        for (char& c : name) {
            if (c == '/') c = '_';
        }
        dir = fs::temp_directory_path() / ("cubeflat_test_" + std::to_string(::getpid()) + "_" + name);
        // Process ids come round again, so a folder of the same name may be left from a run that
        // was killed. It has to go before the new one is made, or its files would show up in
        // names().
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    scratch_folder(const scratch_folder&) = delete;
    scratch_folder& operator=(const scratch_folder&) = delete;
    // Uses the overload that reports through an error code, because an exception leaving a
    // destructor would end the whole run. The child processes of the EXPECT_EXIT tests leave
    // through std::exit or a signal, which unwinds no stack, so the folder remains for the parent
    // to inspect and remove.
    ~scratch_folder() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    std::string path(const std::string& name) const { return (dir / name).string(); }

    // The names the folder holds, hidden ones included.
    std::set<std::string> names() const {
        std::set<std::string> found;
        // directory_iterator leaves out only "." and "..", so a temporary file with a leading dot
        // counts too. Tests compare this set before and after a conversion to find leftovers.
        for (const auto& entry : fs::directory_iterator(dir)) found.insert(entry.path().filename());
        return found;
    }

    fs::path dir;
};

// Replaces what the file held. The stream is a temporary that dies at the end of the statement, so
// the bytes are flushed and the file closed before the function returns.
void write_file(const std::string& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// Gives the same empty string for a missing file as for an empty one, so tests that care about the
// difference ask fs::exists or names() as well. On a FIFO it reads until the writing side is
// closed.
std::string read_file(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Turns the outcome of a call into text that can be compared: the exception's message, or "no
// error" when the call returns. The exception's type is lost, so tests that need it use
// EXPECT_THROW or file_error_of.
std::string message_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// The message and the error number of the file_error that `call` throws.
std::pair<std::string, int> file_error_of(const std::function<void()>& call) {
    // Handlers are tried in the order written, so the one for file_error has to stand before the
    // general one, which would otherwise take it and lose the error number.
    try {
        call();
    } catch (const cubeflat::file_error& e) {
        return {e.what(), e.error_number()};
    } catch (const std::exception& e) {
        // The prefix keeps an exception of another type from passing a comparison, even if its
        // text were the expected one.
        return {std::string("not a file_error: ") + e.what(), 0};
    }
    return {"no error", 0};
}

// Asks lstat rather than stat, so a symbolic link is reported as S_IFLNK and not as what it leads
// to. A path that does not exist gives 0, which equals none of the kinds the tests expect.
mode_t kind_of(const std::string& p) {
    struct stat info {};
    if (::lstat(p.c_str(), &info) != 0) return 0;
    return info.st_mode & S_IFMT;
}

// A device node of the kernel's memory devices (1,3: null, 1,7: full), or false where this
// process may not make one.
bool make_device(const std::string& p, unsigned minor) {
    // Making a device node takes a privilege that ordinary users lack, so callers treat false as a
    // reason to skip the test. An existing file of that name also gives false.
    return ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, minor)) == 0;
}

// Sets or clears a file's immutable flag; false where the file system or the process
// cannot.
bool set_immutable(const std::string& p, bool on) {
    // O_NONBLOCK keeps the open from waiting for a peer if the path is a FIFO. Reading rights are
    // enough here, since the flags are changed by ioctl and not by a write.
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        // Changes one bit of the flags just read, because FS_IOC_SETFLAGS stores the whole word:
        // setting the immutable bit alone would drop the file's other flags.
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

// Keeps a file immutable for its own life, so that a failing test still leaves a folder
// that can be removed.
class immutable_while_alive {
public:
    // Members are initialized in the order of their declaration, so path_ already holds the moved
    // string when set_ is computed from it. Swapping the two declarations would pass an unset
    // path.
    explicit immutable_while_alive(std::string p) : path_(std::move(p)), set_(set_immutable(path_, true)) {}
    immutable_while_alive(const immutable_while_alive&) = delete;
    immutable_while_alive& operator=(const immutable_while_alive&) = delete;
    ~immutable_while_alive() {
        // Clears the flag only if this object managed to set it. Tests hold the object as a local
        // variable, which dies before the fixture's folder, so the flag is gone by the time
        // remove_all needs to delete the file.
        if (set_) set_immutable(path_, false);
    }
    bool set() const noexcept { return set_; }

private:
    std::string path_;
    bool set_;
};

bool is_hidden_output_of(const std::string& name, const std::string& output_name) {
    // The output name goes into the pattern as it is, so the caller escapes its dots, as in
    // "t\\.csv". A name such as .t.csv.cubeflat-a1B2c3 matches, while one with five or seven
    // characters after the dash does not.
    return std::regex_match(name, std::regex("\\." + output_name + "\\.cubeflat-[A-Za-z0-9]{6}"));
}

// True when files without a name (O_TMPFILE) may be made in `folder`.
bool takes_unnamed_files(const fs::path& folder) {
    // Tries the thing itself, since support depends on the file system behind the folder. The file
    // made here has no name and vanishes when the descriptor is closed, so the probe leaves no
    // trace.
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// A folder of a file system that refuses unnamed files, where an output is written under a
// hidden name: a FUSE mirror (bindfs) of a folder beside it, mounted for the object's life.
// mounted() is false where bindfs or FUSE is missing.
class named_files_folder {
public:
    // Both folders lie inside `base`, the test's scratch folder, so the mount has to be gone
    // before that folder is removed. Tests ensure this by holding the object as a local variable,
    // which is destroyed before the fixture.
    explicit named_files_folder(const fs::path& base)
        : source_(base / "mirrored"), dir(base / "named") {
        fs::create_directories(source_);
        fs::create_directories(dir);
        // Without hard_remove, libfuse renames a file that is deleted while still open to a
        // .fuse_hidden name, and names() would list that one as a leftover. The single quotes
        // protect spaces in the paths from the shell.
        const std::string mount = "bindfs -o hard_remove '" + source_.string() + "' '" + dir.string() + "' 2>/dev/null";
        // The shell gives a nonzero status both when bindfs is not installed and when the mount
        // fails, so one comparison covers both.
        mounted_ = std::system(mount.c_str()) == 0;
        if (mounted_ && takes_unnamed_files(dir)) {
            unmount();  // this FUSE takes unnamed files: it shows nothing of the named ones
            mounted_ = false;
        }
    }
    named_files_folder(const named_files_folder&) = delete;
    named_files_folder& operator=(const named_files_folder&) = delete;
    ~named_files_folder() {
        if (mounted_) unmount();
    }
    bool mounted() const noexcept { return mounted_; }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    std::set<std::string> names() const {
        std::set<std::string> found;
        // Lists the folder through the mount and not the mirrored one behind it, so the tests see
        // what another user of that file system would see.
        for (const auto& entry : fs::directory_iterator(dir)) found.insert(entry.path().filename());
        return found;
    }

private:
    void unmount() const {
        const std::string command = "umount '" + dir.string() + "' 2>/dev/null";
        (void)std::system(command.c_str());
    }
    fs::path source_;

public:
    // The destructor unmounts by this path, so it must stay what it was when the mount was made.
    const fs::path dir;

private:
    // True while a mount that refuses unnamed files is in place. The destructor goes by it, so a
    // mount already undone in the constructor is not unmounted twice.
    bool mounted_ = false;
};

class file_conversion : public testing::Test {
protected:
    std::string path(const std::string& name) const { return folder.path(name); }
    scratch_folder folder;
    // A reference into `folder`, which therefore has to be declared first.
    const fs::path& dir = folder.dir;
};

// Two cells, a with code 1 and b with code 2, holding 5 and 6. The lines end in CR LF on purpose,
// so that a carriage return carried over into the CSV would break the comparisons.
const std::string table =
    "STUB=\"d\";\r\nVALUES(\"d\")=\"a\",\"b\";\r\nCODES(\"d\")=\"1\",\"2\";\r\nDATA=\r\n5 6;\r\n";

TEST_F(file_conversion, writes_the_csv_with_line_feeds_only) {
    write_file(path("t.px"), table);
    // The first flag asks for codes beside labels: d becomes the two columns d_code and d_label.
    // With false, as in the next test, a single column d holds the label.
    cubeflat::convert(path("t.px"), path("t.csv"), true, true);
    EXPECT_EQ(read_file(path("t.csv")), "d_code,d_label,value\n1,a,5\n2,b,6\n");
}

TEST_F(file_conversion, truncates_a_longer_existing_output) {
    write_file(path("t.px"), table);
    // The new CSV is 16 bytes long, so any of the 10000 old bytes that outlived the conversion
    // would show behind it.
    write_file(path("t.csv"), std::string(10000, 'x'));
    cubeflat::convert(path("t.px"), path("t.csv"), false, true);
    EXPECT_EQ(read_file(path("t.csv")), "d,value\na,5\nb,6\n");
}

// Checks both starting points: with no output there, none may appear, and with an earlier one, its
// bytes must survive. An output opened before the input was known to exist would fail one or the
// other.
TEST_F(file_conversion, missing_input_leaves_the_output_untouched) {
    EXPECT_EQ(message_of([&] { cubeflat::convert(path("none.px"), path("new.csv"), false, true); }),
              "Failed to open input file");
    EXPECT_FALSE(fs::exists(path("new.csv")));
    write_file(path("old.csv"), "keep");
    EXPECT_THROW(cubeflat::convert(path("none.px"), path("old.csv"), false, true), std::runtime_error);
    EXPECT_EQ(read_file(path("old.csv")), "keep");
}

TEST_F(file_conversion, output_in_a_missing_folder_fails_to_open) {
    write_file(path("t.px"), table);
    EXPECT_EQ(message_of([&] { cubeflat::convert(path("t.px"), path("no/such/t.csv"), false, true); }),
              "Failed to open output file");
}

TEST_F(file_conversion, a_directory_as_input_fails_to_open_and_touches_no_output) {
    fs::create_directories(path("folder.px"));
    EXPECT_EQ(message_of([&] { cubeflat::convert(path("folder.px"), path("t.csv"), false, true); }),
              "Failed to open input file");
    EXPECT_FALSE(fs::exists(path("t.csv")));
}

TEST_F(file_conversion, a_read_error_of_a_stream_reaches_the_caller) {
    // a directory opened as a stream: the read fails, and that is an error, not an empty table
    fs::create_directories(path("folder.px"));
    std::ifstream in(path("folder.px"), std::ios::binary);
    std::ostringstream out;
    if (!in) GTEST_SKIP() << "this system refuses to open a directory as a stream";
    // The error must surface as an exception of the stream library, and no header may have been
    // written by then, which the empty `out` confirms.
    EXPECT_THROW(cubeflat::convert_stream_binary(in, out, false, true), std::ios_base::failure);
    EXPECT_EQ(out.str(), "");
}

TEST_F(file_conversion, a_nul_byte_in_a_path_opens_nothing) {
    write_file(path("t.px"), table);
    // The system sees a path only up to its first NUL byte, so this one would open the existing
    // t.px. The byte is appended as a std::string of length one because the literal "\0" would
    // count as an empty string.
    const std::string with_nul = path("t.px") + std::string(1, '\0') + "x";
    EXPECT_THROW(cubeflat::convert(with_nul, path("t.csv"), false, true), std::invalid_argument);
    EXPECT_FALSE(fs::exists(path("t.csv")));
    // Cut at the NUL, this path would be t.csv, so the check below it looks for a file of exactly
    // that name.
    const std::string out_with_nul = path("t.csv") + std::string(1, '\0') + "x";
    EXPECT_EQ(message_of([&] { cubeflat::convert(path("t.px"), out_with_nul, false, true); }),
              "Path contains a NUL byte");
    EXPECT_FALSE(fs::exists(path("t.csv")));
}

TEST_F(file_conversion, converting_a_file_onto_itself_keeps_the_file) {
    write_file(path("t.px"), table);
    fs::create_symlink(path("t.px"), path("link.px"));
    // Three spellings of one file: the same path, a symbolic link, and a path with "/./" in it.
    // Comparing the strings would catch only the first. The link matters most, since a link at the
    // output path is otherwise replaced and not followed.
    for (const std::string& output : {path("t.px"), path("link.px"), dir.string() + "/./t.px"}) {
        EXPECT_EQ(message_of([&] { cubeflat::convert(path("t.px"), output, false, true); }),
                  "Input and output are the same file");
        EXPECT_EQ(read_file(path("t.px")), table);
    }
}

TEST_F(file_conversion, a_large_file_converts_whole) {
    std::string px = "STUB=\"d\";\nVALUES(\"d\")=";
    std::string expected = "d,value\n";
    constexpr int cells = 400000;  // several MB of input and output, past every buffer size
    // Builds the quoted labels "0" to "399999", separated by commas, with a semicolon after the
    // last one to end the VALUES entry.
    for (int i = 0; i < cells; ++i) px += "\"" + std::to_string(i) + "\"" + (i + 1 < cells ? "," : ";\n");
    px += "DATA=\n";
    for (int i = 0; i < cells; ++i) {
        // Each value is seven times its label, so a cell lost, doubled or moved at the edge of a
        // buffer changes the text from there on. The largest, 399999 * 7 = 2799993, fits an int.
        px += std::to_string(i * 7) + "\n";
        expected += std::to_string(i) + "," + std::to_string(i * 7) + "\n";
    }
    write_file(path("t.px"), px);
    cubeflat::convert(path("t.px"), path("t.csv"), false, true);
    EXPECT_EQ(read_file(path("t.csv")), expected);
}

// Makes a table with one line per cell: many_cells(3) has the labels "0", "1", "2" and the data "0
// 1 2 ". The values repeat after 97 cells and so stay at two digits. With 400000 cells the CSV
// comes to about 3.8 MB.
std::string many_cells(int cells) {
    std::string px = "STUB=\"d\";\nVALUES(\"d\")=";
    for (int i = 0; i < cells; ++i) px += "\"" + std::to_string(i) + "\"" + (i + 1 < cells ? "," : ";\nDATA=\n");
    for (int i = 0; i < cells; ++i) px += std::to_string(i % 97) + " ";
    return px;
}

TEST_F(file_conversion, a_descriptor_gets_the_same_bytes_and_stays_open) {
    for (const int cells : {3, 400000}) {  // one piece written at once; many through the writer
        const std::string px = many_cells(cells);
        std::ostringstream expected;
        cubeflat::convert_text(px, expected, true, true);
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        std::string received;
        // The pipe has to be emptied while the conversion runs. It holds far less than the large
        // table's CSV, so without this thread the writer would block for good once the pipe was
        // full.
        std::thread reader([&] {
            char block[65536];
            ssize_t got = 0;
            while ((got = ::read(ends[0], block, sizeof block)) > 0) received.append(block, got);
        });
        cubeflat::convert_text_to_descriptor(px, ends[1], true, true);
        EXPECT_NE(::fcntl(ends[1], F_GETFD), -1);  // still open: closing it is the caller's
        ::close(ends[1]);
        // The thread ends when read() returns 0, which happens only after the write end has been
        // closed. Joining before that close would wait forever.
        reader.join();
        ::close(ends[0]);
        EXPECT_EQ(received.size(), expected.str().size());
        // Compared as a truth value, so that a mismatch does not print megabytes. The sizes are
        // compared separately to give a failure some detail.
        EXPECT_TRUE(received == expected.str()) << "cells: " << cells;
    }
}

// The error keeps the reason, so that a caller can end quietly when its reader has left.
TEST_F(file_conversion, a_failed_descriptor_write_says_why) {
    // By default SIGPIPE ends the process that writes to a pipe without a reader. Ignored, the
    // write fails with EPIPE instead, and the conversion can report it. The earlier handling is
    // put back after the loop.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    for (const int cells : {3, 400000}) {
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        ::close(ends[0]);
        try {
            cubeflat::convert_text_to_descriptor(many_cells(cells), ends[1], false, true);
            ADD_FAILURE() << "no error for a pipe without a reader";
        } catch (const cubeflat::write_error& e) {
            EXPECT_EQ(e.error_number(), EPIPE);
            EXPECT_STREQ(e.what(), "Failed to write output file");
        }
        ::close(ends[1]);
    }
    std::signal(SIGPIPE, previous);
    // A node of our own, so that a conversion that replaced its output by path could never
    // touch the machine's device.
    const std::string node = path("full");
    // Minor number 7 is the device on which a write fails with ENOSPC. Skipping here loses only
    // this second half, since the pipe checks above have already run.
    if (!make_device(node, 7)) GTEST_SKIP() << "cannot make a device node here";
    const int full = ::open(node.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    try {
        cubeflat::convert_text_to_descriptor(many_cells(400000), full, false, true);
        ADD_FAILURE() << "no error for a full device";
    } catch (const cubeflat::write_error& e) {
        EXPECT_EQ(e.error_number(), ENOSPC);
    }
    ::close(full);
}

TEST_F(file_conversion, every_way_in_returns_what_it_found) {
    // Three labels but only two values, so every overload must report 2 values and 3 cells. The
    // CSVs then end after b, and c gets no line.
    const std::string px = "STUB=\"d\";\nVALUES(\"d\")=\"a\",\"b\",\"c\";\nDATA=\n1 2\n";
    write_file(path("t.px"), px);
    const cubeflat::options how;
    std::vector<cubeflat::result> found;
    found.push_back(cubeflat::convert(path("t.px"), path("t.csv"), how));
    std::istringstream in(px);
    std::ostringstream out;
    found.push_back(cubeflat::convert_stream_binary(in, out, how));
    // Writes into the same `out` as the stream conversion before it, which does no harm because
    // the text is not examined, only the returned result.
    found.push_back(cubeflat::convert_text(px, out, how));
    const int fd = ::open(path("fd.csv").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    found.push_back(cubeflat::convert_text_to_descriptor(px, fd, how));
    ::close(fd);
    for (const cubeflat::result& r : found) {
        EXPECT_EQ(r.values, 2u);
        EXPECT_EQ(r.cells, 3u);
        EXPECT_FALSE(r.fills_its_cells());
    }
    EXPECT_EQ(read_file(path("t.csv")), "d,value\na,1\nb,2\n");
    EXPECT_EQ(read_file(path("fd.csv")), "d,value\na,1\nb,2\n");
}

TEST_F(file_conversion, text_is_decoded_before_the_output_is_made) {
    // With "auto" the code page comes from the file's own CODEPAGE entry. Byte 0x80 is the euro
    // sign in windows-1252, which is E2 82 AC in UTF-8.
    cubeflat::options how;
    how.code_page = "auto";
    write_file(path("ok.px"), "CODEPAGE=\"windows-1252\";\nSTUB=\"a\";\nVALUES(\"a\")=\"\x80\";\nDATA=\n1;\n");
    cubeflat::convert(path("ok.px"), path("ok.csv"), how);
    EXPECT_EQ(read_file(path("ok.csv")), "a,value\n\xE2\x82\xAC,1\n");
    // Byte 0x81 stands for no character in windows-1252, so decoding must fail. It lies in the
    // VALUES entry, the third line after CODEPAGE and STUB, which is the line the message names.
    // No output may exist afterwards, not even an empty one.
    write_file(path("bad.px"), "CODEPAGE=\"windows-1252\";\nSTUB=\"a\";\nVALUES(\"a\")=\"x\x81\";\nDATA=\n1;\n");
    EXPECT_EQ(message_of([&] { cubeflat::convert(path("bad.px"), path("bad.csv"), how); }),
              "Byte 0x81 on line 3 does not decode as windows-1252");
    EXPECT_FALSE(fs::exists(path("bad.csv")));
}

// --- the output path keeps what it had until the new CSV is whole ------------------------

// A table whose CSV runs to several pieces of output.
const std::string big_table = many_cells(400000);

struct keep_case {
    // Becomes the last part of the test's name, where GoogleTest accepts only letters, digits and
    // underscores.
    const char* name;
    // Writes the input into the folder and returns the path to convert.
    std::string (*input)(const scratch_folder&);
    bool old_output;  // whether an earlier CSV is there before the call
    bool interrupt;   // whether the conversion is stopped from its interrupt check
    const char* message;
};

// GoogleTest finds this by the type of its argument and uses it to print the parameter. Without
// it, a failing case would be shown as the raw bytes of the struct. The other case types have one
// for the same reason.
void PrintTo(const keep_case& c, std::ostream* os) { *os << c.name; }

// A type of its own, so that a test can tell that the exception thrown by its check came back to
// the caller unchanged, and not some error of the conversion.
struct stopped : std::runtime_error {
    stopped() : std::runtime_error("stopped") {}
};

class failed_conversion : public testing::TestWithParam<keep_case> {
protected:
    scratch_folder folder;
};

TEST_P(failed_conversion, leaves_the_output_path_as_it_was) {
    const keep_case& c = GetParam();
    const std::string input = c.input(folder);
    if (input.empty()) GTEST_SKIP() << "this system has no such input";
    const std::string output = folder.path("t.csv");
    if (c.old_output) write_file(output, "an earlier CSV\n");
    // Taken after the input and the earlier CSV are written, so any difference later is the
    // conversion's doing.
    const std::set<std::string> before = folder.names();
    cubeflat::options how;
    int checks = 0;
    if (c.interrupt) {
        // Throws at the first call and counts the calls. A count of 1 at the end shows both that
        // the conversion asked at all and that it did not go on to ask again after the exception.
        how.check_interrupt = [&checks] {
            ++checks;
            throw stopped();
        };
    }
    EXPECT_EQ(message_of([&] { cubeflat::convert(input, output, how); }), c.message);
    EXPECT_EQ(folder.names(), before);  // no hidden file left behind
    if (c.old_output) {
        EXPECT_EQ(read_file(output), "an earlier CSV\n");
    }
    EXPECT_EQ(checks, c.interrupt ? 1 : 0);
}

std::string table_without_data(const scratch_folder& f) {
    write_file(f.path("t.px"), "STUB=\"d\";\nVALUES(\"d\")=\"a\";\n");
    return f.path("t.px");
}

// The size matters for the interrupted cases: the conversion has to run long enough to call its
// interrupt check at least once.
std::string large_table(const scratch_folder& f) {
    write_file(f.path("t.px"), big_table);
    return f.path("t.px");
}

// Opens as a file and fails at the first read.
std::string unreadable_file(const scratch_folder&) {
    // Opening the process's own memory succeeds, but a read from offset 0 fails because nothing is
    // mapped there. The probe returns an empty path where even the open is refused, and the test
    // then skips.
    const int fd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    ::close(fd);
    return "/proc/self/mem";
}

// Each kind of failure appears twice, over an earlier CSV and with none, because keeping an old
// file and creating no new one can go wrong separately.
INSTANTIATE_TEST_SUITE_P(
    cases, failed_conversion,
    testing::Values(
        keep_case{"no_data_section_over_an_earlier_csv", table_without_data, true, false,
                  "DATA= section not found in PX file"},
        keep_case{"no_data_section_creates_nothing", table_without_data, false, false,
                  "DATA= section not found in PX file"},
        keep_case{"read_error_over_an_earlier_csv", unreadable_file, true, false,
                  "Failed to read input file"},
        keep_case{"read_error_creates_nothing", unreadable_file, false, false,
                  "Failed to read input file"},
        keep_case{"interrupted_over_an_earlier_csv", large_table, true, true, "stopped"},
        keep_case{"interrupted_creates_nothing", large_table, false, true, "stopped"}),
    [](const auto& info) { return std::string(info.param.name); });

// A file that stops growing after a few MB: the conversion reports the failure instead of
// running on, and the earlier CSV stays.
TEST_F(file_conversion, a_write_failing_late_keeps_the_earlier_csv) {
    write_file(path("t.px"), big_table);
    write_file(path("t.csv"), "an earlier CSV\n");
    // 1060921 bytes, well below the 3.8 MB of the whole CSV. The failure therefore comes after a
    // good part has been written, and not at a round block size.
    constexpr rlim_t limit = (rlim_t{1} << 20) + 12345;
    // Runs in the child process that EXPECT_EXIT starts, so the file size limit and the ignored
    // signal do not carry over to the tests that follow.
    const auto convert_under_the_limit = [&] {
        std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead of killing
        const rlimit file_size{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &file_size);
        const auto [message, error] =
            file_error_of([&] { cubeflat::convert(path("t.px"), path("t.csv"), false, true); });
        // Whatever the child stores in its variables is lost to the parent, so it reports through
        // its error output, which EXPECT_EXIT matches against the pattern. The anchors ^ and $
        // allow no other text around it.
        std::fprintf(stderr, "%s: %d", message.c_str(), error);
        std::exit(0);
    };
    EXPECT_EXIT(convert_under_the_limit(), testing::ExitedWithCode(0),
                "^Failed to write output file: " + std::to_string(EFBIG) + "$");
    EXPECT_EQ(read_file(path("t.csv")), "an earlier CSV\n");
    EXPECT_EQ(folder.names(), (std::set<std::string>{"t.csv", "t.px"}));
}

// Written in place, a descriptor that stops growing keeps the pieces before the failure,
// in order.
TEST_F(file_conversion, a_descriptor_write_failing_late_keeps_what_came_before_it) {
    // With every value 7, the CSV has 8 bytes of header, 5888890 digits of labels and 3 more bytes
    // per line, 8888898 in all.
    constexpr int cells = 1000000;
    std::string px = "STUB=\"d\";\nVALUES(\"d\")=";
    for (int i = 0; i < cells; ++i) px += "\"" + std::to_string(i) + "\"" + (i + 1 < cells ? "," : ";\nDATA=\n");
    std::string expected = "d,value\n";
    for (int i = 0; i < cells; ++i) {
        px += "7 ";
        expected += std::to_string(i) + ",7\n";
    }
    // The limit is 5242880 + 12345 = 5255225 bytes. The lines up to 99999 end at byte 788898, and
    // after them each line takes 9 bytes, so the cut falls 5 bytes into the line "596258,7".
    constexpr rlim_t limit = (rlim_t{5} << 20) + 12345;  // in the middle of a line
    // Makes sure that at least 2 MB are still to come when the limit is hit, so the failure
    // happens in the middle of the output and not on its last piece. Changing `cells` or `limit`
    // has to keep this true.
    ASSERT_GT(expected.size(), limit + (2u << 20));
    const auto convert_under_the_limit = [&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit file_size{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &file_size);
        const int fd = ::open(path("t.csv").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const auto [message, error] =
            file_error_of([&] { cubeflat::convert_text_to_descriptor(px, fd, false, true); });
        std::fprintf(stderr, "%s: %d", message.c_str(), error);
        std::exit(0);
    };
    EXPECT_EXIT(convert_under_the_limit(), testing::ExitedWithCode(0),
                "^Failed to write output file: " + std::to_string(EFBIG) + "$");
    const std::string written = read_file(path("t.csv"));
    // A write that crosses the limit is cut short at it, and the next one fails with EFBIG. The
    // file must therefore be exactly as long as the limit: a shorter one would have lost bytes
    // that came before the failure.
    ASSERT_EQ(written.size(), limit);
    EXPECT_TRUE(written == expected.substr(0, limit));  // not printed: megabytes
}

// What a reader of the output's folder sees while the conversion runs, in `names_of`.
struct seen_during {
    std::set<std::string> names;
    std::string old_csv;
};

// Uses the interrupt check as a window into a running conversion: the check is called on the way,
// looks at the folder and lets the conversion go on to its normal end.
seen_during convert_watching(const std::string& input, const std::string& output,
                             const std::function<std::set<std::string>()>& names_of) {
    std::optional<seen_during> seen;
    cubeflat::options how;
    how.check_interrupt = [&] {
        // Keeps what the first call saw and ignores later ones, so the big file is not held up by
        // listing the folder again and again.
        if (!seen) seen = seen_during{names_of(), read_file(output)};
    };
    cubeflat::convert(input, output, how);
    // If the conversion never called the check, the returned text differs from any CSV the tests
    // wrote, so the caller's comparison fails instead of passing on an empty observation.
    return seen.value_or(seen_during{{}, "the check was never called"});
}

std::string big_csv() {
    std::ostringstream expected;
    // Gets the reference text by the in-memory route, which touches no file. The tests compare it
    // with files made under default options, so those must mean the same layout as the flags false
    // and true given here.
    cubeflat::convert_text(big_table, expected, false, true);
    return expected.str();
}

// The new file has no name at all until it is whole.
TEST_F(file_conversion, during_a_conversion_the_folder_shows_the_old_csv_and_nothing_else) {
    // Asked of the test's own folder, because the answer belongs to its file system and can differ
    // from one temporary folder to another.
    if (!takes_unnamed_files(dir)) GTEST_SKIP() << "this file system makes no unnamed files";
    write_file(path("t.px"), big_table);
    write_file(path("t.csv"), "an earlier CSV\n");
    const seen_during seen = convert_watching(path("t.px"), path("t.csv"), [&] { return folder.names(); });
    EXPECT_EQ(seen.names, (std::set<std::string>{"t.csv", "t.px"}));
    EXPECT_EQ(seen.old_csv, "an earlier CSV\n");
    EXPECT_EQ(folder.names(), (std::set<std::string>{"t.csv", "t.px"}));
    EXPECT_TRUE(read_file(path("t.csv")) == big_csv());
}

// Where the file system refuses unnamed files, the new file has a hidden name beside the old.
TEST_F(file_conversion, during_a_conversion_without_unnamed_files_the_folder_shows_a_hidden_file) {
    const named_files_folder named(dir);
    if (!named.mounted()) GTEST_SKIP() << "no bindfs or FUSE here";
    write_file(named.path("t.px"), big_table);
    write_file(named.path("t.csv"), "an earlier CSV\n");
    const seen_during seen = convert_watching(named.path("t.px"), named.path("t.csv"), [&] { return named.names(); });
    // The input, the earlier CSV and one hidden file. This is an ASSERT because the loop below
    // would find nothing to check, and pass, if the hidden file were absent.
    ASSERT_EQ(seen.names.size(), 3u);
    EXPECT_EQ(seen.names.count("t.px") + seen.names.count("t.csv"), 2u);
    for (const std::string& name : seen.names) {
        if (name != "t.px" && name != "t.csv") {
            EXPECT_TRUE(is_hidden_output_of(name, "t\\.csv")) << name;
        }
    }
    EXPECT_EQ(seen.old_csv, "an earlier CSV\n");
    EXPECT_EQ(named.names(), (std::set<std::string>{"t.csv", "t.px"}));
    EXPECT_TRUE(read_file(named.path("t.csv")) == big_csv());
}

// SIGKILL runs no handler: an unnamed file goes with the process, and the output stays.
struct kill_case {
    const char* name;
    bool old_output;
};

void PrintTo(const kill_case& c, std::ostream* os) { *os << c.name; }

class killed_outright : public testing::TestWithParam<kill_case> {
protected:
    scratch_folder folder;
};

TEST_P(killed_outright, leaves_nothing_behind) {
    if (!takes_unnamed_files(folder.dir)) GTEST_SKIP() << "this file system makes no unnamed files";
    write_file(folder.path("t.px"), big_table);
    if (GetParam().old_output) write_file(folder.path("t.csv"), "an earlier CSV\n");
    // The comparison afterwards is made by the parent process, as the child is dead by then and
    // cannot have tidied up.
    const std::set<std::string> before = folder.names();
    const auto killed_while_writing = [&] {
        cubeflat::options how;
        // The process ends inside the first check, in the middle of the conversion. The
        // std::exit(0) further down is reached only if no check came, and that fails the
        // expectation of a death by SIGKILL.
        how.check_interrupt = [] { ::raise(SIGKILL); };
        cubeflat::convert(folder.path("t.px"), folder.path("t.csv"), how);
        std::exit(0);
    };
    EXPECT_EXIT(killed_while_writing(), testing::KilledBySignal(SIGKILL), "");
    EXPECT_EQ(folder.names(), before);
    if (GetParam().old_output) {
        EXPECT_EQ(read_file(folder.path("t.csv")), "an earlier CSV\n");
    }
}

INSTANTIATE_TEST_SUITE_P(cases, killed_outright,
                         testing::Values(kill_case{"over_an_earlier_csv", true},
                                         kill_case{"with_no_file_yet", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(file_conversion, the_interrupt_check_stops_a_descriptor_conversion_early) {
    const std::string out = path("t.csv");
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    cubeflat::options how;
    how.check_interrupt = [] { throw stopped(); };
    // Expected by type, which shows that the check's own exception comes through and is not turned
    // into a write error.
    EXPECT_THROW(cubeflat::convert_text_to_descriptor(big_table, fd, how), stopped);
    ::close(fd);
    std::ostringstream whole;
    cubeflat::convert_text(big_table, whole, false, true);
    // Together with the comparison below, this shows that the conversion stopped early and had
    // written its pieces in order up to that point.
    EXPECT_LT(fs::file_size(out), whole.str().size());
    // what did get written is the start of the CSV, not a mixture
    EXPECT_TRUE(whole.str().compare(0, fs::file_size(out), read_file(out)) == 0);
}

// --- the new file's permission bits and owner -------------------------------------------

struct bits_case {
    const char* name;
    mode_t umask_bits;
    // Without a value, no earlier CSV is made and the result depends on the umask alone. With one,
    // the umask must have no effect.
    std::optional<mode_t> old_bits;  // of the earlier CSV, if there is one
    mode_t expected;
};

void PrintTo(const bits_case& c, std::ostream* os) { *os << c.name; }

class output_permissions : public testing::TestWithParam<bits_case> {
protected:
    scratch_folder folder;
};

TEST_P(output_permissions, are_those_of_the_old_file_else_those_the_umask_leaves) {
    const bits_case& c = GetParam();
    write_file(folder.path("t.px"), table);
    const std::string out = folder.path("t.csv");
    if (c.old_bits) {
        write_file(out, "old");
        ::chmod(out.c_str(), *c.old_bits);
    }
    // The umask belongs to the whole process, so it is put back right after the call. message_of
    // catches what the conversion throws, so the restoring call is reached after a failure too.
    const mode_t previous = ::umask(c.umask_bits);
    const std::string message = message_of([&] { cubeflat::convert(folder.path("t.px"), out, false, true); });
    ::umask(previous);
    ASSERT_EQ(message, "no error");
    struct stat info {};
    ASSERT_EQ(::stat(out.c_str(), &info), 0);
    // The mask 07777 drops the file type but keeps the set-id and sticky bits, so a stray one of
    // those would also be noticed.
    EXPECT_EQ(info.st_mode & 07777, c.expected);
    EXPECT_EQ(read_file(out), "d,value\na,5\nb,6\n");
}

// A new file gets 0666 without the umask's bits: under 027 that is 0640. An earlier file's bits
// stay as they are: 0664 remains 0664 under 077, although that umask would leave a new file only
// 0600.
INSTANTIATE_TEST_SUITE_P(
    cases, output_permissions,
    testing::Values(bits_case{"new_file_under_umask_022", 022, std::nullopt, 0644},
                    bits_case{"new_file_under_umask_027", 027, std::nullopt, 0640},
                    bits_case{"new_file_under_umask_0", 0, std::nullopt, 0666},
                    bits_case{"old_0600_under_umask_022", 022, 0600, 0600},
                    bits_case{"old_0664_under_umask_077", 077, 0664, 0664},
                    bits_case{"old_0755_under_umask_022", 022, 0755, 0755}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(file_conversion, a_replaced_file_keeps_its_owner_when_the_process_may_give_it) {
    if (::geteuid() != 0) GTEST_SKIP() << "only a privileged process may give a file away";
    write_file(path("t.px"), table);
    write_file(path("t.csv"), "old");
    // Ids other than the process's own, so that a new file merely created by the process would
    // fail the comparison. Numeric ids need no matching account.
    ASSERT_EQ(::chown(path("t.csv").c_str(), 4321, 4322), 0);
    cubeflat::convert(path("t.px"), path("t.csv"), false, true);
    struct stat info {};
    ASSERT_EQ(::stat(path("t.csv").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 4321u);
    EXPECT_EQ(info.st_gid, 4322u);
}

// --- links at the output path are replaced, and what they lead to is left alone --------

struct link_case {
    const char* name;
    // Makes "t.csv" some kind of link in the folder.
    void (*make)(const scratch_folder&);
    // What else the folder holds afterwards, and with which bytes (unchanged).
    std::set<std::string> others;
};

void PrintTo(const link_case& c, std::ostream* os) { *os << c.name; }

class link_at_the_output : public testing::TestWithParam<link_case> {
protected:
    scratch_folder folder;
};

TEST_P(link_at_the_output, is_replaced_not_followed) {
    const link_case& c = GetParam();
    write_file(folder.path("t.px"), table);
    c.make(folder);
    cubeflat::convert(folder.path("t.px"), folder.path("t.csv"), false, true);
    // kind_of does not follow links, so a regular file here means that the link itself is gone
    // from the path.
    EXPECT_EQ(kind_of(folder.path("t.csv")), static_cast<mode_t>(S_IFREG));
    EXPECT_EQ(read_file(folder.path("t.csv")), "d,value\na,5\nb,6\n");
    // The folder must hold exactly the input, the new CSV and what the case made. This also
    // catches a temporary file left behind and a file created at the far end of a link.
    std::set<std::string> expected = c.others;
    expected.insert({"t.px", "t.csv"});
    EXPECT_EQ(folder.names(), expected);
    if (c.others.count("other.txt") != 0) {
        EXPECT_EQ(read_file(folder.path("other.txt")), "another file");
    }
    EXPECT_EQ(read_file(folder.path("t.px")), table);
}

// Following the link would betray itself differently in each case: the CSV would land in
// other.txt, or, for the link to nothing, a file missing.txt would appear.
INSTANTIATE_TEST_SUITE_P(
    cases, link_at_the_output,
    testing::Values(
        link_case{"symbolic_link_to_another_file",
                  [](const scratch_folder& f) {
                      write_file(f.path("other.txt"), "another file");
                      // A relative target is looked up from the folder of the link and not from
                      // the working folder, so the bare name is enough.
                      fs::create_symlink("other.txt", f.path("t.csv"));
                  },
                  {"other.txt"}},
        link_case{"link_to_a_link_to_another_file",
                  [](const scratch_folder& f) {
                      write_file(f.path("other.txt"), "another file");
                      fs::create_symlink("other.txt", f.path("middle"));
                      fs::create_symlink(f.path("middle"), f.path("t.csv"));
                  },
                  {"other.txt", "middle"}},
        link_case{"hard_link_to_another_file",
                  [](const scratch_folder& f) {
                      write_file(f.path("other.txt"), "another file");
                      // Both names now stand for one file, and t.csv already counts as a regular
                      // file before the call. Only the unchanged bytes of other.txt prove that the
                      // CSV went into a new file.
                      fs::create_hard_link(f.path("other.txt"), f.path("t.csv"));
                  },
                  {"other.txt"}},
        link_case{"link_to_nothing",
                  [](const scratch_folder& f) { fs::create_symlink("missing.txt", f.path("t.csv")); },
                  {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- outputs that are not regular files are written where they are ----------------------

struct in_place_case {
    const char* name;
    // Makes "out" in the folder; false where this system cannot.
    bool (*make)(const scratch_folder&);
    // Taken without following links, so the case with a link to a device expects S_IFLNK and not
    // S_IFCHR.
    mode_t kind;          // of "out" itself, before and after
    const char* message;  // of the conversion
    // Zero means that the conversion is expected to succeed, and `message` is then not looked at.
    int error_number;
    bool large = false;   // a table of many pieces, written by the writer thread
};

void PrintTo(const in_place_case& c, std::ostream* os) { *os << c.name; }

class in_place_output : public testing::TestWithParam<in_place_case> {
protected:
    scratch_folder folder;
};

TEST_P(in_place_output, is_written_and_stays_what_it_was) {
    const in_place_case& c = GetParam();
    write_file(folder.path("t.px"), c.large ? big_table : table);
    if (!c.make(folder)) GTEST_SKIP() << "cannot make this kind of output here";
    // Taken after make(), which may put more than "out" into the folder, as the link to a device
    // does.
    const std::set<std::string> before = folder.names();
    const auto [message, error] =
        file_error_of([&] { cubeflat::convert(folder.path("t.px"), folder.path("out"), false, true); });
    if (c.error_number != 0) {
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(error, c.error_number);
    } else {
        EXPECT_EQ(message, "no error");
    }
    // Shows that the output was not swapped for a regular file: a replaced device would now report
    // S_IFREG, even if the conversion itself had returned without an error.
    EXPECT_EQ(kind_of(folder.path("out")), c.kind);
    EXPECT_EQ(folder.names(), before);
}

INSTANTIATE_TEST_SUITE_P(
    cases, in_place_output,
    testing::Values(
        in_place_case{"null_device", [](const scratch_folder& f) { return make_device(f.path("out"), 3); },
                      S_IFCHR, "", 0},
        in_place_case{"full_device", [](const scratch_folder& f) { return make_device(f.path("out"), 7); },
                      S_IFCHR, "Failed to write output file", ENOSPC},
        // a large table fails too, and stops instead of running on
        in_place_case{"full_device_large_table",
                      [](const scratch_folder& f) { return make_device(f.path("out"), 7); }, S_IFCHR,
                      "Failed to write output file", ENOSPC, true},
        in_place_case{"null_device_large_table",
                      [](const scratch_folder& f) { return make_device(f.path("out"), 3); }, S_IFCHR, "", 0,
                      true},
        in_place_case{"link_to_a_full_device",
                      [](const scratch_folder& f) {
                          if (!make_device(f.path("full"), 7)) return false;
                          // Unlike a link to a regular file, which is replaced, this one is
                          // followed: the write reaches the device and fails with ENOSPC, and the
                          // link is still there afterwards.
                          fs::create_symlink("full", f.path("out"));
                          return true;
                      },
                      S_IFLNK, "Failed to write output file", ENOSPC},
        in_place_case{"folder", [](const scratch_folder& f) { return fs::create_directory(f.path("out")); },
                      S_IFDIR, "Failed to open output file", EISDIR}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(file_conversion, a_fifo_is_written_in_place) {
    write_file(path("t.px"), table);
    ASSERT_EQ(::mkfifo(path("out").c_str(), 0600), 0);
    std::string received;
    // Opening a FIFO for writing waits until someone opens it for reading, so the reader needs a
    // thread of its own. `received` is looked at only after join(), when the thread no longer
    // touches it.
    std::thread reader([&] { received = read_file(path("out")); });
    cubeflat::convert(path("t.px"), path("out"), false, true);
    reader.join();
    EXPECT_EQ(received, "d,value\na,5\nb,6\n");
    EXPECT_EQ(kind_of(path("out")), static_cast<mode_t>(S_IFIFO));
}

// /dev/stdout and /dev/fd/N are links into /proc that stand for a file a process has open:
// the CSV goes to that file, and the link stays.
TEST_F(file_conversion, a_link_to_an_open_file_of_the_process_is_written_through) {
    write_file(path("t.px"), table);
    write_file(path("held.txt"), "old");
    // Opened without O_TRUNC, so "old" is still in the file when the conversion starts.
    const int held = ::open(path("held.txt").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // The target exists only as long as the descriptor is open, so `held` must not be closed
    // before the conversion has returned.
    fs::create_symlink("/proc/self/fd/" + std::to_string(held), path("stdout"));
    const std::string message = message_of([&] { cubeflat::convert(path("t.px"), path("stdout"), false, true); });
    ::close(held);
    EXPECT_EQ(message, "no error");
    EXPECT_EQ(kind_of(path("stdout")), static_cast<mode_t>(S_IFLNK));
    EXPECT_EQ(read_file(path("held.txt")), "d,value\na,5\nb,6\n");
    EXPECT_EQ(folder.names(), (std::set<std::string>{"held.txt", "stdout", "t.px"}));
}

// --- outputs that may not be written ----------------------------------------------------

TEST_F(file_conversion, an_immutable_output_fails_to_open_and_keeps_its_bytes) {
    write_file(path("t.px"), table);
    write_file(path("t.csv"), "an earlier CSV\n");
    // An immutable file can be neither written nor replaced by a rename, not even by root. The
    // refusal is therefore EPERM, unlike the EACCES that missing permission bits give.
    const immutable_while_alive frozen(path("t.csv"));
    if (!frozen.set()) GTEST_SKIP() << "no immutable files here";
    EXPECT_EQ(file_error_of([&] { cubeflat::convert(path("t.px"), path("t.csv"), false, true); }),
              std::make_pair(std::string("Failed to open output file"), EPERM));
    EXPECT_EQ(read_file(path("t.csv")), "an earlier CSV\n");
    EXPECT_EQ(folder.names(), (std::set<std::string>{"t.csv", "t.px"}));
}

// A user who may create files in the folder still may not replace a file they cannot write.
TEST_F(file_conversion, a_read_only_output_fails_to_open_for_a_user_who_may_not_write_it) {
    write_file(path("t.px"), table);
    // The calls below it open the folder to everyone and leave the file readable only. The user in
    // the child could thus create and rename files here, and only the permission bits of t.csv
    // speak against replacing it.
    write_file(path("t.csv"), "an earlier CSV\n");
    ::chmod(path("t.csv").c_str(), 0444);
    ::chmod(path("t.px").c_str(), 0644);
    ::chmod(dir.c_str(), 0777);
    const auto convert_unprivileged = [&] {
        // Permission bits do not hold root back, so root has to become another user first. The
        // order matters: after setuid the process may no longer change its groups. An ordinary
        // user skips all three calls, since && stops at the first false operand.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            std::fprintf(stderr, "cannot drop privileges");
            // A different exit code from the normal one, so that the parent's expectation fails
            // instead of judging a conversion that ran as root.
            std::exit(2);
        }
        const auto [message, error] =
            file_error_of([&] { cubeflat::convert(path("t.px"), path("t.csv"), false, true); });
        std::fprintf(stderr, "%s: %d", message.c_str(), error);
        std::exit(0);
    };
    EXPECT_EXIT(convert_unprivileged(), testing::ExitedWithCode(0),
                "^Failed to open output file: " + std::to_string(EACCES) + "$");
    EXPECT_EQ(read_file(path("t.csv")), "an earlier CSV\n");
    EXPECT_EQ(folder.names(), (std::set<std::string>{"t.csv", "t.px"}));
}

// --- a folder that takes no new file ----------------------------------------------------

// A KEYS table whose third row names no value: it fails after the lines of two rows.
const std::string table_failing_late =
    "STUB=\"s\";\nHEADING=\"h\";\nVALUES(\"s\")=\"a\",\"b\";\nVALUES(\"h\")=\"1\",\"2\";\n"
    "KEYS(\"s\")=VALUES;\nDATA=\n\"a\",1 2\n\"b\",3 4\n\"c\",5 6\n";

struct closed_folder_case {
    const char* name;
    // Points to one of the table constants of this file, which live until the program ends, so the
    // parameter needs no copy of its own.
    const std::string* input;
    bool old_output;
    bool hard_linked;  // the old output has a second name in the folder
    const char* message;
    int error_number;
    const char* expected;  // the output afterwards, where there is one
};

void PrintTo(const closed_folder_case& c, std::ostream* os) { *os << c.name; }

class closed_folder : public testing::TestWithParam<closed_folder_case> {
protected:
    scratch_folder folder;
};

// The message of what `call` throws, and its error number where it is a file_error.
std::pair<std::string, int> error_of(const std::function<void()>& call) {
    // Differs from file_error_of in giving the message of other exceptions without a prefix, with
    // 0 as the number. The closed folder's cases expect errors in the table as well as file errors
    // and need to compare both.
    try {
        call();
    } catch (const cubeflat::file_error& e) {
        return {e.what(), e.error_number()};
    } catch (const std::exception& e) {
        return {e.what(), 0};
    }
    return {"no error", 0};
}

// An output written in place keeps its bytes until the CSV's first bytes come: a table
// that fails before its data changes nothing; one that fails later leaves what it wrote.
TEST_P(closed_folder, writes_a_file_with_one_name_in_place_and_nothing_else) {
    const closed_folder_case& c = GetParam();
    const std::string input = folder.path("t.px");
    write_file(input, *c.input);
    // A folder inside the scratch folder is closed, and not the scratch folder itself, so that the
    // input lies outside and the outer folder can still be cleaned up.
    const fs::path inner = folder.dir / "closed";
    fs::create_directory(inner);
    const std::string out = (inner / "t.csv").string();
    if (c.old_output) write_file(out, "an earlier CSV\n");
    if (c.hard_linked) fs::create_hard_link(out, inner / "other.txt");
    const std::set<std::string> before = [&] {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(inner)) names.insert(entry.path().filename());
        return names;
    }();
    // In an immutable folder no name can be added, removed or renamed, not even by root, but a
    // file already there can still be written. It has to come after the files are made and the
    // names listed.
    const immutable_while_alive frozen(inner.string());
    if (!frozen.set()) GTEST_SKIP() << "no immutable folders here";
    EXPECT_EQ(error_of([&] { cubeflat::convert(input, out, false, true); }),
              std::make_pair(std::string(c.message), c.error_number));
    if (c.old_output) {
        EXPECT_EQ(read_file(out), c.expected);
    }
    if (c.hard_linked) {
        // Both names share one file, so writing t.csv in place would have changed this one too.
        // That is why such an output is refused.
        EXPECT_EQ(read_file((inner / "other.txt").string()), "an earlier CSV\n");
    }
    std::set<std::string> after;
    for (const auto& entry : fs::directory_iterator(inner)) after.insert(entry.path().filename());
    EXPECT_EQ(after, before);
}

const std::string no_data_table = "STUB=\"d\";\nVALUES(\"d\")=\"a\";\n";

INSTANTIATE_TEST_SUITE_P(
    cases, closed_folder,
    testing::Values(
        closed_folder_case{"file_with_one_name", &table, true, false, "no error", 0,
                           "d,value\na,5\nb,6\n"},
        closed_folder_case{"table_without_data_keeps_the_old_bytes", &no_data_table, true, false,
                           "DATA= section not found in PX file", 0, "an earlier CSV\n"},
        closed_folder_case{"table_failing_after_its_first_lines_leaves_them", &table_failing_late, true,
                           false, "line 9: the key \"c\" names no value of \"s\"", 0,
                           "s,h,value\na,1,1\na,2,2\nb,1,3\nb,2,4\n"},
        closed_folder_case{"file_with_two_names", &table, true, true, "Failed to open output file",
                           EPERM, "an earlier CSV\n"},
        closed_folder_case{"no_file_yet", &table, false, false, "Failed to open output file", EPERM,
                           ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A descriptor that writes the very file another reads (cubeflat t.px >> t.px).
TEST_F(file_conversion, a_descriptor_onto_the_file_it_reads_is_refused) {
    write_file(path("t.px"), table);
    // Checks the output with and without O_APPEND. O_TRUNC is left out because it would empty the
    // input at the open, before the conversion could refuse anything.
    for (const int flags : {O_WRONLY | O_APPEND, O_WRONLY}) {
        const int in = ::open(path("t.px").c_str(), O_RDONLY | O_CLOEXEC);
        const int out = ::open(path("t.px").c_str(), flags | O_CLOEXEC);
        ASSERT_GE(in, 0);
        ASSERT_GE(out, 0);
        // Two separate opens give two descriptor numbers for one file, so the refusal has to rest
        // on the identity of the file and not on the numbers.
        EXPECT_EQ(message_of([&] { cubeflat::convert_descriptor(in, out, {}); }),
                  "Input and output are the same file");
        ::close(in);
        ::close(out);
        EXPECT_EQ(read_file(path("t.px")), table);
    }
}

// --- errors carry the system's reason ---------------------------------------------------

struct reason_case {
    const char* name;
    const char* input;   // in the folder, which holds t.px and a folder "sub"
    const char* output;
    const char* message;
    int error_number;
};

void PrintTo(const reason_case& c, std::ostream* os) { *os << c.name; }

class error_reason : public testing::TestWithParam<reason_case> {
protected:
    scratch_folder folder;
};

TEST_P(error_reason, is_kept_beside_the_fixed_message) {
    const reason_case& c = GetParam();
    write_file(folder.path("t.px"), table);
    fs::create_directory(folder.path("sub"));
    // An input starting with a slash is taken as it stands, and any other is looked up in the
    // test's folder.
    const std::string input = c.input[0] == '/' ? c.input : folder.path(c.input);
    if (c.input[0] == '/' && unreadable_file(folder).empty()) GTEST_SKIP() << "no " << c.input;
    EXPECT_EQ(file_error_of([&] { cubeflat::convert(input, folder.path(c.output), false, true); }),
              std::make_pair(std::string(c.message), c.error_number));
}

// The messages are shared between causes: a missing input and a folder as input both say "Failed
// to open input file", and only ENOENT and EISDIR tell them apart.
INSTANTIATE_TEST_SUITE_P(
    cases, error_reason,
    testing::Values(
        reason_case{"missing_input", "none.px", "t.csv", "Failed to open input file", ENOENT},
        reason_case{"folder_as_input", "sub", "t.csv", "Failed to open input file", EISDIR},
        reason_case{"input_that_fails_to_read", "/proc/self/mem", "t.csv", "Failed to read input file", EIO},
        reason_case{"output_in_a_missing_folder", "t.px", "none/t.csv", "Failed to open output file", ENOENT},
        reason_case{"folder_as_output", "t.px", "sub", "Failed to open output file", EISDIR},
        reason_case{"output_under_a_file", "t.px", "t.px/t.csv", "Failed to open output file", ENOTDIR}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(file_conversion, running_out_of_descriptors_says_so) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' runtime needs free descriptors of its own to check memory";
#endif
    write_file(path("t.px"), table);
    const auto convert_without_descriptors = [&] {
        // A low limit makes the table of descriptors quick to fill. It is set in the child
        // process, where it cannot disturb later tests.
        const rlimit few{64, 64};
        ::setrlimit(RLIMIT_NOFILE, &few);
        int last = -1;
        // Opens the root folder until no descriptor is left and remembers the last one. Inherited
        // descriptors count towards the limit too, so the loop runs until open fails and not a
        // fixed number of times.
        for (int fd; (fd = ::open("/", O_PATH | O_CLOEXEC)) >= 0;) last = fd;
        const auto input = file_error_of([&] { cubeflat::convert(path("t.px"), path("t.csv"), false, true); });
        ::close(last);  // room for the input, none for the output
        // The input now takes the one free descriptor, so the output is the first to find none.
        // This also depends on the failed call before it having given back all it opened.
        const auto output = file_error_of([&] { cubeflat::convert(path("t.px"), path("t.csv"), false, true); });
        std::fprintf(stderr, "%s: %d, %s: %d", input.first.c_str(), input.second,
                     output.first.c_str(), output.second);
        std::exit(0);
    };
    EXPECT_EXIT(convert_without_descriptors(), testing::ExitedWithCode(0),
                "^Failed to open input file: " + std::to_string(EMFILE) +
                    ", Failed to open output file: " + std::to_string(EMFILE) + "$");
    EXPECT_EQ(folder.names(), (std::set<std::string>{"t.px"}));
}

// --- what an ending process removes ------------------------------------------------------

// What a signal handler does for a process that is about to end: the hidden file of the
// running conversion goes, that conversion fails instead of putting anything in place, and
// no later one creates a file. An unnamed file is refused its name; a hidden one is gone
// when it would be renamed.
void end_the_process_while_converting(const std::string& input, const std::string& output,
                                      const std::function<std::size_t()>& count_names) {
    // Doubles as a mark that the removal has been done. The folder holds at least the input and
    // the earlier CSV, so the count is above zero after the first check, and later checks return
    // at once.
    std::size_t names_during = 0;
    cubeflat::options how;
    how.check_interrupt = [&] {
        if (names_during != 0) return;
        // Called from inside the running conversion, at a moment when its new file is begun but
        // not yet in place.
        cubeflat_engine::remove_temporary_files();
        names_during = count_names();
    };
    const auto running = file_error_of([&] { cubeflat::convert(input, output, how); });
    // A fresh conversion to another name must fail as well, since the removal holds for the rest
    // of the process. For that reason the function ends the process and is run only in a child of
    // EXPECT_EXIT.
    const auto later = file_error_of([&] { cubeflat::convert(input, output + ".new", false, true); });
    std::fprintf(stderr, "%zu, %s: %d, %s: %d", names_during, running.first.c_str(), running.second,
                 later.first.c_str(), later.second);
    std::exit(0);
}

TEST_F(file_conversion, removing_the_temporary_files_leaves_every_output_as_it_was) {
    if (!takes_unnamed_files(dir)) GTEST_SKIP() << "this file system makes no unnamed files";
    write_file(path("t.px"), big_table);
    write_file(path("t.csv"), "an earlier CSV\n");
    // The leading 2 counts t.px and t.csv during the conversion. The running one then fails as a
    // write and the later one as an open, both with ECANCELED.
    EXPECT_EXIT(end_the_process_while_converting(path("t.px"), path("t.csv"),
                                                 [&] { return folder.names().size(); }),
                testing::ExitedWithCode(0),
                "^2, Failed to write output file: " + std::to_string(ECANCELED) +
                    ", Failed to open output file: " + std::to_string(ECANCELED) + "$");
    EXPECT_EQ(read_file(path("t.csv")), "an earlier CSV\n");
    EXPECT_EQ(folder.names(), (std::set<std::string>{"t.csv", "t.px"}));
}

TEST_F(file_conversion, removing_the_temporary_files_without_unnamed_files_removes_the_hidden_one) {
    const named_files_folder named(dir);
    if (!named.mounted()) GTEST_SKIP() << "no bindfs or FUSE here";
    write_file(named.path("t.px"), big_table);
    write_file(named.path("t.csv"), "an earlier CSV\n");
    // Here the running conversion fails with ENOENT, because the hidden file it wanted to rename
    // is gone. The count is again 2 and not 3, as it is taken after the removal.
    EXPECT_EXIT(end_the_process_while_converting(named.path("t.px"), named.path("t.csv"),
                                                 [&] { return named.names().size(); }),
                testing::ExitedWithCode(0),
                "^2, Failed to write output file: " + std::to_string(ENOENT) +
                    ", Failed to open output file: " + std::to_string(ECANCELED) + "$");
    EXPECT_EQ(read_file(named.path("t.csv")), "an earlier CSV\n");
    EXPECT_EQ(named.names(), (std::set<std::string>{"t.csv", "t.px"}));
}

// --- names and folders -------------------------------------------------------------------

TEST_F(file_conversion, an_output_name_of_the_longest_length_a_folder_takes_converts) {
    write_file(path("t.px"), table);
    // 251 + 4 = 255 bytes, the usual limit for one name. A hidden name made from the whole of it,
    // in the form is_hidden_output_of expects, would need 17 bytes more and could not be created.
    const std::string name = std::string(251, 'n') + ".csv";
    cubeflat::convert(path("t.px"), path(name), false, true);
    EXPECT_EQ(read_file(path(name)), "d,value\na,5\nb,6\n");
    EXPECT_EQ(folder.names(), (std::set<std::string>{"t.px", name}));
}

// A relative output path means the folder it meant when the call began, even when another
// thread changes the working folder meanwhile.
TEST_F(file_conversion, a_relative_output_stays_in_the_folder_it_named_at_the_start) {
    write_file(path("t.px"), big_table);
    fs::create_directory(path("elsewhere"));
    // The working folder belongs to the whole process. It is put back before the checks, so that
    // neither they nor later tests run in a folder about to be deleted.
    const fs::path previous = fs::current_path();
    fs::current_path(dir);
    cubeflat::options how;
    // Changes the folder from within the conversion, which gives the same effect as another thread
    // but at a known moment. The input and output are passed as bare names, so looking up "t.csv"
    // again at the end would put it in "elsewhere".
    how.check_interrupt = [&] { fs::current_path(dir / "elsewhere"); };
    const std::string message = message_of([&] { cubeflat::convert("t.px", "t.csv", how); });
    fs::current_path(previous);
    EXPECT_EQ(message, "no error");
    EXPECT_EQ(folder.names(), (std::set<std::string>{"elsewhere", "t.csv", "t.px"}));
    EXPECT_TRUE(fs::is_empty(path("elsewhere")));
}

}  // namespace
