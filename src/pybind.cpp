// The Python module cubeflat: convert() over two file paths or two file-like objects, and
// the typed tables of pytable.cpp.
#include <pybind11/iostream.h>
#include <pybind11/pybind11.h>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <ios>
#include <iostream>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "cubeflat.hpp"
#include "engine/output_files.hpp"
#include "pytable.hpp"
#include "python_interrupts.hpp"

namespace py = pybind11;

namespace {

constexpr const char* convert_doc =
    "\n"
    "        Convert a PX (PC-Axis) file to CSV.\n"
    "        Args:\n"
    "            input: Input file path (str) or file-like object (must have read()).\n"
    "            output: Output file path (str) or file-like object (must have write()).\n"
    "            include_codes: Include code columns (default: False)\n"
    "            include_labels: Include label columns (default: True)\n"
    "            # Input must be UTF-8. Only UTF-8 is supported.\n"
    "        ";

// True when this thread may touch Python objects: it holds the interpreter lock, and the
// interpreter is not shutting down. A daemon thread that tries to take the lock during the
// shutdown is ended by an unwinding through these frames without it (and late in the
// shutdown the lock's own bookkeeping is gone, so holding it can no longer be asked).
bool may_touch_python() noexcept { return _Py_IsFinalizing() == 0 && PyGILState_Check() != 0; }

// A reference that is let go only where Python may be touched (see may_touch_python);
// otherwise it is left behind, since the process is ending.
class held_object : public py::object {
public:
    held_object() = default;
    held_object(py::object o) noexcept : py::object(std::move(o)) {}  // implicit: a hand-over
    held_object(held_object&&) noexcept = default;
    held_object& operator=(held_object&&) noexcept = default;
    held_object(const held_object&) = delete;
    held_object& operator=(const held_object&) = delete;
    ~held_object() {
        if (ptr() != nullptr && !may_touch_python()) (void)release();
    }
};

// Runs `work`, which never touches Python, with the interpreter lock let go. The lock is
// taken back here, in plain code, never in a destructor: taking it is where a daemon thread
// is ended at shutdown, and the unwinding that ends it must meet no destructor that takes
// the lock again, nor a frame that may not throw.
template <typename Work>
void without_interpreter(Work&& work) {
    PyThreadState* const state = PyEval_SaveThread();
    std::exception_ptr failure;
    try {
        work();
#if defined(__GLIBCXX__)
    } catch (const abi::__forced_unwind&) {
        throw;  // this thread is being ended: nothing more runs on it
#endif
    } catch (...) {
        failure = std::current_exception();
    }
    PyEval_RestoreThread(state);
    if (failure) std::rethrow_exception(failure);
}

// A piece of the engine's output on its way from the conversion thread to the caller's,
// with the place after each of its line feeds.
struct output_piece {
    std::string bytes;
    std::vector<std::size_t> line_ends;
};

// Hands what the engine writes to a Python `write` callable as bytes, one call per line
// holding the whole line with its line feed, however many writes the line arrived in; a
// `write` that answers with a count of fewer bytes gets the rest in further calls.
// The engine writes many lines at once, so the work is done per bulk write (xsputn, or a
// whole piece) and per line, never per byte. Bytes after the last line feed wait in
// `buffer`.
//
// A raw stream's `write` (an io.RawIOBase) that answers None took nothing ("try again"),
// as a count of 0 says; from any other object None means it took everything.
//
// A `write` that raises marks the buffer failed and the exception leaves xsputn; the
// stream over it must have badbit in its exception mask so that it rethrows that
// exception instead of swallowing it. Once failed, `write` is never called again: the
// line it refused is not offered a second time. So it is when `write` takes nothing of a
// line (BlockingIOError) or answers with a negative count (OSError).
class pyostreambuf final : public std::streambuf {
public:
    pyostreambuf(py::object pywrite_, bool raw_stream_)
        : pywrite(std::move(pywrite_)), raw_stream(raw_stream_) {}
    pyostreambuf(const pyostreambuf&) = delete;
    pyostreambuf& operator=(const pyostreambuf&) = delete;

    // Bytes are still pending here only when an exception is already leaving convert():
    // that exception is the one the caller must see, and a partial line is no CSV record,
    // so they are dropped. Nothing here calls Python, which a destructor could not do safely
    // while a thread is being ended.
    ~pyostreambuf() override = default;

