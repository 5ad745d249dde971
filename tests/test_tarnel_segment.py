"""tarnel.segment_planar_regions end to end: segmentation quality on a synthetic room with
and without chunks, the stage lines, the info dict, the switches, progress reporting and
errors. The grower draws its seeds from the random device, so every assertion here must
hold for any seed: they check structure and coverage, never exact labels."""

import re
import threading

import numpy as np
import pytest

from morva import tarnel


def box_room(size=(2.0, 1.6, 1.2), spacing=0.02, noise=0.001, seed=0):
    """The six faces of a box on a 2 cm grid with small noise along each face normal,
    shuffled. Returns (points float32, face index per point)."""
    rng = np.random.default_rng(seed)
    sx, sy, sz = size

    def grid(a, b):
        u = (np.arange(int(round(a / spacing))) + 0.5) * spacing
        v = (np.arange(int(round(b / spacing))) + 0.5) * spacing
        return [g.ravel() for g in np.meshgrid(u, v, indexing="ij")]

    faces = []
    u, v = grid(sx, sy)
    faces += [np.c_[u, v, np.full(u.size, z)] for z in (0.0, sz)]
    u, v = grid(sx, sz)
    faces += [np.c_[u, np.full(u.size, y), v] for y in (0.0, sy)]
    u, v = grid(sy, sz)
    faces += [np.c_[np.full(u.size, x), u, v] for x in (0.0, sx)]
    pts = np.concatenate(faces)
    face = np.concatenate([np.full(len(f), k) for k, f in enumerate(faces)])
    axis = np.array([2, 2, 1, 1, 0, 0])[face]
    pts[np.arange(len(pts)), axis] += rng.normal(0, noise, len(pts))
    order = rng.permutation(len(pts))
    return pts[order].astype(np.float32), face[order]


@pytest.fixture(scope="module")
def room():
    return box_room()


@pytest.fixture(scope="module")
def small_room():
    return box_room(size=(0.8, 0.6, 0.5))


def stage_lines(out):
    return [line for line in out.splitlines() if line.startswith("[tarnel] ")]


def dominant_labels(labels, face):
    """Per face: (dominant label, share of the face's points under it)."""
    result = []
    for k in range(face.max() + 1):
        lab, cnt = np.unique(labels[face == k], return_counts=True)
        result.append((int(lab[cnt.argmax()]), cnt.max() / cnt.sum()))
    return result


INFO_KEYS = ["num_points", "num_chunks", "num_regions_pre_merge", "num_regions_post_merge",
             "num_unassigned", "elapsed_seconds", "cancelled"]


@pytest.mark.parametrize(
    "chunking, chunks",
    [
        ({"enabled": False}, 1),
        ({"target_points_per_chunk": 8000}, None),  # automatic grid, several chunks
        ({"mode": "explicit", "chunk_x": 2, "chunk_y": 2, "chunk_z": 1}, 4),
    ],
    ids=["disabled", "auto", "explicit"],
)
def test_every_face_of_a_room_gets_its_own_dominant_label(room, chunking, chunks, capfd):
    pts, face = room
    labels, info = tarnel.segment_planar_regions(pts, chunking=chunking)
    assert labels.dtype == np.int32 and labels.shape == (len(pts),)
    assert list(info) == INFO_KEYS
    assert info["num_points"] == len(pts)
    if chunks is not None:
        assert info["num_chunks"] == chunks
    else:
        assert info["num_chunks"] >= 4
    dom = dominant_labels(labels, face)
    assert len({label for label, _ in dom}) == 6, dom
    # the bands along the edges (within the search reach of the next face) may go
    # either way; the bulk of every face stays whole across chunk borders
    assert min(share for _, share in dom) > 0.75, dom
    assert info["num_unassigned"] == 0 and labels.min() >= 0
    assert info["num_regions_post_merge"] <= info["num_regions_pre_merge"]
    if info["num_chunks"] > 1:
        # every face spans several chunks, so reconciliation must have joined regions
        assert info["num_regions_post_merge"] < info["num_regions_pre_merge"]
    assert labels.max() < max(info["num_regions_post_merge"], 1) + 50
    out = capfd.readouterr().out
    lines = stage_lines(out)
    assert lines[0] == "[tarnel] Stage 1/6: normals will be computed inside chunk workers..."
    assert lines[1] == (f"[tarnel] Stage 2/6: chunking prepared with {info['num_chunks']} chunk(s)"
                        + (" (chunking disabled)" if chunking.get("enabled") is False else ""))
    n = info["num_chunks"]
    stage3 = [line for line in lines if line.startswith("[tarnel] Stage 3/6")]
    assert sorted(stage3) == sorted(f"[tarnel] Stage 3/6: segmented chunks {k}/{n}" for k in range(1, n + 1))
    assert lines[2 + n:] [:2] == ["[tarnel] Stage 4/6: reconciliation enabled",
                                  "[tarnel] Stage 5/6: global leftover reassignment enabled"]
    assert re.fullmatch(r"\[tarnel\] Stage 6/6: done in [0-9.e+-]+s", lines[-1])
    assert len(lines) == 5 + n


