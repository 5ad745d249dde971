"""Python reaches a class through doors other than its methods: pickling (every protocol,
`__reduce__`, copy), `__class__` assignment, and a second `__init__` that starts while the
first still runs. For every class of the package, and for Python subclasses of them, each
refuses with TypeError and the object stays as it was. Several of these ended the process,
so every case runs in a process of its own; the processes run at once, as many as the CPUs
the tests may use."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import run_children

SETUP = textwrap.dedent(
    """
    import copy, copyreg, ctypes, gc, json, pickle, threading
    import numpy as np
    from morva import features, quorrin, tarnel, velmask

    rng = np.random.default_rng(0)
    pts = rng.random((300, 3)).astype(np.float32)

    def made(cls):
        return cls(pts) if issubclass(cls, tarnel.SeededGrower) else cls()

    def subclass(cls):
        return type("Sub", (cls,), {})

    def works(obj):
        if isinstance(obj, tarnel.SeededGrower):
            return obj.grow(0)[1]["seed_index"] == 0
        if isinstance(obj, features.VoxelHash):
            return len(obj) == 0
        obj.reset(7)
        return (obj.done(), obj.total()) == (0, 7)

    def outcome(call):
        try:
            result = call()
        except Exception as e:
            return f"{type(e).__name__}: {e}"
        return "returned " + repr(result)[:100]
    """
)

# every class of the package, as its module names it (the registered name is "morva." + it)
CLASSES = ["tarnel._TarnelProgress", "quorrin._QuorrinProgress", "velmask._VelmaskProgress",
           "features._FeaturesProgress", "tarnel.SeededGrower", "features.VoxelHash"]

# --- pickling ---------------------------------------------------------------------------

PICKLE = """
cls = {cls}
if "subclass" in {kind!r}:
    cls = subclass(cls)
obj = cls.__new__(cls) if {kind!r}.startswith("raw") else made(cls)
doors = {{}}
for p in range(6):
    doors[f"pickle.dumps(obj, {{p}})"] = outcome(lambda: pickle.dumps(obj, p))
doors["obj.__reduce__()"] = outcome(obj.__reduce__)
for p in range(6):
    doors[f"obj.__reduce_ex__({{p}})"] = outcome(lambda: obj.__reduce_ex__(p))
    doors[f"object.__reduce_ex__(obj, {{p}})"] = outcome(lambda: object.__reduce_ex__(obj, p))
doors["copy.copy(obj)"] = outcome(lambda: copy.copy(obj))
doors["copy.deepcopy(obj)"] = outcome(lambda: copy.deepcopy(obj))
# Python's pickling fallback called directly: its own text, or the class's refusal of the
# object as an __init__ argument
fallbacks = {{"object.__reduce__(obj)": outcome(lambda: object.__reduce__(obj)),
             "copyreg._reduce_ex(obj, 1)": outcome(lambda: copyreg._reduce_ex(obj, 1))}}
# a subclass with a __reduce__ of its own is pickled through it, as Python does
Own = type("Own", ({cls},), {{"__reduce__": lambda self: (int, (5,))}})
own = [pickle.loads(pickle.dumps(made(Own), p)) for p in range(6)]
own += [copy.copy(made(Own)), copy.deepcopy(made(Own))]
print(json.dumps({{"doors": doors, "fallbacks": fallbacks, "own __reduce__": own,
                  "works": None if {kind!r}.startswith("raw") else works(obj)}}))
"""

# made and raw objects of every class; a subclass's object is named by the subclass
PICKLE_CASES = [(cls, kind) for cls in CLASSES for kind in ("made", "raw")]
PICKLE_CASES += [(cls, kind) for cls in ("tarnel.SeededGrower", "quorrin._QuorrinProgress")
                 for kind in ("subclass", "raw subclass")]

# --- __class__ assignment ---------------------------------------------------------------

ASSIGN = """
source = {source}
target = {target}
if {source_sub}:
    source = subclass(source)
if {target_sub}:
    target = subclass(target)
obj = source.__new__(source) if {raw} else made(source)
try:
    obj.__class__ = target
except TypeError as e:
    raised = str(e)
else:
    raised = None
