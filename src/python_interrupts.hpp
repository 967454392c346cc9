// The interrupt check that lets Ctrl-C stop the module's native work while it runs without
// the interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

// For a call on the main thread, which alone runs Python's signal handlers: a check that
// takes the interpreter lock and raises what a handler raised (Ctrl-C's KeyboardInterrupt).
// Empty on any other thread, where no handler runs.
inline std::function<void()> interrupt_check_of_this_thread() {
    if (_PyOS_IsMainThread() == 0) return {};
    return [] {
        const pybind11::gil_scoped_acquire locked;
        if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
    };
}
