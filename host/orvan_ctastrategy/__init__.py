"""Stand-in for the CTA strategy engine's Python surface.

Strategies import what they need from the ``qmr`` submodule; importing this
package on its own stays cheap and pulls in nothing (numpy included).
"""

__all__ = ["qmr"]
