# Plain-Python twin of the compiled wq_minute_ib strategy.
#
# It binds the same names in the same order and makes the same engine calls in
# the same order as the extension, so tests can run one table of cases against
# both and the benchmarks can compare the extension with interpreted code (and
# with this file compiled by Cython). Keep it plain Python: no helpers, no
# shortcuts, every comparison written the way the extension makes it. It is a
# test and benchmark aid only and is not part of the wheel.
import time
from orvan_ctastrategy.qmr import CtaTemplate, TickData, BarData, TradeData, OrderData, BarGenerator, ArrayManager
from orvan_ctastrategy.qmr import CROSS, RD, EMA, MACD, KDJ, BOLL


class WQibMinute(CtaTemplate):
    """Minute IB DEMO"""

    author = "QMR with Brelmont"

    vol: int = 1
    direction = "buy"
    offset = "open"
    WQ1: int = 3
    WQ2: int = 5
    WQM: int = 10

    paramMap = {
        "vol": "下单手数",
        "direction": "买卖方向",
        "offset": "开平",
        "WQ1": "自定义指标参数1",
        "WQ2": "自定义指标参数2",
        "WQM": "自定义指标参数M",
    }
    parameters = list(paramMap.keys())

    note = "For Minute K-Lines"
    go_ready = "Waiting"
    key = None

    variables = ["go_ready", "key", "note"]

    def __init__(self, cta_engine, strategy_name, vt_symbol, setting):
        ""
        super(WQibMinute, self).__init__(cta_engine, strategy_name, vt_symbol, setting)

        self.bg = BarGenerator(self.on_bar)

        # The window must hold enough closes for the slower average.
        WQX = max(self.WQ1, self.WQ2)
        if self.WQM < WQX:
            self.WQM = WQX
        self.am = ArrayManager(size=self.WQM)

        self.buySig = False
        self.sellSig = False
        self.k = {}
        self.last_tick = None
        self.orderID = None
        self.grid_ready = False

        self.write_log("orvix: 策略初始化 __init__")

    def on_init(self):
        """
        Callback when strategy is inited.
        """
        self.write_log("orvix: 策略初始化 on_init")
        self.load_bar(3)

    def on_tick(self, tick: TickData):
        """
        Callback of new tick data update.
        """
        if not self.trading:
            return
        self.bg.update_tick(tick)
        # Stored only now, so a bar finished inside update_tick is priced
        # from the tick before this one.
        self.last_tick = tick

    def on_bar(self, bar: BarData):
        """
        Callback of new bar data update.
        """
        self.am.update_bar(bar)
        if not self.am.inited:
            return
        if self.last_tick == None:
            return

        self.get_indicator()
        self.get_signal(bar)

        if self.grid_ready == True and self.buySig == True:
            self.price_start = self.last_tick.last_price
            self.write_log("orvix: price_start: {}".format(self.price_start))
            if self.direction == "buy":
                self.orderID = self.buy(self.price_start, self.vol)
                self.write_log("orvix: buy order OK")
            elif self.direction == "sell":
                self.orderID = self.cover(self.price_start, self.vol)
                self.write_log("orvix: buy order OK")
            else:
                self.write_log("Error: direction not in 'buy' or 'sell' ")
        elif self.grid_ready == True and self.sellSig == True:
            self.price_start = self.last_tick.last_price
            self.write_log("orvix: price_start: {}".format(self.price_start))
            if self.direction == "sell":
                self.orderID = self.short(self.price_start, self.vol)
                self.write_log("orvix: sell order OK")
            elif self.direction == "buy":
                self.orderID = self.sell(self.price_start, self.vol)
                self.write_log("orvix: sell order OK")
            else:
                self.write_log("Error: direction not in 'buy' or 'sell' ")

        self.put_event()

    def get_indicator(self):
        """计算指标数据"""
        pricetick = self.get_pricetick()
        if not pricetick:
            return
        if not self.last_tick:
            return

        S = self.am.close
        self.k["pricetick"] = pricetick
        self.key = [self.k["pricetick"]]
        self.S1 = EMA(S, self.WQ1)
        self.S2 = EMA(S, self.WQ2)

    def get_signal(self, bar):
        """计算交易信号"""
        # Without a price tick or a tick there is nothing to trade on: clear
        # both flags so on_bar does not act again on an earlier bar's signal.
        pricetick = self.get_pricetick()
        if not pricetick:
            self.buySig = False
            self.sellSig = False
            return
        if not self.last_tick:
            self.buySig = False
            self.sellSig = False
            return

        S1 = self.S1
        S2 = self.S2
        # The buy crossing wins; the sell crossing is only looked at without it.
        if CROSS(S1, S2)[-1] == True:
            cond = 0
        elif CROSS(S2, S1)[-1] == True:
            cond = 1
        else:
            cond = 2

        if cond == 0:
            self.buySig = True
            self.sellSig = False
            self.write_log("orvix: get_signal BUY")
        elif cond == 1:
            self.buySig = False
            self.sellSig = True
            self.write_log("orvix: get_signal SELL")
        else:
            self.buySig = False
            self.sellSig = False

    def on_trade(self, trade: TradeData):
        """此处为模板示范内容,根据需要增加或者删除!"""
        # The next order closes what a fill opened, and opens after a close.
        if self.direction == "buy":
            side = trade.direction.value
            if side == "多":
                self.offset = "close"
            elif side == "空":
                self.offset = "open"
        elif self.direction == "sell":
            side = trade.direction.value
            if side == "多":
                self.offset = "open"
            elif side == "空":
                self.offset = "close"
        self.put_event()

    def on_start(self):
        """
        Callback when strategy is started.
        """
        self.write_log("orvix: 策略启动 on_start")
        if self.direction not in ['buy', 'sell']:
            self.write_log("Error: direction not in 'buy' or 'sell' ")
            self.on_stop()
            return
        if self.offset not in ['open', 'close']:
            self.write_log("Error: offset not in 'open' or 'close' ")
            self.on_stop()
            return
        self.trading = True
        self.grid_ready = True
        self.go_ready = "Done"
        self.put_event()

    def on_stop(self):
        """
        Callback when strategy is stopped.
        """
        self.write_log("orvix: 策略停止 on_stop")
        self.trading = False
        self.grid_ready = False
        self.go_ready = "Waiting"
        self.put_event()