    // Hands over an unterminated last line, if any. Throws what `write` raised.
    void deliver_pending() {
        if (failed || buffer.empty()) return;
        deliver(buffer);
        buffer.clear();
    }

    // Hands over a piece whose line ends are already known. Throws what `write` raised.
    void pass_on(const output_piece& piece) {
        const std::string_view bytes = piece.bytes;
        std::size_t from = 0;
        for (const std::size_t end : piece.line_ends) {
            if (failed) return;
            finish_line(bytes.substr(from, end - from));
            from = end;
        }
        if (!failed) buffer.append(bytes.substr(from));
    }

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (failed) return 0;
        std::string_view rest(s, static_cast<std::size_t>(n));
        while (!rest.empty()) {
            const void* const lf = std::memchr(rest.data(), '\n', rest.size());
            if (lf == nullptr) {
                buffer.append(rest);
                break;
            }
            const std::size_t line_size =
                static_cast<std::size_t>(static_cast<const char*>(lf) - rest.data()) + 1;
            finish_line(rest.substr(0, line_size));
            rest.remove_prefix(line_size);
        }
        return n;
    }

    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char byte = traits_type::to_char_type(c);
        return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
    }

    int sync() override {
        deliver_pending();
        return failed ? -1 : 0;
    }

private:
    // `tail` ends with a line feed and completes the line begun in `buffer`, if any.
    void finish_line(std::string_view tail) {
        if (buffer.empty()) {
            // The usual case: the whole line is in the engine's chunk, so it goes
            // straight into the bytes object without passing through `buffer`.
            deliver(tail);
        } else {
            buffer.append(tail);
            deliver(buffer);
            buffer.clear();
        }
    }

    // A bytes object holding a copy of `line`. One bytes object of each short length is
    // kept after its call; when `write` kept no reference to it, nothing but this adapter
    // can see it any more, so the next line of that length refills it in place instead of
    // allocating a new object (lines of a table take few lengths, and a resize would cost
    // as much as a new object). Its cached hash is reset, since the contents change.
    held_object bytes_of(std::string_view line) {
        if (line.size() < reusable_lengths) {
            const held_object& spare = spares[line.size()];
            if (spare && Py_REFCNT(spare.ptr()) == 1) {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
                reinterpret_cast<PyBytesObject*>(spare.ptr())->ob_shash = -1;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
                std::memcpy(PyBytes_AS_STRING(spare.ptr()), line.data(), line.size());
                return py::object(spare);
            }
        }
        return py::bytes(line.data(), line.size());
    }

    // Hands `line` to `write`, again and again until all of it is taken: a raw or
    // non-blocking stream may take fewer bytes than it is given and say how many. The path
    // of a line taken whole is kept as short as the bare call: every line of the table
    // takes it, and the rest is out of its way.
    void deliver(std::string_view line) {
        held_object chunk = bytes_of(line);
        const std::size_t taken = write_once(chunk.ptr(), line.size());
        if (__builtin_expect(taken != line.size(), 0)) deliver_rest(line, taken);
        if (line.size() < reusable_lengths) spares[line.size()] = std::move(chunk);
    }

    // `write` took `taken` bytes of `line`, fewer than all: the rest goes in further calls.
    [[gnu::noinline]] void deliver_rest(std::string_view line, std::size_t taken) {
        while (taken < line.size()) {
            if (taken == 0) refuse_blocked(0);
            const std::string_view rest = line.substr(taken);
            const held_object rest_bytes = py::bytes(rest.data(), rest.size());
            const std::size_t more = write_once(rest_bytes.ptr(), rest.size());
            if (more == 0) refuse_blocked(taken);
            taken += more;
        }
    }

    // Calls `write` with `bytes` (of `size` bytes) and returns how many it took. One
    // vectorcall: no argument tuple is built, and the spare slot in front of the argument
    // lets a bound method put its `self` there without allocating. The answer is let go
    // right here, where this thread holds the lock for certain, since it has just called
    // Python: a held_object would ask for every line whether it may. The usual answer is
    // the very int object that says all of a short line was taken (CPython keeps one
    // object for each small int, and `return len(data)` or BytesIO gives it), read with
    // one comparison; any other answer is read in full by answer_of.
    std::size_t write_once(PyObject* bytes, std::size_t size) {
        PyObject* args[2] = {nullptr, bytes};
        PyObject* const result = PyObject_Vectorcall(
            pywrite.ptr(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        if (__builtin_expect(result == nullptr, 0)) fail();
        const bool whole = size < reusable_lengths && result == whole_counts[size].ptr();
        const std::size_t taken = whole ? size : answer_of(result, size);
        Py_DECREF(result);
        if (__builtin_expect(taken == refused, 0)) fail();
        return taken;
    }

    // What a result of `write` says of the `size` bytes it was given: an int counts the
    // bytes taken; None from a raw stream means none of them; None from anything else, or
    // anything else (a bool included), means all of them, as most hand-written sinks return
    // nothing. A count above `size` is taken as all of them. Returns `refused`, with the
    // Python error set, for a count below zero or one that cannot be read.
    static constexpr std::size_t refused = static_cast<std::size_t>(-1);

    // taken_by, the first time a short length is met also keeping the int that says all
    // of it was taken, for the comparison in write_once.
    [[gnu::noinline]] std::size_t answer_of(PyObject* result, std::size_t size) noexcept {
        if (size < reusable_lengths && !whole_counts[size]) {
            PyObject* const count = PyLong_FromSize_t(size);
            if (count != nullptr) {
                whole_counts[size] = py::reinterpret_steal<py::object>(count);
            } else {
                PyErr_Clear();  // only the comparison is lost
            }
        }
        return taken_by(result, size);
    }

    std::size_t taken_by(PyObject* result, std::size_t size) const noexcept {
        if (result == Py_None && raw_stream) return 0;
        if (!PyLong_Check(result) || PyBool_Check(result)) return size;
        int overflow = 0;
        const long long count = PyLong_AsLongLongAndOverflow(result, &overflow);
        if (count == -1 && overflow == 0 && PyErr_Occurred() != nullptr) return refused;
        if (overflow > 0) return size;
        if (overflow < 0 || count < 0) {
            PyErr_Format(PyExc_OSError,
                         "write() returned %R, not the number of bytes it took of the %zu it "
                         "was given",
                         result, size);
            return refused;
        }
        return static_cast<unsigned long long>(count) < size ? static_cast<std::size_t>(count)
                                                              : size;
    }

    // `write` took nothing of a line it was given, as a non-blocking stream does when it
    // cannot take more now: the rest would be lost, so the conversion stops here.
    [[noreturn]] void refuse_blocked(std::size_t taken) {
        PyObject* const error = PyObject_CallFunction(
            PyExc_BlockingIOError, "isn", EAGAIN, "write() took none of the bytes it was given",
            static_cast<Py_ssize_t>(taken));
        if (error != nullptr) {
            PyErr_SetObject(PyExc_BlockingIOError, error);
            Py_DECREF(error);
        }
        fail();
    }

    // Stops every later delivery and raises the Python error that is set.
    [[noreturn]] void fail() {
        failed = true;
        buffer.clear();
        throw py::error_already_set();
    }

    static constexpr std::size_t reusable_lengths = 512;
    held_object pywrite;
    const bool raw_stream;
    std::string buffer;
    bool failed = false;
    std::array<held_object, reusable_lengths> spares;  // by length, see bytes_of
    std::array<held_object, reusable_lengths> whole_counts;  // by length, see write_once
};

// Raised inside the conversion thread when the caller stops taking its output.
struct conversion_cancelled {};

// The hand-over between the conversion thread, which makes pieces, and the calling thread,
// which passes them to `write` while the next ones are made. At most `queued_most` pieces
// wait, so memory stays at a few pieces whatever the table's size.
class piece_queue {
public:
    // Conversion thread: copies `bytes` into a piece and queues it. Waits while the queue is
    // full; throws conversion_cancelled once the caller has stopped.
    void push(std::string_view bytes) {
        output_piece piece;
        {
            std::unique_lock<std::mutex> lock(mutex);
            room.wait(lock, [this] { return cancelled || ready.size() < queued_most; });
            if (cancelled) throw conversion_cancelled{};
            if (!spare.empty()) {
                piece = std::move(spare.back());
                spare.pop_back();
            }
        }
        piece.bytes.assign(bytes);
        piece.line_ends.clear();
        const char* const begin = piece.bytes.data();
        const char* const end = begin + piece.bytes.size();
        for (const char* p = begin;
             (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) !=
             nullptr;) {
            piece.line_ends.push_back(static_cast<std::size_t>(++p - begin));
        }
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (cancelled) throw conversion_cancelled{};
            ready.push_back(std::move(piece));
        }
        filled.notify_one();
    }

    // Conversion thread: the conversion has ended, with `error` if it failed.
    void close(std::exception_ptr error) noexcept {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            closed = true;
            failure = std::move(error);
        }
        filled.notify_one();
    }

    // Calling thread: takes the next piece without waiting, if one is there.
    bool try_pop(output_piece& piece) {
        const std::lock_guard<std::mutex> lock(mutex);
        return take_front(piece);
    }

    // Calling thread: waits for the next piece; false once the conversion has ended and
    // every piece has been taken.
    bool pop(output_piece& piece) {
        std::unique_lock<std::mutex> lock(mutex);
        filled.wait(lock, [this] { return closed || !ready.empty(); });
        return take_front(piece);
    }

    // Calling thread: gives a piece back for its storage to be used again.
    void recycle(output_piece&& piece) {
        const std::lock_guard<std::mutex> lock(mutex);
        spare.push_back(std::move(piece));
    }

    // Calling thread: stops the conversion at its next piece.
    void cancel() noexcept {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            cancelled = true;
        }
        room.notify_one();
    }

    // Calling thread, once the conversion thread has ended: what it failed with, if anything.
    std::exception_ptr error() const { return failure; }

