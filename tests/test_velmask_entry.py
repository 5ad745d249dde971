"""velmask's Python face: the module, argument shapes and errors, the parameter readers
and clamps, and the progress object (stages, cancellation from another thread)."""

import decimal
import threading

import numpy as np
import pytest

from morva import tarnel, velmask

STAGES = ["Computing region geometry...", "Building adjacency graph...",
          "Merging compatible planar regions...", "Writing merged labels...", "Done"]
CAST = "^Unable to cast Python instance of type "


def patch(x0, y0, nx=10, ny=10, step=0.1):
    g = np.mgrid[0:nx, 0:ny].reshape(2, -1).T * step
    return np.c_[g + [x0, y0], np.zeros(nx * ny)]


@pytest.fixture
def two_patches():
    """Coplanar patches side by side: A (100 points) and B (25 points), 0.1 apart."""
    pts = np.concatenate([patch(0, 0), patch(1, 0, nx=5, ny=5)]).astype(np.float32)
    lab = np.r_[np.zeros(100), np.ones(25)].astype(np.int32)
    return pts, lab


def merged(pts, lab, params):
    out, info = velmask.merge_planar_regions(pts, lab, dict({"neighbor_radius": 0.15}, **params))
    return info["num_output_regions"] == 1


# --- module --------------------------------------------------------------------------------

def test_module_attributes_and_signature():
    assert velmask.__doc__ == "Planar region merging for instance fields"
    assert velmask.Progress is velmask._VelmaskProgress
    doc = velmask.merge_planar_regions.__doc__
    assert doc.startswith("merge_planar_regions(coords:")
    for part in ("labels:", "params: dict = {}", "progress: object = None", "int32"):
        assert part in doc


def test_keyword_arguments_and_defaults(two_patches):
    pts, lab = two_patches
    p = velmask.Progress()
    out, info = velmask.merge_planar_regions(coords=pts, labels=lab, progress=p)
    default_out, _ = velmask.merge_planar_regions(pts, lab)
    np.testing.assert_array_equal(out, default_out)
    assert p.stage() == "Done"


# --- shapes and errors -------------------------------------------------------------------

def test_labels_of_shape_n_by_1_and_float_labels(two_patches):
    pts, lab = two_patches
    out, _ = velmask.merge_planar_regions(pts, lab.reshape(-1, 1), {"neighbor_radius": 0.15})
    assert out.shape == (len(pts),) and out.dtype == np.int32
    ref, _ = velmask.merge_planar_regions(pts, lab, {"neighbor_radius": 0.15})
    np.testing.assert_array_equal(out, ref)
    # float labels are truncated by NumPy's cast: 2.7 is label 2, and the ends of the
    # int32 range still fit
    out, info = velmask.merge_planar_regions(pts, lab + 2.7)
    assert info["num_input_regions"] == 2
    edges = np.where(lab == lab[0], 2147483647.9, -2147483648.9)
    out, info = velmask.merge_planar_regions(pts, edges)
    assert info["num_input_regions"] == 1 and (out[lab != lab[0]] == -1).all()


@pytest.mark.parametrize(
    "coords, labels, message",
    [
        (np.zeros((4, 2)), np.zeros((2, 2)), "^coords must be a \\(N,3\\) float array$"),
        (np.zeros(3), np.zeros(1), "^coords must be a \\(N,3\\) float array$"),
        (np.zeros((4, 3)), np.zeros((1, 4)), "^labels must be a \\(N,\\) or \\(N,1\\) int array$"),
        (np.zeros((1, 3)), 5, "^labels must be a \\(N,\\) or \\(N,1\\) int array$"),
        (np.zeros((4, 3)), np.zeros((4, 2)), "^labels must be a \\(N,\\) or \\(N,1\\) int array$"),
        (np.zeros((100, 3)), np.zeros(99), "^labels length must match coords row count$"),
    ],
    ids=["coords-n2-first", "coords-1d", "labels-1-by-n", "labels-scalar", "labels-n-by-2", "length"],
)
def test_shape_errors(coords, labels, message):
    p = velmask.Progress()
    with pytest.raises(RuntimeError, match=message):
        velmask.merge_planar_regions(coords, labels, {}, p)
    assert p.stage() == "Idle" and p.total() == 0  # untouched


