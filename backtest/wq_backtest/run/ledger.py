"""Position, cash and the list of fills of one backtest.

Cash moves by the traded value of each fill (paid for a buy, received for a
sell) and falls by its commission and slippage cost; equity at any price is
cash + position * price * size.
"""

from dataclasses import dataclass
from datetime import datetime

from orvan_ctastrategy.qmr import Direction, Offset


@dataclass(frozen=True)
class Fill:
    index: int  # position of the filling tick in the replayed data
    datetime: datetime
    tradeid: str
    orderid: str
    direction: Direction
    offset: Offset
    price: float
    volume: float
    commission: float
    slippage: float  # cost in money
    pos: float  # position after the fill
    cash: float  # cash after the fill

    @property
    def signed_volume(self) -> float:
        return self.volume if self.direction is Direction.LONG else -self.volume


class Ledger:
    def __init__(self, capital: float, size: float, rate: float, slippage: float) -> None:
        self.capital = capital
        self.size = size
        self.rate = rate
        self.slippage = slippage
        self.pos: float = 0
        self.cash = float(capital)
        self.fills: list[Fill] = []

    def book(
        self,
        index: int,
        moment: datetime,
        tradeid: str,
        orderid: str,
        direction: Direction,
        offset: Offset,
        price: float,
        volume: float,
    ) -> Fill:
        value = price * volume * self.size
        commission = value * self.rate
        slippage = self.slippage * volume * self.size
        if direction is Direction.LONG:
            self.pos += volume
            self.cash -= value
        else:
            self.pos -= volume
            self.cash += value
        self.cash -= commission + slippage
        fill = Fill(
            index, moment, tradeid, orderid, direction, offset, price, volume, commission, slippage, self.pos, self.cash
        )
        self.fills.append(fill)
        return fill
