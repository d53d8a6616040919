"""Research on top of sweeps: walk-forward analysis and the statistics of backtest overfitting.

overfitting.py holds the statistics as pure functions of arrays (the deflated
Sharpe ratio, the probability of backtest overfitting by combinatorially
symmetric cross-validation, the performance-degradation slope); walkforward.py
runs a search on each training window and trades its best setting on the next
test window, blind.
"""