# Labels of a wide integer type: values in the int32 range behave as int32 labels.
WIDE_IN_RANGE = [
    np.int64, np.uint64, np.uint32, ">i8",
]


@pytest.mark.parametrize("dtype", WIDE_IN_RANGE)
def test_wide_integer_labels_within_int32_behave_as_int32(two_patches, dtype):
    pts, lab = two_patches
    lab = lab.astype(np.int64) + 2**31 - 2  # 2**31 - 2 and 2**31 - 1, the top of the range
    params = {"neighbor_radius": 0.15, "min_contact_points": 100}  # A and B stay apart
    ref, ref_info = velmask.merge_planar_regions(pts, lab.astype(np.int32), params)
    out, info = velmask.merge_planar_regions(pts, lab.astype(dtype), params)
    np.testing.assert_array_equal(out, ref)
    assert info["num_output_regions"] == ref_info["num_output_regions"] == 2
    if np.dtype(dtype).kind == "i":
        # the bottom of the range is "no region", like any negative label
        lab[:100] = -(2**31)
        out, info = velmask.merge_planar_regions(pts, lab.astype(dtype), params)
        assert (out[:100] == -1).all() and info["num_input_regions"] == 1


@pytest.mark.parametrize(
    "labels",
    [
        np.array([7, 2**32 + 7, 7], np.int64),  # would wrap onto label 7
        np.array([1, -(2**32), 1], np.int64),  # would wrap onto region 0
        np.array([1, -(2**31) - 1, 1], np.int64),
        np.array([1, 2**31, 1], np.int64),
        np.array([1, 2**63, 1], np.uint64),
        np.array([1, 2**32 + 7, 1], np.uint64),
        np.array([1, 2**31, 1], np.uint32),
        np.array([[1], [2**40], [1]], ">i8"),
        # NumPy casts these floats to INT32_MIN, which would read as "no region"
        np.array([1.0, 1e10, 1.0]),
        np.array([1.0, 2.0**31, 1.0]),
        np.array([1.0, -(2.0**31) - 1, 1.0]),
        np.array([1.0, float("nan"), 1.0], np.float32),
        np.array([1.0, -float("inf"), 1.0]),
        # kinds whose cast is no label, refused whatever they hold: complex values lose
        # their imaginary part, timedeltas and datetimes become counts in their unit
        # (wrapping, NaT included), a record becomes its first field
        np.array([1, 2**32, 1], np.complex128),
        np.array([1, 2, 1], np.complex64),
        np.array([1, 2**32, 1], "m8[s]"),
        np.array([1, 2, 1], "m8[D]"),
        np.array([1, 2**32, 1], "M8[s]"),
        np.array(["2020-01-01", "NaT", "2020-01-01"], "M8[D]"),
        np.array([(1,), (2**32,), (1,)], dtype=[("label", "i8")]),
        np.array([(1,), (2,), (1,)], dtype=[("label", "i4")]),
        # objects and strings: NumPy's cast converts each value and overflows rather than
        # wraps; the call says why instead of printing the whole argument
        np.array([1, 2**32, 1], dtype=object),
        np.array(["1", "4294967296", "1"]),
        np.array([b"1", b"-2147483649", b"1"]),
        # Python sequences: NumPy reads them as int64, float64 or objects before the cast
        [1, 2**40, 1],
        (1, -(2**31) - 1, 1),
        [1, 2**63, 1],
        [1, 2**70, 1],
        [1.0, float("nan"), 1.0],
        [[1], [2**32], [1]],
    ],
    ids=["int64-2^32+7", "int64--2^32", "int64-below", "int64-above", "uint64-2^63",
         "uint64-2^32+7", "uint32-2^31", "big-endian-n-by-1", "float-1e10", "float-2^31",
         "float-below", "float32-nan", "float-inf",
         "complex128-2^32", "complex64-small", "timedelta-2^32", "timedelta-small",
         "datetime-2^32", "datetime-nat", "record-i8-2^32", "record-i4-small",
         "object-2^32", "str-2^32", "bytes-below", "list-2^40", "tuple-below", "list-2^63",
         "list-2^70", "list-nan", "list-n-by-1-2^32"],
)
# NumPy warns while it casts such floats, before the call refuses them
@pytest.mark.filterwarnings("ignore:invalid value encountered in cast:RuntimeWarning")
def test_labels_beyond_int32_are_refused(labels):
    p = velmask.Progress()
    pts = np.zeros((3, 3), np.float32)
    with pytest.raises(RuntimeError, match="^labels must fit in 32-bit signed integers$"):
        velmask.merge_planar_regions(pts, labels, {}, p)
    assert p.stage() == "Idle" and p.total() == 0  # untouched
    # the shape and length checks come first
    with pytest.raises(RuntimeError, match="^labels length must match coords row count$"):
        velmask.merge_planar_regions(np.zeros((4, 3)), labels)


