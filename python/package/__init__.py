"""Estimates of log Kow for uncharged organic molecules (the installed package).

The native module is orvane/orvane*.so; this package gives its names under
`orvane`, with the command-line program and the project's libraries it uses
installed beside it.
"""
from .orvane import *  # noqa: F401,F403
from .orvane import __doc__, __version__  # noqa: F401


def __getattr__(name):
    # estimate_frame needs pandas, imported only when it is first asked for.
    if name == "estimate_frame":
        from .frames import estimate_frame
        return estimate_frame
    raise AttributeError("module 'orvane' has no attribute %r" % name)