def test_empty_cloud(capfd):
    progress = tarnel.Progress()
    labels, info = tarnel.segment_planar_regions(np.zeros((0, 3), np.float32), progress=progress)
    assert labels.dtype == np.int32 and labels.shape == (0,)
    assert list(info) == INFO_KEYS
    assert {k: info[k] for k in INFO_KEYS[:5]} == {
        "num_points": 0, "num_chunks": 1, "num_regions_pre_merge": 0,
        "num_regions_post_merge": 0, "num_unassigned": 0}
    assert isinstance(info["elapsed_seconds"], float) and info["cancelled"] is False
    assert (progress.done(), progress.total()) == (5, 5)
    # the grower's last record carries its single-precision threshold
    assert progress.chunk_statuses() == [{"chunk": 0, "attempts": 0, "regions": 0, "remaining": 0,
                                          "fail_rate": 0.0, "fail_threshold": float(np.float32(0.9)),
                                          "phase": 2}]
    lines = stage_lines(capfd.readouterr().out)
    assert lines[:-1] == [
        "[tarnel] Stage 1/6: normals will be computed inside chunk workers...",
        "[tarnel] Stage 2/6: chunking prepared with 0 chunk(s)",
        "[tarnel] Stage 3/6: segmented chunks 1/1",
        "[tarnel] Stage 4/6: reconciliation enabled",
        "[tarnel] Stage 5/6: global leftover reassignment enabled",
    ]
    assert lines[-1].startswith("[tarnel] Stage 6/6: done in ") and lines[-1].endswith("s")


def test_defaults_and_keywords(small_room, capfd):
    pts, face = small_room
    labels, info = tarnel.segment_planar_regions(coords=pts.astype(np.float64).tolist())
    assert labels.shape == (len(pts),) and info["num_chunks"] == 1
    # bytes and bytearray are text for normal_mode
    for mode in (b"compute", bytearray(b"compute")):
        tarnel.segment_planar_regions(pts, normal_mode=mode)
    # compute mode ignores whatever normals holds
    tarnel.segment_planar_regions(pts, normals="not an array", normal_mode="compute")
    capfd.readouterr()


def test_merge_disabled_keeps_chunk_regions_apart(small_room, capfd):
    pts, face = small_room
    chunking = {"mode": "explicit", "chunk_x": 2, "chunk_y": 1, "chunk_z": 1}
    labels, info = tarnel.segment_planar_regions(pts, chunking=chunking, merge={"enabled": False})
    assert info["num_regions_post_merge"] == info["num_regions_pre_merge"]
    # the floor spans both chunks: without reconciliation it keeps one label per side
    floor = face == 0
    left = floor & (pts[:, 0] < 0.3)
    right = floor & (pts[:, 0] > 0.5)
    assert np.bincount(labels[left]).argmax() != np.bincount(labels[right]).argmax()
    lines = stage_lines(capfd.readouterr().out)
    assert "[tarnel] Stage 4/6: reconciliation disabled" in lines