def test_a_long_label_list_beyond_int32_gets_the_short_message():
    # the binding layer's TypeError would print all million labels
    labels = list(range(10**6))
    labels[500_000] = 2**40
    with pytest.raises(RuntimeError) as raised:
        velmask.merge_planar_regions(np.zeros((10**6, 3), np.float32), labels)
    assert str(raised.value) == "labels must fit in 32-bit signed integers"


@pytest.mark.parametrize(
    "make",
    [
        lambda lab: lab.tolist(),
        lambda lab: tuple(lab.tolist()),
        lambda lab: [[v] for v in lab.tolist()],
        lambda lab: lab.astype(np.int8),
        lambda lab: lab.astype(np.uint16),
        lambda lab: lab.astype(np.float16) + np.float16(0.5),
        lambda lab: lab.astype(bool),
        lambda lab: lab.astype(object),
        lambda lab: (lab + 0.9).astype(object),
        lambda lab: lab.astype(str),
        lambda lab: lab.astype(np.bytes_),
    ],
    ids=["list", "tuple", "list-n-by-1", "int8", "uint16", "float16", "bool", "object-int",
         "object-float", "str", "bytes"],
)
def test_labels_of_other_kinds_within_range_keep_numpys_cast(two_patches, make):
    pts, lab = two_patches  # labels 0 and 1
    params = {"neighbor_radius": 0.15, "min_contact_points": 100}  # A and B stay apart
    ref, ref_info = velmask.merge_planar_regions(pts, lab, params)
    out, info = velmask.merge_planar_regions(pts, make(lab), params)
    np.testing.assert_array_equal(out, ref)
    assert info == dict(ref_info, elapsed_seconds=info["elapsed_seconds"])
    assert info["num_output_regions"] == 2


@pytest.mark.parametrize(
    "args",
    [
        (np.zeros((2, 3)), [0, 0], None),
        (np.zeros((2, 3)), [0, 0], [("a", 1)]),
        ([["a", "b", "c"]], [0], {}),
        (np.zeros((2, 3)),),
        (np.zeros((2, 3)), [0, None]),
        (np.zeros((2, 3)), ["0", "one"]),
        (np.zeros((2, 3)), np.array([0, None], dtype=object)),
    ],
    ids=["params-none", "params-list", "coords-strings", "labels-missing", "labels-none",
         "labels-words", "labels-object-none"],
)
def test_unconvertible_arguments_raise_type_error(args):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        velmask.merge_planar_regions(*args)


# --- parameter readers and clamps --------------------------------------------------------

@pytest.mark.parametrize(
    "value, is_merged",
    [
        (25, True),
        (26, False),
        (np.int64(26), False),
        (np.float32(25.9), True),  # number-protocol fallback: int() gives 25
        (decimal.Decimal("25.5"), True),
        (True, True),
        (0, True),
        (-5, True),
    ],
    ids=["int", "int-above", "numpy-int", "numpy-float32", "decimal", "bool", "zero", "negative"],
)
def test_int_reader_accepts_and_converts(two_patches, value, is_merged):
    pts, lab = two_patches
    assert merged(pts, lab, {"min_region_size": value}) is is_merged


