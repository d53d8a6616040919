/*
 * Defines the strategy's fixed strings as static objects that register themselves when
 * constructed; their Python strings exist only once Interned::intern_all has succeeded, so no
 * method may use them earlier.
 */
#include "strategy/texts.hpp"

namespace strategy::text {

py::Interned log_constructed("orvix: 策略初始化 __init__");
py::Interned log_on_init("orvix: 策略初始化 on_init");
py::Interned log_on_start("orvix: 策略启动 on_start");
py::Interned log_on_stop("orvix: 策略停止 on_stop");
py::Interned log_signal_buy("orvix: get_signal BUY");
py::Interned log_signal_sell("orvix: get_signal SELL");
py::Interned log_buy_ok("orvix: buy order OK");
py::Interned log_sell_ok("orvix: sell order OK");
// The formatted price is appended directly, so the final blank separates them: 10.5 gives "orvix:
// price_start: 10.5".
py::Interned log_price_prefix("orvix: price_start: ");
// Both parameter errors end with one blank, as the engine's operators know them.
py::Interned error_direction("Error: direction not in 'buy' or 'sell' ");
py::Interned error_offset("Error: offset not in 'open' or 'close' ");

py::Interned buy("buy");
py::Interned sell("sell");
py::Interned open("open");
py::Interned close("close");
// on_trade compares a fill's side with these two; any other text leaves offset unchanged.
py::Interned long_fill("多");
py::Interned short_fill("空");
py::Interned done("Done");
py::Interned waiting("Waiting");
py::Interned pricetick_key("pricetick");

}  // namespace strategy::text
