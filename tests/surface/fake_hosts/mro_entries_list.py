"""Like mro_entries, but __mro_entries__ answers with a list, which a class statement refuses."""

from orvan_ctastrategy.mro_entries_base import *  # noqa: F401,F403
from orvan_ctastrategy.mro_entries_base import TemplateAlias

TemplateAlias.entries = list(TemplateAlias.entries)