reads = {{
    "obj.__class__ is source": obj.__class__ is source,
    "type(obj) is source": type(obj) is source,
    "isinstance(obj, source)": isinstance(obj, source),
    "isinstance(obj, target) only for a base": isinstance(obj, target) == issubclass(source,
                                                                                    target),
    "source.__class__ is its metaclass": source.__class__ is type(source)
                                         and type(source).__name__ == "pybind11_type",
}}
print(json.dumps({{"raised": raised, "reads": reads, "works": None if {raw} else works(obj)}}))
"""

# (source, target, source is a Python subclass of it, target is another one, the source
# object is raw): every class once as the source and once as the target, made objects;
# then two subclasses of one class (Python refuses a subclass and a class of another
# layout by itself), and raw objects
ASSIGN_CASES = [(s, t, False, False, False) for s, t in zip(CLASSES, CLASSES[1:] + CLASSES[:1])]
ASSIGN_CASES += [
    ("tarnel.SeededGrower", "tarnel._TarnelProgress", False, False, False),
    ("tarnel.SeededGrower", "tarnel.SeededGrower", True, True, False),
    ("quorrin._QuorrinProgress", "quorrin._QuorrinProgress", True, True, False),
    ("tarnel.SeededGrower", "features.VoxelHash", False, False, True),
    ("velmask._VelmaskProgress", "tarnel._TarnelProgress", False, False, True),
]


def assign_id(case):
    source, target, source_sub, target_sub, raw = case
    return (f"{'raw ' if raw else ''}{'Sub(' + source + ')' if source_sub else source}"
            f" -> {'Sub(' + target + ')' if target_sub else target}")


# --- a second __init__ while the first runs ---------------------------------------------

SECOND_INIT = """
def grid(n):
    i, j = np.meshgrid(np.arange(n), np.arange(n), indexing="ij")
    return np.c_[i.ravel() * 0.02, j.ravel() * 0.02, np.zeros(i.size)].astype(np.float32)

PATCH = grid(15)  # a flat patch: grow(0) takes all of it
BIG = rng.random((20000, 3)).astype(np.float32)
BIGGER = rng.random((30000, 3)).astype(np.float32)

class MallInfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in ("arena", "ordblks", "smblks", "hblks", "hblkhd",
                                               "usmblks", "fsmblks", "uordblks", "fordblks",
                                               "keepcost")]

libc = ctypes.CDLL(None)
mallinfo2 = getattr(libc, "mallinfo2", None)
if mallinfo2 is not None:
    mallinfo2.restype = MallInfo2

def bytes_in_use():
    info = mallinfo2()
    return info.uordblks + info.hblkhd

def reentrant(hook):
    # the second __init__ runs inside the first's conversion of one of its arguments, and
    # finishes first; the first then makes its object from BIG
    grower = tarnel.SeededGrower.__new__(tarnel.SeededGrower)
    class Coords:
        def __array__(self, dtype=None, copy=None):
            grower.__init__(PATCH)
            return BIG
    class Epsilon:
        def __float__(self):
            grower.__init__(PATCH)
            return 0.03
    try:
        if hook == "__array__":
            grower.__init__(Coords())
        else:
            grower.__init__(BIG, params={{"epsilon": Epsilon()}})
    except TypeError as e:
        return grower, [str(e)], PATCH
    return grower, [], PATCH

def two_threads(_):
    # the second thread's __init__ passes the binding layer's check while the first waits
    # in its own; both then make their objects with the interpreter lock released
    grower = tarnel.SeededGrower.__new__(tarnel.SeededGrower)
    inside = threading.Event()
    raised = {{}}
    class Inside:
        def __float__(self):
            inside.set()
            return 0.03
    def second():
        try:
            grower.__init__(BIGGER, params={{"epsilon": Inside()}})
        except TypeError as e:
            raised["second"] = str(e)
    thread = threading.Thread(target=second)
    class StartSecond:
        def __float__(self):
            thread.start()
            inside.wait()
            return 0.03
    try:
        grower.__init__(BIG, params={{"epsilon": StartSecond()}})
    except TypeError as e:
        raised["first"] = str(e)
    thread.join()
    return grower, list(raised.values()), BIGGER if "first" in raised else BIG

def same(a, b):
    return bool(np.array_equal(a[0], b[0])) and a[1] == b[1]

def state(grower, cloud):
    # grow() as on a grower made from `cloud` alone, and its rows are exactly cloud's
    fresh = tarnel.SeededGrower(cloud)
    return {{"grow(0) as made": same(grower.grow(0), fresh.grow(0)),
            "last row": same(grower.grow(len(cloud) - 1), fresh.grow(len(cloud) - 1)),
            "one past": outcome(lambda: grower.grow(len(cloud)))}}

form = {form}
grower, raised, first_finished = form({arg!r})
report = {{"raised": raised, "state": state(grower, first_finished)}}
# an __init__ after the first finished returns and changes nothing
report["later __init__"] = outcome(lambda: grower.__init__(BIGGER))
report["state after"] = state(grower, first_finished)
del grower
gc.collect()
if mallinfo2 is not None:
    # the refused call's object is freed: repeated clashes keep no memory of the size of one
    # grower made from BIG
    start = bytes_in_use()
    kept = tarnel.SeededGrower(BIG)
    one = bytes_in_use() - start
    del kept
    gc.collect()
    start = bytes_in_use()
    for _ in range(5):
        form({arg!r})
        gc.collect()
    report["kept per grower"] = (bytes_in_use() - start) / one
