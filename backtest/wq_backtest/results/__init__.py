"""Results: the record a finished run hands back, its daily table and its statistics."""
