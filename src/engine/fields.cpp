/*
 * Defines shared py::Attr objects, each built from a Python attribute name. The strings must match
 * the Python spelling exactly, including case, as in buySig and WQ1.
 */
#include "engine/fields.hpp"

namespace engine::field {

py::Attr vol("vol");
py::Attr direction("direction");
py::Attr offset("offset");
py::Attr WQ1("WQ1");
py::Attr WQ2("WQ2");
py::Attr WQM("WQM");

py::Attr go_ready("go_ready");
py::Attr key("key");

py::Attr bg("bg");
py::Attr am("am");
py::Attr buySig("buySig");
py::Attr sellSig("sellSig");
py::Attr k("k");
py::Attr last_tick("last_tick");
py::Attr orderID("orderID");
py::Attr grid_ready("grid_ready");
py::Attr price_start("price_start");
py::Attr S1("S1");
py::Attr S2("S2");

py::Attr trading("trading");

}  // namespace engine::field
