// The strategy's instance fields and declared parameters, read and written through the
// instance by name so that the engine sees them, setting and subclasses included. Construction
// (state.cpp) puts them in their starting state.
#pragma once

#include "py/attr.hpp"

namespace strategy::field {

// Declared parameters.
extern py::Attr vol;
extern py::Attr direction;
extern py::Attr offset;
extern py::Attr WQ1;
extern py::Attr WQ2;
extern py::Attr WQM;

// Shown variables.
extern py::Attr go_ready;
extern py::Attr key;

// Strategy state.
extern py::Attr bg;
extern py::Attr am;
extern py::Attr buySig;
extern py::Attr sellSig;
extern py::Attr k;
extern py::Attr last_tick;
extern py::Attr orderID;
extern py::Attr grid_ready;
extern py::Attr price_start;
extern py::Attr S1;
extern py::Attr S2;

}  // namespace strategy::field
