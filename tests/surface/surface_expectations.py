"""What the module and its class must show a host: names, declarations, methods."""

import inspect

ENGINE_NAMES = [
    "CtaTemplate",
    "TickData",
    "BarData",
    "TradeData",
    "OrderData",
    "BarGenerator",
    "ArrayManager",
    "CROSS",
    "RD",
    "EMA",
    "MACD",
    "KDJ",
    "BOLL",
]

PARAM_LABELS = [
    ("vol", "下单手数"),
    ("direction", "买卖方向"),
    ("offset", "开平"),
    ("WQ1", "自定义指标参数1"),
    ("WQ2", "自定义指标参数2"),
    ("WQM", "自定义指标参数M"),
]

# Class declarations in the order the class body makes them (paramMap and the lists apart).
DECLARATIONS = [
    ("author", "QMR with Brelmont"),
    ("vol", 1),
    ("direction", "buy"),
    ("offset", "open"),
    ("WQ1", 3),
    ("WQ2", 5),
    ("WQM", 10),
    ("paramMap", dict(PARAM_LABELS)),
    ("parameters", ["vol", "direction", "offset", "WQ1", "WQ2", "WQM"]),
    ("note", "For Minute K-Lines"),
    ("go_ready", "Waiting"),
    ("key", None),
    ("variables", ["go_ready", "key", "note"]),
]
DECLARATION_NAMES = [name for name, _ in DECLARATIONS]

ANNOTATED = ["vol", "WQ1", "WQ2", "WQM"]


def framed(sentence):
    return "\n        " + sentence + "\n        "


# name: (parameters, documentation text, {parameter: engine class name})
METHODS = {
    "__init__": (("self", "cta_engine", "strategy_name", "vt_symbol", "setting"), "", {}),
    "on_init": (("self",), framed("Callback when strategy is inited."), {}),
    "on_tick": (("self", "tick"), framed("Callback of new tick data update."), {"tick": "TickData"}),
    "on_bar": (("self", "bar"), framed("Callback of new bar data update."), {"bar": "BarData"}),
    "get_indicator": (("self",), "计算指标数据", {}),
    "get_signal": (("self", "bar"), "计算交易信号", {}),
    "on_trade": (("self", "trade"), "此处为模板示范内容,根据需要增加或者删除!", {"trade": "TradeData"}),
    "on_start": (("self",), framed("Callback when strategy is started."), {}),
    "on_stop": (("self",), framed("Callback when strategy is stopped."), {}),
}
METHOD_NAMES = list(METHODS)

# The namespace entries the class creation makes, in order.
NAMESPACE_ORDER = ["__module__", "__doc__", "__qualname__", "__annotations__"] + DECLARATION_NAMES + METHOD_NAMES


def reference_function(name, module):
    """A Python function with the parameters, qualified name and annotations the method has.

    Calling it wrongly gives the TypeError texts the method has to give;
    inspect.signature of it is the signature the method has to show.
    """
    params, doc, annotations = METHODS[name]
    scope = {}
    exec("def %s(%s): pass" % (name, ", ".join(params)), scope)
    function = scope[name]
    function.__qualname__ = "WQibMinute." + name
    function.__module__ = module.__name__
    function.__doc__ = doc
    function.__annotations__ = {param: getattr(module, cls) for param, cls in annotations.items()}
    return function


def reference_signature(name, module):
    return inspect.signature(reference_function(name, module))
