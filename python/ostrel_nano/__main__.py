"""`python -m ostrel_nano`: the ostrel-nano command line."""

from ostrel_nano.cli import run

run()