@pytest.mark.parametrize(
    "params, switch_on",
    [
        ({"global_reassign_enabled": False}, False),
        ({"refine_unassigned": False}, False),
        ({"refine_unassigned": False, "global_reassign_enabled": True}, True),
        ({"refine_unassigned": True, "global_reassign_enabled": False}, False),
        ({}, True),
    ],
)
def test_global_reassignment_switch(params, switch_on, capfd):
    # a plane plus a far cloud of scattered points that no region can take
    rng = np.random.default_rng(1)
    g = (np.arange(40) + 0.5) * 0.02
    u, v = np.meshgrid(g, g)
    plane = np.c_[u.ravel(), v.ravel(), np.zeros(u.size)]
    clutter = rng.uniform(5.0, 8.0, (300, 3))
    pts = np.concatenate([plane, clutter]).astype(np.float32)
    labels, info = tarnel.segment_planar_regions(pts, params=params)
    lines = stage_lines(capfd.readouterr().out)
    word = "enabled" if switch_on else "disabled"
    assert f"[tarnel] Stage 5/6: global leftover reassignment {word}" in lines
    assert info["num_unassigned"] == int((labels < 0).sum())
    plane_labels = labels[: len(plane)]
    assert np.bincount(plane_labels[plane_labels >= 0]).max() > 0.9 * len(plane)
    if switch_on:
        assert info["num_unassigned"] == 0
        # leftover clusters get ids above every region id
        assert labels[len(plane):].min() >= info["num_regions_post_merge"]
    else:
        assert (labels[len(plane):] == -1).all()
        assert info["num_unassigned"] >= 300


def empty_top_region_cloud(seed):
    """Regions whose ids carry no point, at the top of the range. A plane wholly on the
    left of a two-chunk grid reaches into the right chunk's overlap, so the right chunk
    grows regions there whose points are all homed in the left chunk: with the merge off
    they keep the highest ids and no point. A few stray points far above are the right
    chunk's own and become leftover clusters."""
    rng = np.random.default_rng(seed)
    plane = np.c_[rng.uniform(0.0, 0.45, 3000), rng.uniform(0, 1, 3000), np.zeros(3000)]
    stray = rng.uniform([0.9, 0, 1.0], [1.0, 1, 1.5], (30, 3))
    return np.vstack([plane, stray]).astype(np.float32), len(plane)


def overlap_patch_cloud(seed):
    """Two planes, one per chunk, and a small patch homed in the left chunk but wholly in
    the right chunk's overlap, with stray points above: the right chunk's patch region,
    when grown last, keeps the top id with no point."""
    rng = np.random.default_rng(seed)
    big0 = np.c_[rng.uniform(0.0, 0.4, 3000), rng.uniform(0, 1, 3000), np.zeros(3000)]
    big1 = np.c_[rng.uniform(0.6, 1.0, 3000), rng.uniform(0, 1, 3000), np.zeros(3000)]
    patch = np.c_[rng.uniform(0.26, 0.48, 600), rng.uniform(0, 0.3, 600), np.full(600, 0.6)]
    stray = rng.uniform([0, 0, 1.0], [1, 1, 1.5], (300, 3))
    return np.vstack([big0, big1, patch, stray]).astype(np.float32), 6600


