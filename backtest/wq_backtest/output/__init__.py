"""Files and pictures out: trades/daily/summary/log files, report.html, the equity chart, the staged output folder and the progress bars."""