private:
    bool take_front(output_piece& piece) {
        if (ready.empty()) return false;
        piece = std::move(ready.front());
        ready.pop_front();
        room.notify_one();
        return true;
    }

    static constexpr std::size_t queued_most = 2;
    std::mutex mutex;
    std::condition_variable filled;  // a piece was queued, or the conversion ended
    std::condition_variable room;    // a piece was taken, or the caller stopped
    std::deque<output_piece> ready;
    std::vector<output_piece> spare;
    bool closed = false;
    bool cancelled = false;
    std::exception_ptr failure;
};

// The conversion thread's output stream buffer: every write becomes a piece in the queue.
class queue_streambuf final : public std::streambuf {
public:
    explicit queue_streambuf(piece_queue& queue_) : queue(queue_) {}

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        queue.push(std::string_view(s, static_cast<std::size_t>(n)));
        return n;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char byte = traits_type::to_char_type(c);
        queue.push(std::string_view(&byte, 1));
        return c;
    }

private:
    piece_queue& queue;
};

// Converts on a thread of its own while the calling thread, which holds the interpreter,
// passes finished pieces to `write`: making the lines and calling `write` for each then
// overlap. Returns false, having done nothing, when no thread can be started.
bool convert_beside(std::string_view data, pyostreambuf& obuf, const cubeflat::options& how,
                    cubeflat::result& found) {
    piece_queue queue;
    std::thread converter;
    try {
        converter = std::thread([&queue, data, &how, &found] {
            std::exception_ptr error;
            try {
                queue_streambuf buffer(queue);
                std::ostream out(&buffer);
                out.exceptions(std::ios::badbit);
                found = cubeflat::convert_text(data, out, how);
            } catch (const conversion_cancelled&) {
            } catch (...) {
                error = std::current_exception();
            }
            queue.close(std::move(error));
        });
    } catch (const std::system_error&) {
        return false;
    }
    // However this call ends, the thread is stopped and waited for. The thread never needs
    // the interpreter, and once stopped it ends at its next piece, so it is waited for
    // without letting go of the lock: taking the lock back in a destructor could end this
    // thread there (see without_interpreter).
    struct stop_on_exit {
        piece_queue& queue;
        std::thread& converter;
        ~stop_on_exit() {
            queue.cancel();
            if (converter.joinable()) converter.join();
        }
    } stopper{queue, converter};

    output_piece piece;
    for (;;) {
        if (!queue.try_pop(piece)) {
            bool more = false;
            without_interpreter([&] { more = queue.pop(piece); });
            if (!more) break;
        }
        // A long conversion into a sink written in C would otherwise not see Ctrl-C.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        obuf.pass_on(piece);
        queue.recycle(std::move(piece));
    }
    // The conversion has ended: waiting for its thread takes no time.
    without_interpreter([&] { converter.join(); });
    if (const std::exception_ptr error = queue.error()) std::rethrow_exception(error);
    return true;
}

