// The host's names the module imports when it initialises, in the order they are bound (the
// order a lazy host module or an import hook sees them asked for): the engine's classes, then
// its formulas, all from one module.
#pragma once

#include <array>

namespace engine {

inline constexpr const char* host_module = "orvan_ctastrategy.qmr";

inline constexpr std::array<const char*, 7> host_classes = {
    "CtaTemplate", "TickData", "BarData", "TradeData", "OrderData", "BarGenerator", "ArrayManager",
};

inline constexpr std::array<const char*, 6> host_formulas = {"CROSS", "RD", "EMA", "MACD", "KDJ", "BOLL"};

// The base class the strategy class derives from, by its name in the module namespace.
inline constexpr const char* template_class = "CtaTemplate";

}  // namespace engine
