"""The end-to-end harness by job; tests import it through harness.py, which documents the API.

base: errors, waiting, paths, ports and ending process groups. inspector: the one client of
WebKit's inspector (its HTTP listing and the page targets' WebSocket). process: a program the
session started. session: the display, bus, window manager and temporary HOME of one case.
"""