@pytest.mark.parametrize("merge", [False, True], ids=["merge-off", "merge-on"])
@pytest.mark.parametrize("cloud", [empty_top_region_cloud, overlap_patch_cloud])
def test_leftover_clusters_never_take_a_planar_id(cloud, merge, capfd):
    for seed in range(3):
        pts, planar = cloud(seed)
        labels, info = tarnel.segment_planar_regions(
            pts, chunking={"mode": "explicit", "chunk_x": 2, "overlap_factor": 10.0},
            merge={"enabled": merge})
        regions = info["num_regions_post_merge"]
        assert regions >= 1 and info["num_unassigned"] == 0
        # the stray points lie far from every plane: each is in a leftover cluster
        stray = labels[planar:]
        assert stray.min() >= regions, (seed, regions, sorted(set(stray.tolist()))[:5])
        # cluster ids follow on from the planar range without a gap
        clusters = np.unique(labels[labels >= regions])
        np.testing.assert_array_equal(clusters, np.arange(regions, regions + len(clusters)))
    capfd.readouterr()


def test_local_reassignment_switch_is_read(small_room, capfd):
    pts, face = small_room
    labels, info = tarnel.segment_planar_regions(
        pts, params={"local_reassign_enabled": False, "global_reassign_enabled": False})
    assert info["num_unassigned"] == int((labels < 0).sum())
    dom = dominant_labels(labels, face)
    assert len({label for label, _ in dom}) == 6
    capfd.readouterr()


def test_provided_normals(small_room, capfd):
    pts, face = small_room
    normals = np.zeros((len(pts), 3))  # float64, rounded to float32
    normals[np.arange(len(pts)), np.array([2, 2, 1, 1, 0, 0])[face]] = 1.0
    for mode in ("use_provided", "use_existing"):
        labels, info = tarnel.segment_planar_regions(pts, normals=normals, normal_mode=mode)
        lines = stage_lines(capfd.readouterr().out)
        assert lines[0] == "[tarnel] Stage 1/6: using provided normals..."
        assert not any("computed inside" in line for line in lines)
        dom = dominant_labels(labels, face)
        assert len({label for label, _ in dom}) == 6
        assert min(share for _, share in dom) > 0.75


def test_verbose_prints_attempt_lines(small_room, capfd):
    pts, _ = small_room
    tarnel.segment_planar_regions(pts, params={"verbose": 2}, chunking={"enabled": False})
    out = capfd.readouterr().out
    attempts = [line for line in out.splitlines() if line.startswith("Region attempts: failed=")]
    assert attempts
    pattern = r"Region attempts: failed=\d+\trolling_fail_rate=[0-9.e-]+/0\.9\tregions=\d+\tremaining=\d+"
    for line in attempts:
        assert re.fullmatch(pattern, line), line
    tarnel.segment_planar_regions(pts, params={"verbose": None})
    assert "Region attempts" not in capfd.readouterr().out


@pytest.mark.parametrize(
    "n, expected",
    [
        (25, [1, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 25]),
        (100, [1] + list(range(10, 101, 10))),
    ],
)
def test_stage3_lines_are_thinned_for_many_chunks(n, expected, capfd):
    x = np.linspace(0.0, 10.0, 4000)
    pts = np.c_[x, np.zeros_like(x), np.zeros_like(x)].astype(np.float32)
    progress = tarnel.Progress()
    _, info = tarnel.segment_planar_regions(
        pts, chunking={"mode": "explicit", "chunk_x": n}, progress=progress)
    assert info["num_chunks"] == n
    lines = stage_lines(capfd.readouterr().out)
    ks = [int(re.fullmatch(rf"\[tarnel\] Stage 3/6: segmented chunks (\d+)/{n}", line).group(1))
          for line in lines if line.startswith("[tarnel] Stage 3/6")]
    assert sorted(ks) == expected  # printed in the order the workers get there
    statuses = progress.chunk_statuses()
    assert [s["chunk"] for s in statuses] == list(range(n))
    assert all(s["phase"] == 2 for s in statuses)
    assert (progress.done(), progress.total()) == (n + 4, n + 4)


