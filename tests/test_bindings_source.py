"""Every Python function, class and method of the package is bound through the frame's
helpers (src/frame/py/bindings.hpp), which add the call guard to each and refuse
instances whose __init__ never ran. A binding made with the binding library directly
would miss both without a test noticing (a missing guard shows only when memory runs out
on a thread's first call), so the sources are read for one."""

import pathlib
import re

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"
HELPERS = SRC / "frame" / "py" / "bindings.hpp"

# What binds, or adds the guard, with the binding library itself.
RAW = re.compile(r"\b(?:py|pybind11)::(?:class_|init|call_guard)\b|\bm\.def\s*\(|"
                 r"\.def_(?:static|property|readonly|readwrite)\w*\s*\(|\bThreadStateGuard\b")


def test_bindings_go_through_the_frame_helpers():
    found = []
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".cpp", ".hpp") or path == HELPERS:
            continue
        text = path.read_text()
        for m in RAW.finditer(text):
            # the thread state's own files define the guard
            if not (path.stem == "thread_state" and m.group(0) == "ThreadStateGuard"):
                found.append(f"{path.relative_to(SRC)}:{text.count(chr(10), 0, m.start()) + 1}: "
                             f"{m.group(0)}")
    assert not found, found


def test_the_helpers_add_the_guard_to_every_binding():
    text = HELPERS.read_text()
    binds = re.findall(r"\b(?:m|cls_)\.def\s*\(", text)
    guards = re.findall(r"py::call_guard<ThreadStateGuard>\(\)", text)
    assert binds and len(guards) == len(binds), (binds, guards)
