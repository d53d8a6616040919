"""What a trader does in a fresh notebook, as a script: a vendor file through the adapter, one backtest,
a small sweep, their DataFrames and the figure. Prints what it got as one JSON object."""

import json
import sys
from pathlib import Path

import pandas as pd
import plotly.graph_objects as go
from wq_backtest import BacktestConfig, load_market_data, run_backtest, run_sweep

from wq_minute_ib import WQibMinute

samples = Path(sys.argv[1])
data = load_market_data(
    samples / "ticks_semicolon.csv",
    sep=";",
    columns={
        "date": "Date",
        "time": "Time",
        "last_price": "Last",
        "volume": "Size",
        "bid_price_1": "Bid",
        "ask_price_1": "Ask",
    },
    time_format="%Y.%m.%d %H:%M:%S.%f",
    volume="per-trade",
)
result = run_backtest(WQibMinute, {"WQ1": 3, "WQ2": 8}, data, BacktestConfig(rate=0.0002))
html = result._repr_html_()
figure = result.plot()
sweep = run_sweep(WQibMinute, data, {"WQ1": [3, 4, 5], "WQ2": [8, 12]}, config=BacktestConfig(rate=0.0002))
frames = {
    "stats": result.stats,
    "fills_df": result.fills_df,
    "round_trips_df": result.round_trips_df,
    "daily_df": result.daily_df,
    "equity_df": result.equity_df,
    "sweep": sweep.results,
}
print(
    json.dumps(
        {
            "types": {name: type(value).__name__ for name, value in frames.items()},
            "rows": {name: len(value) for name, value in frames.items()},
            "total_net_pnl": float(result.stats["total_net_pnl"]),
            "round_trip_pnl": float(result.round_trips_df["pnl"].sum()),
            "fills": len(result.fills),
            "repr": repr(result),
            "html_has_chart": "<svg" in html,
            "figure": isinstance(figure, go.Figure),
            "figure_traces": [trace.name for trace in figure.data],
            "sweep_best": sweep.best_setting,
            "sweep_first_sharpe": float(sweep.results["sharpe_ratio"].iloc[0]),
            "sweep_sharpes": [None if pd.isna(v) else float(v) for v in sweep.results["sharpe_ratio"]],
        }
    )
)
