"""CPython's own functions as the reference for the native ones."""

import inspect


def module_level_def(fn):
    """A plain module-level function with fn's name and signature.

    Its qualified name is its bare name, so CPython's argument errors name it
    the way the native functions must ("fit() takes ...").
    """
    namespace = {}
    if fn.__name__ == "<lambda>":
        params = str(inspect.signature(fn))[1:-1]
        exec(f"made = lambda {params}: None", namespace)
        return namespace["made"]
    exec(f"def {fn.__name__}{inspect.signature(fn)}: pass", namespace)
    return namespace[fn.__name__]


def with_module_level_defs(cls):
    """cls with every function replaced by its module_level_def (static methods stay static)."""
    for name, raw in list(vars(cls).items()):
        if isinstance(raw, staticmethod):
            setattr(cls, name, staticmethod(module_level_def(raw.__func__)))
        elif inspect.isfunction(raw):
            setattr(cls, name, module_level_def(raw))
    return cls