def test_progress_after_a_call(room, capfd):
    pts, _ = room
    progress = tarnel.Progress()
    progress.request_cancel()  # cleared by the reset at the start of the work
    _, info = tarnel.segment_planar_regions(pts, chunking={"target_points_per_chunk": 8000},
                                            progress=progress)
    n = info["num_chunks"]
    assert info["cancelled"] is False and progress.cancelled() is False
    assert (progress.done(), progress.total()) == (n + 4, n + 4)
    statuses = progress.chunk_statuses()
    assert len(statuses) == n
    for j, s in enumerate(statuses):
        assert list(s) == ["chunk", "attempts", "regions", "remaining", "fail_rate",
                           "fail_threshold", "phase"]
        assert s["chunk"] == j and s["phase"] == 2
        assert s["attempts"] >= 1 and s["regions"] >= 1
        assert s["fail_threshold"] == pytest.approx(0.9)
        assert 0.0 <= s["fail_rate"] <= 1.0
    capfd.readouterr()


def test_cancel_during_a_call_is_reported_but_does_not_stop_it(room, capfd):
    pts, face = room
    progress = tarnel.Progress()
    result = {}

    def run():
        result["out"] = tarnel.segment_planar_regions(pts, chunking={"enabled": False}, progress=progress)

    t = threading.Thread(target=run)
    t.start()
    while progress.total() == 0 and t.is_alive():
        pass
    progress.request_cancel()
    t.join()
    labels, info = result["out"]
    assert info["cancelled"] is True
    assert info["num_unassigned"] == 0 and len({d for d, _ in dominant_labels(labels, face)}) == 6
    capfd.readouterr()


def test_parameters_that_change_the_outcome(small_room, capfd):
    pts, _ = small_room
    # a minimum region size above the cloud size: no region anywhere
    labels, info = tarnel.segment_planar_regions(pts, params={"tau": len(pts) + 1})
    assert info["num_regions_pre_merge"] == 0 and info["num_regions_post_merge"] == 0
    # the leftovers then form new clusters numbered from 0 (one connected room)
    assert set(np.unique(labels)) == {0}
    # a squared search radius below the point spacing: every seed fails the gate
    labels, info = tarnel.segment_planar_regions(
        pts, params={"epsilon": 0.0001, "global_reassign_enabled": False})
    assert info["num_regions_pre_merge"] == 0 and (labels == -1).all()
    capfd.readouterr()