// Sends std::cout to Python's sys.stdout for the life of one object-mode call, through
// pybind11's redirect with its defaults. The plain redirect puts back the buffer it
// replaced, which is right only when calls end in the reverse order of their start. Calls
// on several threads overlap in any order, since the interpreter switches threads inside
// read() and write(); one that ended out of turn would leave std::cout on a buffer already
// destroyed, and the next write to std::cout, or its flush at exit, would crash. So each
// call puts a link in front of std::cout that remembers the buffer it replaced, and a call
// that ends while a later one still runs takes its link out of the chain instead. Every
// change to the chain is made while holding the interpreter lock, without calling Python.
class stdout_redirect {
public:
    stdout_redirect()
        : redirect(std::make_unique<py::scoped_ostream_redirect>(python_side)),
          link(*python_side.rdbuf()) {
        link.previous = std::cout.rdbuf(&link);
    }
    stdout_redirect(const stdout_redirect&) = delete;
    stdout_redirect& operator=(const stdout_redirect&) = delete;

    ~stdout_redirect() {
        take_link_out();
        // A thread ended at shutdown unwinds without the interpreter lock: pybind11's buffer
        // would flush into Python and let go of its references, so it is left behind.
        if (!may_touch_python()) (void)redirect.release();
    }

private:
    void take_link_out() noexcept {
        std::streambuf* const current = std::cout.rdbuf();
        if (current == &link) {
            std::cout.rdbuf(link.previous);
            return;
        }
        // A buffer that other code put in front of ours is left alone: the walk stops there.
        for (auto* later = dynamic_cast<link_buffer*>(current); later != nullptr;
             later = dynamic_cast<link_buffer*>(later->previous)) {
            if (later->previous == &link) {
                later->previous = link.previous;
                return;
            }
        }
    }