@pytest.mark.parametrize(
    "key, value, type_name",
    [
        ("min_contact_points", 2.0, "float"),
        ("min_region_size", np.float64(25.0), "numpy.float64"),
        ("min_region_size", "25", "str"),
        ("min_region_size", 2**40, "int"),
        ("min_contact_points", -(2**31) - 1, "int"),
        ("min_region_size", None, "NoneType"),
        ("min_region_size", 3 + 0j, "complex"),
        ("neighbor_radius", "0.05", "str"),
        ("planarity_threshold", [0.5], "list"),
    ],
)
def test_unconvertible_parameter_values_raise_the_cast_error(two_patches, key, value, type_name):
    pts, lab = two_patches
    p = velmask.Progress()
    with pytest.raises(RuntimeError, match=CAST + f"<class '{type_name}'>"):
        velmask.merge_planar_regions(pts, lab, {key: value}, p)
    assert p.stage() == "Idle"


def test_int_reader_range_edges(two_patches):
    pts, lab = two_patches
    assert merged(pts, lab, {"min_contact_points": 2**31 - 1}) is False
    assert merged(pts, lab, {"min_contact_points": -(2**31)}) is True


@pytest.mark.parametrize(
    "params, same_as",
    [
        ({"neighbor_radius": 0}, {"neighbor_radius": 1e-6}),
        ({"neighbor_radius": -1}, {"neighbor_radius": 1e-6}),
        ({"neighbor_radius": float("nan")}, {"neighbor_radius": 1e-6}),
        ({"plane_distance_threshold": -0.5}, {"plane_distance_threshold": 0.0}),
        ({"plane_distance_threshold": float("nan")}, {"plane_distance_threshold": 0.0}),
        ({"normal_angle_deg": -5}, {"normal_angle_deg": 0.0}),
        ({"planarity_threshold": 1.5}, {"planarity_threshold": 1.0}),
        ({"min_contact_points": 0}, {"min_contact_points": 1}),
        ({"radius": 1, "min_region_size": 1}, {"min_region_size": 1}),
    ],
    ids=["radius-0", "radius-negative", "radius-nan", "distance-negative", "distance-nan",
         "angle-negative", "planarity-above-1", "contacts-0", "unknown-key-ignored"],
)
def test_clamped_parameters_behave_like_their_clamp(params, same_as):
    # A and B: the same exactly flat points twice (distance 0 apart), so every test
    # passes at its tightest setting; C lies 0.01 above them.
    flat = patch(0, 0, nx=5, ny=5)
    pts = np.concatenate([flat, flat, flat + [0, 0, 0.01]]).astype(np.float32)
    lab = np.repeat([0, 1, 2], 25).astype(np.int32)
    base = {"min_contact_points": 1, "min_region_size": 1, "neighbor_radius": 0.02}
    out, info = velmask.merge_planar_regions(pts, lab, dict(base, **params))
    ref_out, ref_info = velmask.merge_planar_regions(pts, lab, dict(base, **same_as))
    np.testing.assert_array_equal(out, ref_out)
    for key in ("num_planar_regions", "num_adjacency_pairs", "num_merge_candidates"):
        assert info[key] == ref_info[key]
    assert info["num_merge_candidates"] >= 1  # A and B merge even at the clamp


def test_nan_thresholds_fail_no_pair_but_count_no_region_as_planar(two_patches):
    pts, lab = two_patches
    out, info = velmask.merge_planar_regions(
        pts, lab, {"neighbor_radius": 0.15, "planarity_threshold": float("nan"),
                   "normal_angle_deg": float("nan")})
    assert info["num_planar_regions"] == 0
    assert info["num_output_regions"] == 1


# --- progress object ---------------------------------------------------------------------

