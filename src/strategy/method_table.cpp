// Names, parameter lists, documentation texts and annotations of the nine methods.
#include <algorithm>
#include <array>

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

// Each parameter count is the size of its list; the frame a call binds into must hold the
// largest of them.
constexpr std::array specs{
    py::FunctionSpec{"__init__", "", init_params, none, init},
    py::FunctionSpec{"on_init", FRAMED("Callback when strategy is inited."), self_only, none, on_init},
    py::FunctionSpec{
        "on_tick", FRAMED("Callback of new tick data update."), tick_params, {"tick", "TickData"}, on_tick},
    py::FunctionSpec{"on_bar", FRAMED("Callback of new bar data update."), bar_params, {"bar", "BarData"}, on_bar},
    py::FunctionSpec{"get_indicator", "计算指标数据", self_only, none, get_indicator},
    py::FunctionSpec{"get_signal", "计算交易信号", bar_params, none, get_signal},
    py::FunctionSpec{
        "on_trade", "此处为模板示范内容,根据需要增加或者删除!", trade_params, {"trade", "TradeData"}, on_trade},
    py::FunctionSpec{"on_start", FRAMED("Callback when strategy is started."), self_only, none, on_start},
    py::FunctionSpec{"on_stop", FRAMED("Callback when strategy is stopped."), self_only, none, on_stop},
};
static_assert(std::ranges::all_of(specs, [](const py::FunctionSpec& spec) { return spec.fits(); }),
              "a method's parameter list is empty or larger than the call frame (py::kMaxParams)");

#undef FRAMED

}  // namespace

std::span<const py::FunctionSpec> method_specs() { return specs; }

}  // namespace strategy
