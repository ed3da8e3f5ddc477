"""Estimates of log Kow for uncharged organic molecules (the installed package).

The native module is orvane/orvane*.so; this package gives its names under
`orvane`, with the command-line program and the project's libraries it uses
installed beside it.
"""
from .orvane import *  # noqa: F401,F403
from .orvane import __doc__, __version__  # noqa: F401
