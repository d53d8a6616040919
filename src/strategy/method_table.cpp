// Names, parameter lists, documentation texts and annotations of the nine methods.
#include "strategy/methods.hpp"

namespace strategy {

namespace {

constexpr const char* self_only[] = {"self"};
constexpr const char* init_params[] = {"self", "cta_engine", "strategy_name", "vt_symbol", "setting"};
constexpr const char* tick_params[] = {"self", "tick"};
constexpr const char* bar_params[] = {"self", "bar"};
constexpr const char* trade_params[] = {"self", "trade"};

constexpr py::Annotation none{nullptr, nullptr};

// The engine's template callbacks carry their sentence framed by a line break and eight blanks.
#define FRAMED(sentence) "\n        " sentence "\n        "

const py::FunctionSpec specs[] = {
    {"__init__", "", init_params, 5, none, init},
    {"on_init", FRAMED("Callback when strategy is inited."), self_only, 1, none, on_init},
    {"on_tick", FRAMED("Callback of new tick data update."), tick_params, 2, {"tick", "TickData"}, on_tick},
    {"on_bar", FRAMED("Callback of new bar data update."), bar_params, 2, {"bar", "BarData"}, on_bar},
    {"get_indicator", "计算指标数据", self_only, 1, none, get_indicator},
    {"get_signal", "计算交易信号", bar_params, 2, none, get_signal},
    {"on_trade", "此处为模板示范内容,根据需要增加或者删除!", trade_params, 2, {"trade", "TradeData"}, on_trade},
    {"on_start", FRAMED("Callback when strategy is started."), self_only, 1, none, on_start},
    {"on_stop", FRAMED("Callback when strategy is stopped."), self_only, 1, none, on_stop},
};

#undef FRAMED

}  // namespace

std::span<const py::FunctionSpec> method_specs() { return specs; }

}  // namespace strategy
