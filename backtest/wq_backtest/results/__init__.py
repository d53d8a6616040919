"""Results: the record a finished run hands back, its daily table, its statistics and the table of figures."""
