"""The hand-made tick file of the fill tests and the orders placed on it."""

# Tick n is the n-th line below the header (counting from 0).
TICKS = """
    datetime,last_price,volume
    2024-01-02 09:00:00,100.0,1
    2024-01-02 09:00:01,101.0,2
    2024-01-02 09:00:02,101.5,3
    2024-01-02 09:00:03,101.0,4
    2024-01-02 09:00:04,102.0,5
    2024-01-02 09:00:05,102.5,6
    2024-01-02 09:00:06,104.0,7
    2024-01-02 09:00:07,103.0,8
    2024-01-02 09:00:08,103.0,9
    2024-01-02 09:00:09,101.0,10
    2024-01-02 09:00:10,99.0,11
    2024-01-02 09:00:11,99.0,12
"""

# buy at tick 1 with the limit at that tick's own price: it must wait for tick 2
# (too high) and fill at tick 3 (equal); the sell's limit 103 is gapped through
# at tick 6 (fills at 104); the short fills at its limit; the cover is gapped
# through at tick 10 (fills at 99).
SCRIPT = [[1, "buy", 101.0, 1], [4, "sell", 103.0, 1], [7, "short", 103.0, 2], [9, "cover", 102.0, 2]]
