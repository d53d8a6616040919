// The strategy class's nine methods, in the order the class defines them.
#pragma once

#include <span>

#include "py/function.hpp"

namespace strategy {

// Bodies; args holds the bound parameters, self first.
py::Ref init(py::Function& fn, PyObject* const* args);           // state.cpp
py::Ref on_init(py::Function& fn, PyObject* const* args);        // lifecycle.cpp
py::Ref on_tick(py::Function& fn, PyObject* const* args);        // market_data.cpp
py::Ref on_bar(py::Function& fn, PyObject* const* args);         // market_data.cpp
py::Ref get_indicator(py::Function& fn, PyObject* const* args);  // indicators.cpp
py::Ref get_signal(py::Function& fn, PyObject* const* args);     // signals.cpp
py::Ref on_trade(py::Function& fn, PyObject* const* args);       // trades.cpp
py::Ref on_start(py::Function& fn, PyObject* const* args);       // lifecycle.cpp
py::Ref on_stop(py::Function& fn, PyObject* const* args);        // lifecycle.cpp

std::span<const py::FunctionSpec> method_specs();

}  // namespace strategy
