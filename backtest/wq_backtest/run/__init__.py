"""The run: the engine that plays the host's part for one strategy, its broker and ledger, the config, the strategy setting and loading, and the tick replay."""
