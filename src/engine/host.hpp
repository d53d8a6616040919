// Everything the strategy asks of the host engine: the operations inherited from the base
// class (called through the instance, so overrides are honoured), the base class's running
// flag, the engine objects it builds from names in the module namespace, and the record
// attributes it reads. Each function takes just the objects it works on. Results the strategy
// does not use are dropped here; every failure comes back with the host's exception set.
#pragma once

#include "py/error.hpp"
#include "py/ref.hpp"

namespace engine {

// Base-class operations on the strategy instance.
py::Status write_log(py::Borrowed self, py::Borrowed line);
py::Status load_bar(py::Borrowed self, long days);
py::Status put_event(py::Borrowed self);
py::Ref get_pricetick(py::Borrowed self);

enum class Order { buy, sell, short_, cover };
py::Ref send_order(py::Borrowed self, Order kind, py::Borrowed price, py::Borrowed volume);

// super(owner, self).__init__(args...): the base class's constructor, starting the search
// after `owner`, the class that defines the calling method (null: not known yet).
py::Status base_init(py::Borrowed owner, py::Borrowed self, py::Borrowed cta_engine, py::Borrowed strategy_name,
                     py::Borrowed vt_symbol, py::Borrowed setting);

// The base class's running flag on the instance.
py::Ref trading(py::Borrowed self);
py::Status set_trading(py::Borrowed self, bool running);

// Engine classes and formulas, looked up by name in the calling method's module namespace at
// every call, before their arguments are read: a host or a test that rebinds one there (a
// replacement EMA, a recording CROSS) takes effect at the next call.
py::Ref bar_generator_class(py::Borrowed globals);
py::Ref array_manager_class(py::Borrowed globals);
py::Ref ema_function(py::Borrowed globals);
py::Ref cross_function(py::Borrowed globals);

py::Ref new_bar_generator(py::Borrowed cls, py::Borrowed on_bar);
py::Ref new_array_manager(py::Borrowed cls, py::Borrowed size);
py::Ref ema(py::Borrowed function, py::Borrowed series, py::Borrowed period);
py::Ref cross(py::Borrowed function, py::Borrowed a, py::Borrowed b);

// Engine object operations.
py::Status update_tick(py::Borrowed bar_generator, py::Borrowed tick);
py::Status update_bar(py::Borrowed array_manager, py::Borrowed bar);
py::Ref inited(py::Borrowed array_manager);
py::Ref close_series(py::Borrowed array_manager);

// Record attributes.
py::Ref last_price(py::Borrowed tick);
py::Ref fill_direction_value(py::Borrowed trade);

// Interpreter-wide constants the calls above need; made once at import.
py::Status init_constants();

}  // namespace engine
