"""Every Python function, class and method of the package is bound through the frame's
helpers (src/frame/py/bindings.hpp), which add the call guard to each, refuse instances
whose __init__ never ran and close the class doors, and every module's entry goes through
the frame's module macro, which prepares the module's calls first. A binding made with the
binding library directly would miss all that without a test noticing (a missing guard shows
only when memory runs out on a thread's first call), so the sources are read for one.
Likewise the interpreter lock is let go only through the frame's without_gil
(src/frame/py/without_gil.hpp): the binding library's release guard takes it back in a
destructor, which aborts the process when a daemon thread is inside the call as the
interpreter exits, and only a call that meets that exit shows it."""

import pathlib
import re

import pytest

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"
FRAME = SRC / "frame"
HELPERS = FRAME / "py" / "bindings.hpp"

# Every way of binding, or of guarding, with the binding library or the interpreter's own
# API, and the only files where each may stand.
RAW = [
    # .def, .def_static, .def_property..., .def_readwrite..., .def_submodule, .def_buffer,
    # on a module, a class or a submodule, whatever the variable is called
    (r"\.def(?:_\w+)?\s*\(", {HELPERS}),
    (r"\b(?:class_|enum_|exception)\s*<|\bcpp_function\b|\b(?:py|pybind11)::(?:init|init_alias|"
     r"call_guard|module_\s*::\s*create_extension_module)\b", {HELPERS}),
    (r"\bThreadStateGuard\b", {HELPERS, FRAME / "thread_state.hpp"}),
    (r"\bPYBIND11_(?:MODULE|PLUGIN|EMBEDDED_MODULE)\b", {FRAME / "py" / "module_setup.hpp"}),
    (r"\bprepare_module_calls\b", {FRAME / "py" / "module_setup.hpp",
                                   FRAME / "py" / "module_setup.cpp"}),
    # the interpreter's own ways to make functions, methods, attributes and types
    (r"\bPy(?:MethodDef|GetSetDef|MemberDef|CFunction_New\w*|Descr_New\w*|Type_From\w*|"
     r"Module_(?:AddFunctions|Create\w*|FromDef\w*))\b", {FRAME / "py" / "class_doors.cpp"}),
    # what lets the interpreter lock go or takes it back
    (r"\bgil_scoped_(?:release|acquire)\b|\bPy_(?:BEGIN|END)_ALLOW_THREADS\b|"
     r"\bPyEval_(?:SaveThread|RestoreThread)\b|\bPyGILState_Ensure\b",
     {FRAME / "py" / "without_gil.cpp"}),
]


def sources():
    return [p for p in sorted(SRC.rglob("*")) if p.suffix in (".cpp", ".hpp", ".h", ".cc")]


def strip_comments(text):
    """The text with // and /* */ comments blanked (lines kept), so that a comment naming a
    binding call is not taken for one."""
    text = re.sub(r"/\*.*?\*/", lambda m: re.sub(r"[^\n]", " ", m.group(0)), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def test_bindings_go_through_the_frame_helpers():
    found = []
    for path in sources():
        text = strip_comments(path.read_text())
        for pattern, allowed in RAW:
            if path in allowed:
                continue
            for m in re.finditer(pattern, text):
                found.append(f"{path.relative_to(SRC)}:{text.count(chr(10), 0, m.start()) + 1}: "
                             f"{m.group(0)}")
    assert not found, found


@pytest.mark.parametrize("binding", [
    'm.def("f", &f);',
    'mod.def("f", [](int x) { return x; }, py::arg("x"));',
    'm.def_submodule("sub").def("f", &f);',
    'm.attr("f") = py::cpp_function(&f);',
    'py::class_<Thing>(m, "Thing").def(py::init<>());',
    'cls.def_static("make", &make);',
    'cls.def_property_readonly("n", &Thing::n);',
    'static PyMethodDef methods[] = {{"f", f, METH_NOARGS, nullptr}};',
    'PYBIND11_MODULE(extra, m) { m.doc() = ""; }',
    'morva::prepare_module_calls();',
    '{ py::gil_scoped_release release; work(); }',
    'Py_BEGIN_ALLOW_THREADS work(); Py_END_ALLOW_THREADS',
])
def test_the_check_finds_every_way_of_binding(binding):
    assert any(re.search(pattern, strip_comments(binding)) for pattern, _ in RAW), binding


def test_every_module_enters_through_the_frame_macro():
    modules = sorted(p.parent.name for p in SRC.glob("*/module.cpp"))
    assert modules == ["features", "quorrin", "subsampling", "tarnel", "velmask"], modules
    for path in SRC.glob("*/module.cpp"):
        text = strip_comments(path.read_text())
        assert len(re.findall(rf"\bMORVA_MODULE\s*\(\s*{path.parent.name}\s*,", text)) == 1, path


def test_the_helpers_add_the_guard_to_every_binding():
    text = strip_comments(HELPERS.read_text())
    binds = re.findall(r"\.def\s*\(", text)
    guards = re.findall(r"py::call_guard<ThreadStateGuard>\(\)", text)
    assert binds and len(guards) == len(binds), (binds, guards)