    // Passes everything on to pybind11's buffer over sys.stdout.
    class link_buffer final : public std::streambuf {
    public:
        explicit link_buffer(std::streambuf& target_) : target(target_) {}
        std::streambuf* previous = nullptr;

    protected:
        std::streamsize xsputn(const char* s, std::streamsize n) override {
            return target.sputn(s, n);
        }
        int_type overflow(int_type c) override {
            if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
            return target.sputc(traits_type::to_char_type(c));
        }
        int sync() override { return target.pubsync(); }

    private:
        std::streambuf& target;
    };

    std::ostream python_side{nullptr};
    // Looks up sys.stdout.write and .flush right away.
    std::unique_ptr<py::scoped_ostream_redirect> redirect;
    link_buffer link;
};

// A table whose values do not fill its cells has been converted as far as it goes; the
// caller hears of it as a RuntimeWarning (an error where warnings are made errors).
void warn_if_unfilled(const cubeflat::result& found) {
    if (found.fills_its_cells()) return;
    if (PyErr_WarnEx(PyExc_RuntimeWarning, found.fill_message().c_str(), 1) != 0) {
        throw py::error_already_set();
    }
}

// The bytes of a path as os.fsencode gives them: a file name that is not valid UTF-8 comes
// from os.listdir as a str with lone surrogates, and goes back to the same bytes.
std::string path_bytes(const py::handle& path) {
    const py::object encoded =
        py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(path.ptr()));
    if (!encoded) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(encoded.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
}

// A file the system refused, raised as the RuntimeError it has always been, with the same
// message (callers catch RuntimeError and compare its text), carrying the system's reason
// as an OSError does: attributes `errno`, `strerror` (None when there is none to tell) and
// `filename`, and a note such as "[Errno 28] No space left on device: 'out.csv'".
[[noreturn]] void raise_file_error(const cubeflat::file_error& error, const py::handle& path) {
    const py::object raised = py::reinterpret_steal<py::object>(
        PyObject_CallOneArg(PyExc_RuntimeError, py::str(error.what()).ptr()));
    if (!raised) throw py::error_already_set();
    const int number = error.error_number();
    raised.attr("filename") = path;
    if (number == 0) {
        raised.attr("errno") = py::none();
        raised.attr("strerror") = py::none();
    } else {
        const py::object reason = py::module_::import("os").attr("strerror")(number);
        raised.attr("errno") = number;
        raised.attr("strerror") = reason;
        const py::object as_os_error =
            py::reinterpret_borrow<py::object>(PyExc_OSError)(number, reason, path);
        raised.attr("add_note")(py::str(as_os_error));
    }
    PyErr_SetObject(PyExc_RuntimeError, raised.ptr());
    throw py::error_already_set();
}

