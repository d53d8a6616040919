"""A fake qmr whose CtaTemplate is no class but stands for one in a class statement's bases.

Like typing's generic aliases, it answers __mro_entries__ with the classes to
derive from: the real template and a mixin. Every call is recorded in SEEN.
In the mode mro_entries_list it answers with a list, which a class statement refuses.
"""

from orvan_ctastrategy import engine_parts as _parts
from orvan_ctastrategy.engine_parts import *  # noqa: F401,F403

SEEN = []


class Mixin:
    pass


class TemplateAlias:
    entries = (_parts.CtaTemplate, Mixin)

    def __mro_entries__(self, bases):
        SEEN.append(bases)
        return self.entries


CtaTemplate = TemplateAlias()

if MODE == "mro_entries_list":  # MODE: bound by qmr.py, which runs this file as its body
    TemplateAlias.entries = list(TemplateAlias.entries)
