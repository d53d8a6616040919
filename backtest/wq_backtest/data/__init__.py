"""Data in: tick and minute-bar files read into columns (CSV, Parquet, the column cache), checked, and the embedded default set."""