// Files in, file out: nothing needs the interpreter, so other threads run meanwhile. Only
// the main thread runs signal handlers, so only there does the conversion come back for the
// lock now and then to let a handler (Ctrl-C's KeyboardInterrupt) stop it, also while it
// waits for a FIFO or pipe to open, give bytes or take them. A table that does not fill its
// cells is warned of before the new file takes the output's name, so that a warning made an
// error keeps the old file.
void convert_paths(const py::handle& input, const py::handle& output, cubeflat::options how) {
    const std::string in_path = path_bytes(input);
    const std::string out_path = path_bytes(output);
    how.check_interrupt = interrupt_check_of_this_thread();
    const auto warn_before_commit = [](const cubeflat::result& found) {
        if (found.fills_its_cells()) return;
        const py::gil_scoped_acquire locked;
        warn_if_unfilled(found);
    };
    try {
        without_interpreter(
            [&] { cubeflat_engine::convert_file(in_path, out_path, how, warn_before_commit); });
    } catch (const cubeflat::write_error& error) {
        raise_file_error(error, output);
    } catch (const cubeflat::file_error& error) {
        const bool of_input = std::string_view(error.what()).find("input") != std::string_view::npos;
        raise_file_error(error, of_input ? input : output);
    }
}

void convert(const py::object& input, const py::object& output, bool include_codes,
             bool include_labels) {
    cubeflat::options how;
    how.include_codes = include_codes;
    how.include_labels = include_labels;
    cubeflat::result found;
    if (py::isinstance<py::str>(input) && py::isinstance<py::str>(output)) {
        convert_paths(input, output, how);
        return;
    }

    // Set up first: a missing sys.stdout must fail before the input is touched.
    const stdout_redirect stream_redirect;
    const held_object read_method = py::object(input.attr("read"));
    const held_object pydata = py::bytes(read_method());
    // Viewed in place: bytes are immutable, and `pydata` keeps them alive for the call.
    const std::string_view data(PyBytes_AS_STRING(pydata.ptr()),
                                static_cast<std::size_t>(PyBytes_GET_SIZE(pydata.ptr())));

    // Looked up only now, so that an output without `write` fails after the input has
    // been read.
    const bool raw_stream = py::isinstance(output, py::module_::import("io").attr("RawIOBase"));
    pyostreambuf obuf(output.attr("write"), raw_stream);
    // A small table converts in less time than a thread takes to start.
    constexpr std::size_t worth_a_thread = std::size_t{128} << 10;
    if (data.size() < worth_a_thread || !convert_beside(data, obuf, how, found)) {
        std::ostream out_stream(&obuf);
        out_stream.exceptions(std::ios::badbit);
        found = cubeflat::convert_text(data, out_stream, how);
    }
    obuf.deliver_pending();
    warn_if_unfilled(found);
}

// Whether the exit hook below is registered with the running interpreter, which forgets its
// hooks once it has called them.
std::atomic<bool> exit_hook_registered{false};

// When the interpreter ends, a daemon thread may still be converting in path mode: its hidden
// file goes too, instead of staying behind. Such a thread runs on until the process ends, so
// it may not name a file after this (a new file is given its name only at the end, through a
// hidden name when it replaces one, and the process may end between the two). Called once
// the interpreter has finished; an embedding program may start another one, whose import
// of the module lets conversions put files in place again.
extern "C" void remove_temporary_files_at_exit() {
    cubeflat_engine::remove_temporary_files(/*refuse_new_files=*/true);
    exit_hook_registered = false;
}

}  // namespace

// The native half of the cubeflat package; cubeflat/__init__.py gives its names.
PYBIND11_MODULE(_native, m) {
    if (!exit_hook_registered.exchange(true)) {
        cubeflat_engine::allow_temporary_files();
        Py_AtExit(remove_temporary_files_at_exit);
    }
    m.def("convert", &convert, py::arg("input"), py::arg("output"),
          py::arg("include_codes") = false, py::arg("include_labels") = true, convert_doc);
    define_table(m);
}