# Conversion rules of the dict readers and of normal_mode, through every dict argument.
# Each case: (keyword arguments, expected exception or None).
CAST = "Unable to cast Python instance of type "
READER_CASES = [
    # float reader
    ({"params": {"epsilon": 1}}, None),
    ({"params": {"epsilon": True}}, None),
    ({"params": {"epsilon": np.float64(0.03)}}, None),
    ({"params": {"epsilon": np.int32(1)}}, None),
    ({"params": {"epsilon": "0.05"}}, (RuntimeError, CAST + "<class 'str'>")),
    ({"params": {"epsilon": None}}, (RuntimeError, CAST + "<class 'NoneType'>")),
    ({"params": {"alpha_deg": [1.0]}}, (RuntimeError, CAST + "<class 'list'>")),
    ({"params": {"alpha_deg": 1j}}, (RuntimeError, CAST + "<class 'complex'>")),
    ({"merge": {"angle_deg": 10**400}}, (RuntimeError, CAST + "<class 'int'>")),
    ({"merge": {"distance_factor": 1e300}}, None),  # beyond float range: infinity
    ({"chunking": {"overlap_factor": float("nan")}}, None),
    # unsigned reader
    ({"params": {"tau": 80.0}}, (RuntimeError, CAST + "<class 'float'>")),
    ({"params": {"tau": np.float64(80)}}, (RuntimeError, CAST)),
    ({"params": {"tau": np.int64(80)}}, None),
    ({"params": {"tau": np.float32(80)}}, None),
    ({"params": {"tau": True}}, None),
    ({"params": {"tau": -1}}, (RuntimeError, CAST + "<class 'int'>")),
    ({"params": {"tau": 2**32}}, (RuntimeError, CAST + "<class 'int'>")),
    ({"params": {"tau": 2**32 - 1}}, None),
    ({"params": {"failrate_window": "64"}}, (RuntimeError, CAST + "<class 'str'>")),
    ({"chunking": {"target_points_per_chunk": 1.5}}, (RuntimeError, CAST + "<class 'float'>")),
    ({"chunking": {"chunk_x": -2, "mode": "explicit"}}, (RuntimeError, CAST)),
    # bool reader
    ({"params": {"verbose": None}}, None),
    ({"params": {"perform_cca": 0.0}}, None),
    ({"params": {"oriented_normals": np.bool_(True)}}, None),
    ({"params": {"perform_cca": "yes"}}, (RuntimeError, CAST + "<class 'str'>")),
    ({"params": {"local_reassign_enabled": []}}, (RuntimeError, CAST + "<class 'list'>")),
    ({"params": {"refine_unassigned": np.array([1, 2])}}, (RuntimeError, CAST)),
    ({"merge": {"enabled": "no"}}, (RuntimeError, CAST + "<class 'str'>")),
    ({"chunking": {"enabled": {}}}, (RuntimeError, CAST + "<class 'dict'>")),
    # text of the chunking mode
    ({"chunking": {"mode": b"explicit"}}, None),
    ({"chunking": {"mode": bytearray(b"auto")}}, None),
    ({"chunking": {"mode": 1}}, (RuntimeError, CAST + "<class 'int'>")),
    # normal mode
    ({"normal_mode": "Compute"}, (RuntimeError, "normal_mode must be 'compute' or 'use_provided'")),
    ({"normal_mode": "use_provided "}, (RuntimeError, "normal_mode must be 'compute' or 'use_provided'")),
    ({"normal_mode": "use_existing"}, (RuntimeError, "normal_mode='use_provided' requires normals")),
    ({"normal_mode": "use_provided", "normals": np.zeros((3, 2))},
     (RuntimeError, "normals must be a \\(N,3\\) float array")),
    ({"normal_mode": "use_provided", "normals": np.zeros((2, 3))},
     (RuntimeError, "normals must have the same number of rows as coords")),
    ({"normal_mode": "use_provided", "normals": [["a", "b", "c"]] * 3}, (ValueError, None)),
    ({"normal_mode": "use_provided", "normals": [[0, 0, 2]] * 3}, None),
    ({"normal_mode": 3}, (TypeError, "incompatible function arguments")),
    ({"params": None}, (TypeError, "incompatible function arguments")),
    ({"chunking": [("enabled", False)]}, (TypeError, "incompatible function arguments")),
]


@pytest.mark.parametrize("kwargs, error", READER_CASES,
                         ids=[f"{i}-{list(k)[0]}" for i, (k, _) in enumerate(READER_CASES)])
def test_dict_readers_and_normal_mode(kwargs, error, capfd):
    pts = np.array([[0, 0, 0], [0.1, 0, 0], [0, 0.1, 0]], np.float32)
    if error is None:
        labels, _ = tarnel.segment_planar_regions(pts, **kwargs)
        assert labels.shape == (3,)
    else:
        exc, text = error
        if text is not None and exc is RuntimeError and "\\" not in text:
            text = re.escape(text)
        with pytest.raises(exc, match=text):
            tarnel.segment_planar_regions(pts, **kwargs)
    capfd.readouterr()


