// The fixed texts the strategy writes to the log and compares with, made once at import.
#pragma once

#include "py/interned.hpp"

namespace strategy::text {

extern py::Interned log_constructed;
extern py::Interned log_on_init;
extern py::Interned log_on_start;
extern py::Interned log_on_stop;
extern py::Interned log_signal_buy;
extern py::Interned log_signal_sell;
extern py::Interned log_buy_ok;
extern py::Interned log_sell_ok;
extern py::Interned log_price_prefix;
extern py::Interned error_direction;
extern py::Interned error_offset;

// The values of the text parameters, the sides of a fill, the shown state, the key of the
// published price tick.
extern py::Interned buy;
extern py::Interned sell;
extern py::Interned open;
extern py::Interned close;
extern py::Interned long_fill;
extern py::Interned short_fill;
extern py::Interned done;
extern py::Interned waiting;
extern py::Interned pricetick_key;

}  // namespace strategy::text
