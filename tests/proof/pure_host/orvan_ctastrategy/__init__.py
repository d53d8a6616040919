"""A host package in plain Python, without numpy, for running the strategy in subinterpreters."""