print(json.dumps(report))
"""

SECOND_INIT_CASES = {"reentrant from __array__": ("reentrant", "__array__"),
                     "reentrant from __float__": ("reentrant", "__float__"),
                     "two threads": ("two_threads", None)}


def programs():
    progs = {}
    for cls, kind in PICKLE_CASES:
        progs[("pickle", cls, kind)] = PICKLE.format(cls=cls, kind=kind)
    for case in ASSIGN_CASES:
        source, target, source_sub, target_sub, raw = case
        progs[("assign",) + case] = ASSIGN.format(source=source, target=target,
                                                  source_sub=source_sub,
                                                  target_sub=target_sub, raw=raw)
    for name, (form, arg) in SECOND_INIT_CASES.items():
        progs[("second __init__", name)] = SECOND_INIT.format(form=form, arg=arg)
    return progs


@pytest.fixture(scope="module")
def ran():
    """Every case run in its own process; the tests read the outcomes."""
    progs = programs()
    return dict(zip(progs, run_children([[sys.executable, "-c", SETUP + code]
                                         for code in progs.values()], 120)))


def report(ran, key):
    assert ran[key] is not None, "the child did not end"
    status, out, err = ran[key]
    assert status == 0, err[-2000:]
    return json.loads(out.strip().splitlines()[-1])


@pytest.mark.parametrize("cls, kind", PICKLE_CASES,
                         ids=[f"{kind} {cls}" for cls, kind in PICKLE_CASES])
def test_every_pickle_door_raises_the_protocol_2_type_error(ran, cls, kind):
    result = report(ran, ("pickle", cls, kind))
    name = "Sub" if "subclass" in kind else "morva." + cls
    expected = f"TypeError: cannot pickle '{name}' object"
    assert result["doors"] == dict.fromkeys(result["doors"], expected)
    assert len(result["doors"]) == 6 + 1 + 2 * 6 + 2
    for door, text in result["fallbacks"].items():
        assert text.startswith("TypeError: "), (door, text)
    assert result["own __reduce__"] == [5] * 8
    assert result["works"] in (None, True)


@pytest.mark.parametrize("case", ASSIGN_CASES, ids=[assign_id(c) for c in ASSIGN_CASES])
def test_class_assignment_raises_and_leaves_the_object_as_it_was(ran, case):
    source, _, source_sub, _, raw = case
    result = report(ran, ("assign",) + case)
    name = "Sub" if source_sub else "morva." + source
    assert result["raised"] == f"'{name}' object does not support __class__ assignment"
    assert result["reads"] == dict.fromkeys(result["reads"], True)
    assert result["works"] is (None if raw else True)


@pytest.mark.parametrize("name", SECOND_INIT_CASES)
def test_a_second_init_during_the_first_raises_and_the_first_finished_stays(ran, name):
    result = report(ran, ("second __init__", name))
    assert result["raised"] == ["morva.tarnel.SeededGrower object is already initialised"]
    expected_state = {"grow(0) as made": True, "last row": True,
                      "one past": "RuntimeError: seed_index out of range"}
    assert result["state"] == expected_state
    assert result["later __init__"] == "returned None"
    assert result["state after"] == expected_state
    if "kept per grower" in result:
        assert result["kept per grower"] < 0.5, result


# Objects made one after another under an address-space limit just above the process size,
# until one cannot be had: the allocation of a new instance that finds no memory raises
# MemoryError (the binding library's own allocation used the missing object and ended the
# process), and the process goes on making objects once memory is back.
NEW_UNDER_A_LIMIT = textwrap.dedent(
    """
    import resource, sys
    from morva import features, tarnel

    class Sub(tarnel.Progress):
        pass

    cls = {"tarnel.Progress": tarnel.Progress, "features.VoxelHash": features.VoxelHash,
           "subclass": Sub}[sys.argv[1]]
    make = (lambda: cls.__new__(cls)) if sys.argv[2] == "raw" else cls
    with open("/proc/self/status") as f:
        size = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (size + 4 * 2**20, resource.RLIM_INFINITY))
    keep = []
    try:
        while len(keep) < 10_000_000:
            keep.append(make())
        print("no limit reached")
    except MemoryError:
        keep.clear()
        print("MemoryError", type(cls()).__name__)
    """
)


@pytest.mark.parametrize("made", ["raw", "made"])
@pytest.mark.parametrize("cls", ["tarnel.Progress", "features.VoxelHash", "subclass"])
def test_new_objects_under_an_address_space_limit_raise_memory_error(cls, made):
    child = subprocess.run([sys.executable, "-c", NEW_UNDER_A_LIMIT, cls, made],
                           capture_output=True, text=True, timeout=120,
                           env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.startswith("MemoryError "), child.stdout
