// The Python module cubeflat: convert() over two file paths or two file-like objects.
#include <pybind11/iostream.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <ios>
#include <iostream>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>

#include "cubeflat.hpp"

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

// Hands what the engine writes to a Python `write` callable as bytes, one call per line
// holding the whole line with its line feed, however many writes the line arrived in.
// The engine writes many lines at once, so the work is done per bulk write (xsputn) and
// per line, never per byte. Bytes after the last line feed wait in `buffer`.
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
            if (buffer.empty()) {
                // The usual case: the whole line is in the engine's chunk, so it goes
                // straight into the bytes object without passing through `buffer`.
                deliver(rest.substr(0, line_size));
            } else {
                buffer.append(rest.substr(0, line_size));
                deliver(buffer);
                buffer.clear();
            }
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
    // A bytes object holding a copy of `line`. When `write` kept no reference to the
    // previous line's bytes, nothing but this adapter can see that object any more, so it
    // is refilled in place (resized when the length differs) instead of freeing one
    // object and allocating the next: CPython grows bytes the same way when it owns the
    // only reference. Its cached hash is reset, since the contents change.
    py::object bytes_of(std::string_view line) {
        const auto size = static_cast<Py_ssize_t>(line.size());
        if (spare && Py_REFCNT(spare.ptr()) == 1 && size > 0) {
            PyObject* reused = spare.release().ptr();
            if (PyBytes_GET_SIZE(reused) != size && _PyBytes_Resize(&reused, size) != 0) {
                throw py::error_already_set();  // `reused` is gone, MemoryError is set
            }
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
            reinterpret_cast<PyBytesObject*>(reused)->ob_shash = -1;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
            std::memcpy(PyBytes_AS_STRING(reused), line.data(), line.size());
            return py::reinterpret_steal<py::object>(reused);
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
        spare = std::move(chunk);
    }

    py::object pywrite;
    std::string buffer;
    bool failed = false;
    py::object spare;  // the last line's bytes, refilled when `write` kept no reference
};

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

void convert(const py::object& input, const py::object& output, bool include_codes,
             bool include_labels) {
    if (py::isinstance<py::str>(input) && py::isinstance<py::str>(output)) {
        const auto in_path = input.cast<std::string>();
        const auto out_path = output.cast<std::string>();
        // Files in, file out: nothing here needs the interpreter, so other threads may run.
        const py::gil_scoped_release unlocked;
        cubeflat::convert(in_path, out_path, include_codes, include_labels);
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
    std::ostream out_stream(&obuf);
    out_stream.exceptions(std::ios::badbit);
    cubeflat::convert_text(data, out_stream, include_codes, include_labels);
    obuf.deliver_pending();
}

}  // namespace

PYBIND11_MODULE(cubeflat, m) {
    m.def("convert", &convert, py::arg("input"), py::arg("output"),
          py::arg("include_codes") = false, py::arg("include_labels") = true, convert_doc);
}
