import sys

from .backtest import main

sys.exit(main())