def test_progress_object_core_and_stage():
    p = velmask.Progress()
    assert (p.done(), p.total(), p.cancelled(), p.stage()) == (0, 0, False, "Idle")
    p.request_cancel()
    p.reset(7)
    assert (p.done(), p.total(), p.cancelled(), p.stage()) == (0, 7, False, "Idle")
    p.reset(-1)
    assert p.total() == -1
    with pytest.raises(TypeError):
        p.reset(1.0)


def test_progress_after_a_call_and_a_cancel_before_it_is_forgotten(two_patches):
    pts, lab = two_patches
    p = velmask._VelmaskProgress()
    p.request_cancel()
    out, info = velmask.merge_planar_regions(pts, lab, {}, p)
    assert info["cancelled"] is False
    assert (p.done(), p.total(), p.cancelled(), p.stage()) == (4, 4, False, "Done")
    velmask.merge_planar_regions(np.zeros((0, 3)), [], {}, p)
    assert (p.done(), p.total(), p.stage()) == (4, 4, "Done")


@pytest.mark.parametrize(
    "progress, type_name",
    [(object(), "object"), (tarnel.Progress(), "morva.tarnel._TarnelProgress")],
)
def test_progress_of_another_class_raises_the_cast_error(two_patches, progress, type_name):
    pts, lab = two_patches
    with pytest.raises(RuntimeError, match=CAST + f"<class '{type_name}'>"):
        velmask.merge_planar_regions(pts, lab, {}, progress)
    # a bad parameter value is reported first
    with pytest.raises(RuntimeError, match=CAST + "<class 'str'>"):
        velmask.merge_planar_regions(pts, lab, {"min_region_size": "x"}, progress)


def busy_scene(n=400_000, seed=0):
    """Random points with many labels: every point is searched, with ~100 hits each."""
    rng = np.random.default_rng(seed)
    pts = rng.uniform(0, 1, (n, 3)).astype(np.float32)
    lab = rng.integers(0, 1000, n).astype(np.int32)
    lab[:5] = [-1, -7, -1, -7, -3]
    return pts, lab


def test_cancel_from_another_thread_returns_the_partial_result():
    pts, lab = busy_scene()
    p = velmask.Progress()
    result = {}
    call = threading.Thread(target=lambda: result.update(
        out=velmask.merge_planar_regions(pts, lab, {"neighbor_radius": 0.04}, p)))
    call.start()
    while p.stage() != "Building adjacency graph..." and call.is_alive():
        pass
    p.request_cancel()
    call.join()
    out, info = result["out"]
    assert list(info) == ["num_points", "num_input_regions", "num_planar_regions",
                          "num_adjacency_pairs", "num_merge_candidates", "num_output_regions",
                          "elapsed_seconds", "cancelled"]
    assert info["cancelled"] is True
    np.testing.assert_array_equal(out, lab)  # unchanged, negative labels as given
    assert info["num_points"] == len(pts) and info["num_input_regions"] == 1000
    assert info["num_adjacency_pairs"] == 0 and info["num_merge_candidates"] == 0
    assert info["num_output_regions"] == 0 and info["elapsed_seconds"] == 0.0
    assert (p.done(), p.total(), p.cancelled(), p.stage()) == (1, 4, True, STAGES[1])


def test_stage_polled_during_a_call_is_always_whole_and_ahead_of_done():
    pts, lab = busy_scene(100_000, seed=1)
    p = velmask.Progress()
    seen, bad = set(), []
    stop = threading.Event()

    def poll():
        while not stop.is_set():
            text = p.stage()
            done = p.done()
            seen.add(text)
            if text == "Idle":
                continue
            if text not in STAGES or done < STAGES.index(text):
                bad.append((text, done))

    poller = threading.Thread(target=poll)
    poller.start()
    out, info = velmask.merge_planar_regions(pts, lab, {"neighbor_radius": 0.04}, p)
    stop.set()
    poller.join()
    assert not bad
    assert STAGES[1] in seen  # the long stage was watched
    assert seen <= set(STAGES) | {"Idle"}
    assert info["cancelled"] is False and p.stage() == "Done"
