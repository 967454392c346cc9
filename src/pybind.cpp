// The Python module cubeflat: convert() over two file paths or two file-like objects, and
// the typed tables of pytable.cpp.
#include <pybind11/iostream.h>
#include <pybind11/pybind11.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <ios>
#include <iostream>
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
#include "pytable.hpp"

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

// A piece of the engine's output on its way from the conversion thread to the caller's,
// with the place after each of its line feeds.
struct output_piece {
    std::string bytes;
    std::vector<std::size_t> line_ends;
};

// Hands what the engine writes to a Python `write` callable as bytes, one call per line
// holding the whole line with its line feed, however many writes the line arrived in.
// The engine writes many lines at once, so the work is done per bulk write (xsputn, or a
// whole piece) and per line, never per byte. Bytes after the last line feed wait in
// `buffer`.
//
// A `write` that raises marks the buffer failed and the exception leaves xsputn; the
// stream over it must have badbit in its exception mask so that it rethrows that
// exception instead of swallowing it. Once failed, `write` is never called again: the
// line it refused is not offered a second time.
class pyostreambuf final : public std::streambuf {
public:
    explicit pyostreambuf(py::object pywrite_) : pywrite(std::move(pywrite_)) {}
    pyostreambuf(const pyostreambuf&) = delete;
    pyostreambuf& operator=(const pyostreambuf&) = delete;

    // Bytes are still pending here only when an exception is already leaving convert();
    // that exception is the one the caller must see, so a failure of this last delivery
    // is dropped rather than allowed to escape a destructor.
    ~pyostreambuf() override {
        try {
            deliver_pending();
        } catch (...) {
        }
    }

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
    py::object bytes_of(std::string_view line) {
        if (line.size() < reusable_lengths) {
            const py::object& spare = spares[line.size()];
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
                return spare;
            }
        }
        return py::bytes(line.data(), line.size());
    }

    // One vectorcall: no argument tuple is built, and the spare slot in front of the
    // argument lets a bound method put its `self` there without allocating.
    void deliver(std::string_view line) {
        py::object chunk = bytes_of(line);
        PyObject* args[2] = {nullptr, chunk.ptr()};
        PyObject* const result = PyObject_Vectorcall(
            pywrite.ptr(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        if (result == nullptr) {
            failed = true;
            buffer.clear();
            throw py::error_already_set();
        }
        Py_DECREF(result);
        if (line.size() < reusable_lengths) spares[line.size()] = std::move(chunk);
    }

    static constexpr std::size_t reusable_lengths = 512;
    py::object pywrite;
    std::string buffer;
    bool failed = false;
    std::array<py::object, reusable_lengths> spares;  // by length, see bytes_of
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
    // However this call ends, the thread is stopped and waited for; it never needs the
    // interpreter, so the lock is let go meanwhile.
    struct stop_on_exit {
        piece_queue& queue;
        std::thread& converter;
        ~stop_on_exit() {
            queue.cancel();
            const py::gil_scoped_release unlocked;
            converter.join();
        }
    } stopper{queue, converter};

    output_piece piece;
    for (;;) {
        if (!queue.try_pop(piece)) {
            bool more = false;
            {
                const py::gil_scoped_release unlocked;
                more = queue.pop(piece);
            }
            if (!more) break;
        }
        // A long conversion into a sink written in C would otherwise not see Ctrl-C.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        obuf.pass_on(piece);
        queue.recycle(std::move(piece));
    }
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
    stdout_redirect() : redirect(python_side), link(*python_side.rdbuf()) {
        link.previous = std::cout.rdbuf(&link);
    }
    stdout_redirect(const stdout_redirect&) = delete;
    stdout_redirect& operator=(const stdout_redirect&) = delete;

    ~stdout_redirect() {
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

private:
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
    py::scoped_ostream_redirect redirect;  // looks up sys.stdout.write and .flush right away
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

void convert(const py::object& input, const py::object& output, bool include_codes,
             bool include_labels) {
    cubeflat::options how;
    how.include_codes = include_codes;
    how.include_labels = include_labels;
    cubeflat::result found;
    if (py::isinstance<py::str>(input) && py::isinstance<py::str>(output)) {
        const auto in_path = input.cast<std::string>();
        const auto out_path = output.cast<std::string>();
        {
            // Files in, file out: nothing here needs the interpreter, so other threads may run.
            const py::gil_scoped_release unlocked;
            found = cubeflat::convert(in_path, out_path, how);
        }
        warn_if_unfilled(found);
        return;
    }

    // Set up first: a missing sys.stdout must fail before the input is touched.
    const stdout_redirect stream_redirect;
    const py::object read_method = input.attr("read");
    const py::bytes pydata = read_method();
    // Viewed in place: bytes are immutable, and `pydata` keeps them alive for the call.
    const std::string_view data = pydata;

    // Looked up only now, so that an output without `write` fails after the input has
    // been read.
    pyostreambuf obuf(output.attr("write"));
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

}  // namespace

PYBIND11_MODULE(cubeflat, m) {
    m.def("convert", &convert, py::arg("input"), py::arg("output"),
          py::arg("include_codes") = false, py::arg("include_labels") = true, convert_doc);
    define_table(m);
}