def test_readers_take_the_values_they_convert(small_room, capfd):
    pts, _ = small_room
    # chunking "enabled": None reads False; merge "enabled": 0.0 reads False
    tarnel.segment_planar_regions(pts, chunking={"enabled": None}, merge={"enabled": 0.0})
    lines = stage_lines(capfd.readouterr().out)
    assert lines[1].endswith(" (chunking disabled)")
    assert "[tarnel] Stage 4/6: reconciliation disabled" in lines
    # a NumPy integer as the explicit grid size; a capitalised mode is the automatic grid
    _, info = tarnel.segment_planar_regions(
        pts, chunking={"mode": "explicit", "chunk_x": np.int64(3), "chunk_y": True})
    assert info["num_chunks"] == 3
    _, info = tarnel.segment_planar_regions(
        pts, chunking={"mode": "Explicit", "chunk_x": 3, "target_points_per_chunk": 10**9})
    assert info["num_chunks"] == 1
    # a defaultdict behaves like a plain dict: absent keys are not inserted
    from collections import defaultdict

    d = defaultdict(lambda: 1.0)
    tarnel.segment_planar_regions(pts, params=d, chunking=d, merge=d)
    assert dict(d) == {}
    capfd.readouterr()


@pytest.mark.parametrize(
    "coords, message",
    [
        (np.zeros((5,)), "coords must be a (N,3) float array"),
        (np.zeros((5, 4)), "coords must be a (N,3) float array"),
        (np.float32(1.0), "coords must be a (N,3) float array"),
        (np.array([[0, 0, 0], [np.nan, 0, 0]]), "coords must not contain NaN or infinite values"),
        (np.array([[0, 0, np.inf]]), "coords must not contain NaN or infinite values"),
        (np.array([[-np.inf, 0, 0]]), "coords must not contain NaN or infinite values"),
    ],
)
def test_coordinate_errors(coords, message, capfd):
    with pytest.raises(RuntimeError, match=re.escape(message)):
        tarnel.segment_planar_regions(coords)
    assert capfd.readouterr().out == ""  # refused before any stage line


def test_provided_mode_prints_stage1_before_its_checks(capfd):
    with pytest.raises(RuntimeError, match="requires normals"):
        tarnel.segment_planar_regions(np.zeros((3, 3)), normal_mode="use_provided")
    assert capfd.readouterr().out == "[tarnel] Stage 1/6: using provided normals...\n"


def test_huge_explicit_grid_keeps_chunks_apart(capfd):
    # cells of about one unit on a (2^32-1, 2^32-1, 3) grid, points on the diagonal: flat
    # cell ids (cx * ny + cy) * nz + cz wrap in 32 and in 64 bits and would pile these
    # points into a handful of chunks
    x = np.linspace(0.0, 4.0e9, 300)
    pts = np.c_[x, x, x].astype(np.float32)
    big = 2**32 - 1
    labels, info = tarnel.segment_planar_regions(
        pts, chunking={"mode": "explicit", "chunk_x": big, "chunk_y": big, "chunk_z": 3},
        params={"epsilon": 1e-6})
    assert info["num_chunks"] >= 300
    # every point is alone: one new cluster each
    assert sorted(labels.tolist()) == list(range(300))
    capfd.readouterr()


def test_explicit_grid_far_finer_than_the_margin_is_refused(capfd):
    x = np.linspace(0.0, 1.0, 1000)
    pts = np.c_[x, x, x].astype(np.float32)
    with pytest.raises(RuntimeError, match="chunk grid too fine"):
        tarnel.segment_planar_regions(
            pts, chunking={"mode": "explicit", "chunk_x": 100000, "chunk_y": 100000, "chunk_z": 100000})
    capfd.readouterr()


def test_signature_names_every_argument_with_its_default():
    doc = tarnel.segment_planar_regions.__doc__
    first = doc.splitlines()[0]
    inside = first[first.index("(") + 1:first.rindex(") ->")]
    parts = re.split(r", (?=\w+: )", inside)
    names = [(part.split(":")[0], part.split(" = ")[1] if " = " in part else "") for part in parts]
    assert names == [("coords", ""), ("normals", "None"), ("normal_mode", "'compute'"),
                     ("params", "{}"), ("chunking", "{}"), ("merge", "{}"), ("progress", "None")]
    assert "_TarnelProgress" in doc
