"""A fake qmr that simply offers the thirteen engine names."""

from orvan_ctastrategy.engine_parts import *  # noqa: F401,F403
