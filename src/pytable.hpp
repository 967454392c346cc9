// The Python face of typed tables: what the module definition calls to add read() and Table.
#pragma once

#include <pybind11/pybind11.h>

// Adds cubeflat.read() and the class cubeflat.Table to `m`.
void define_table(pybind11::module_& m);
