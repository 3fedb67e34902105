"""Functions run in worker processes of a process pool, raising the package's errors.

They live in a module of their own so that a worker started by "spawn" (a fresh
interpreter) can import them by name; the errors are raised by the core's own error
mapping through the companion test extension, or made here from their constructor.
"""

import importlib


def raise_mapped(raiser, *args):
    """Raise the error that the test extension's `raiser` makes the core map."""
    import orvex_ai_testext

    getattr(orvex_ai_testext, raiser)(*args)


def raise_constructed(module, name, args, attributes):
    """Raise `module.name(*args)` with `attributes` set on it afterwards."""
    cls = getattr(importlib.import_module(module), name)
    error = cls(*args)
    for key, value in attributes.items():
        setattr(error, key, value)
    error.add_note("raised in a worker")
    raise error
