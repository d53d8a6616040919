"""Every page the backtester writes, and the pictures and figures they share.

report.py: a backtest's report.html; trial.py: a sweep trial's copy of it; sweep.py: a sweep's
report.html; walkforward.py: a walk-forward analysis's report.html; figure.py: the report's panels
as a plotly Figure (BacktestResult.plot()); chart.py: equity.png. Each page opens offline: it
carries its data, its style and its script (the .css and .js files beside these modules, put into
the page as it is written), and loads one file beside it, the charting library (library.py),
shared by every page in the same folder. theme.css and theme.js are the look every page starts
from. The writers take plain data (results, rows, figures, paths): the stages after this one turn
their own records into it.
"""
