"""The README and the reference beside it are run, not just read: every ```python block of
each runs in order in a namespace of its own, on small generated clouds saved under the file
names the blocks load; the README's quick start runs on a real scan too; the reference
tables (info keys, parameter defaults) are compared with what the modules do, and the
figures quoted from the real scans are recomputed."""

import ast
import pathlib
import re

import numpy as np
import pytest

from morva import quorrin, tarnel, velmask

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
REFERENCE = ROOT / "REFERENCE.md"
DOCS = [README, REFERENCE]


def doc_text(path):
    if not path.exists():
        pytest.skip(f"{path.name} not found next to the tests")
    return path.read_text(encoding="utf-8")


def readme_text():
    return doc_text(README)


def docs_text():
    """Both documents, for the figures they quote: a figure may stand in either."""
    return "\n".join(doc_text(path) for path in DOCS)


def python_blocks(text):
    """(first line number, section heading, code) of every ```python block, in order."""
    blocks = []
    for m in re.finditer(r"^```python\n(.*?)^```", text, re.S | re.M):
        headings = re.findall(r"^#+ (.+)$", text[:m.start()], re.M)
        blocks.append((text.count("\n", 0, m.start(1)) + 1, headings[-1] if headings else "",
                       m.group(1)))
    return blocks


def tables(text):
    """Every Markdown table as (section, caption, header cells, rows of cells), where the
    section is the last '### ' heading and the caption the paragraph line just above."""
    found = []
    section, caption = "", ""
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("### ") or line.startswith("## "):
            section = line.lstrip("#").strip()
        if line.startswith("|") and i + 1 < len(lines) and re.match(r"^\|[-| ]+\|$", lines[i + 1]):
            cells = lambda row: [c.strip() for c in row.strip().strip("|").split("|")]
            header = cells(line)
            rows = []
            i += 2
            while i < len(lines) and lines[i].startswith("|"):
                rows.append(cells(lines[i]))
                i += 1
            found.append((section, caption, header, rows))
            continue
        if line.strip():
            caption = line.strip()
        i += 1
    return found


def code_spans(cell):
    return re.findall(r"`([^`]+)`", cell)


def find_table(kind, section, caption_start):
    """The one table of `kind` ("key" or "info key") in `section` whose caption starts with
    the code span `caption_start`."""
    hits = [t for t in tables(readme_text())
            if t[0] == section and t[2][0] == kind and code_spans(t[1])[:1] == [caption_start]]
    assert len(hits) == 1, f"README: expected one {kind!r} table '{caption_start}' under {section!r}"
    return hits[0]


def documented_defaults(section, caption_start):
    _, _, header, rows = find_table("key", section, caption_start)
    assert header[:3] == ["key", "type", "default"]
    defaults = {}
    for row in rows:
        value = ast.literal_eval(code_spans(row[2])[0])
        for key in code_spans(row[0]):
            defaults[key] = value
    return defaults


def documented_info(section, function):
    _, _, header, rows = find_table("info key", section, function)
    assert header[:2] == ["info key", "type"]
    return [(code_spans(row[0])[0], row[1]) for row in rows]


# ---- small clouds under the names the README loads ----------------------------------------

def room(rng, spacing, size=(2.0, 1.6, 1.0), noise=0.002):
    """Floor, ceiling and four walls of a box room, jittered grids of the given spacing."""
    w, d, h = size

    def rect(origin, u, v):
        u, v = np.asarray(u, float), np.asarray(v, float)
        a = np.arange(0, np.linalg.norm(u), spacing)
        b = np.arange(0, np.linalg.norm(v), spacing)
        s, t = np.meshgrid(a, b)
        s = s.ravel() + rng.uniform(-0.3, 0.3, s.size) * spacing
        t = t.ravel() + rng.uniform(-0.3, 0.3, t.size) * spacing
        n = np.cross(u, v)
        n /= np.linalg.norm(n)
        return (np.asarray(origin) + np.outer(s, u / np.linalg.norm(u)) + np.outer(t, v / np.linalg.norm(v))
                + np.outer(rng.normal(0, noise, s.size), n))

    parts = [rect((0, 0, 0), (w, 0, 0), (0, d, 0)), rect((0, 0, h), (w, 0, 0), (0, d, 0)),
             rect((0, 0, 0), (w, 0, 0), (0, 0, h)), rect((0, d, 0), (w, 0, 0), (0, 0, h)),
             rect((0, 0, 0), (0, d, 0), (0, 0, h)), rect((w, 0, 0), (0, d, 0), (0, 0, h))]
    pts = np.concatenate(parts)
    return pts[rng.permutation(len(pts))]


def blocks_of(pts, edge):
    """An over-segmentation: the label of each point's cubic block of the given edge."""
    cells = np.floor((pts - pts.min(axis=0)) / edge).astype(np.int64)
    _, labels = np.unique(cells, axis=0, return_inverse=True)
    return labels.reshape(-1).astype(np.int32)


@pytest.fixture(scope="module")
def clouds():
    rng = np.random.default_rng(7)
    scan = room(rng, 0.03)                       # float64, as a loaded scan may be
    cloud = room(rng, 0.025).astype(np.float32)
    return {"scan.npy": scan, "cloud.npy": cloud, "segments.npy": blocks_of(cloud, 0.5)}


@pytest.fixture
def readme_dir(tmp_path, monkeypatch, clouds):
    for name, array in clouds.items():
        np.save(tmp_path / name, array)
    monkeypatch.chdir(tmp_path)
    return tmp_path


# ---- the blocks run -----------------------------------------------------------------------

def run_blocks(path, namespace):
    for line, _, code in python_blocks(doc_text(path)):
        # padded so that a traceback names the document's own line numbers
        exec(compile("\n" * (line - 1) + code, str(path), "exec"), namespace)
    return namespace


def test_every_python_block_of_the_readme_runs_in_order(readme_dir):
    blocks = python_blocks(readme_text())
    # at least one example per module
    joined = "\n".join(code for *_, code in blocks)
    for module in ("tarnel", "quorrin", "velmask", "features", "subsampling"):
        assert f"from morva import {module}" in joined
    namespace = run_blocks(README, {"__name__": "readme"})
    assert namespace["labels"].dtype == np.int32


def test_every_python_block_of_the_reference_runs_in_order(readme_dir):
    assert python_blocks(doc_text(REFERENCE))
    run_blocks(REFERENCE, {"__name__": "reference"})


def test_the_readme_links_the_reference():
    assert "(REFERENCE.md)" in readme_text() and REFERENCE.exists()


def test_blocks_load_only_files_the_test_provides(clouds):
    loaded = set(re.findall(r"np\.load\(\"([^\"]+)\"\)", docs_text()))
    assert loaded and loaded <= set(clouds)


def quick_start_block():
    hits = [(line, code) for line, heading, code in python_blocks(readme_text())
            if heading == "Segment a scan and pick out its planes"]
    assert len(hits) == 1
    return hits[0]


def test_the_quick_start_picks_out_the_planes_of_a_real_scan(shared_cloud, tmp_path,
                                                               monkeypatch, capfd):
    room = shared_cloud("room_scan.npy")
    np.save(tmp_path / "scan.npy", room)
    monkeypatch.chdir(tmp_path)
    line, code = quick_start_block()
    namespace = {"__name__": "quick_start"}
    exec(compile("\n" * (line - 1) + code, str(README), "exec"), namespace)
    labels, info, planes = namespace["labels"], namespace["info"], namespace["planes"]
    regions = info["num_regions_post_merge"]
    out = capfd.readouterr().out
    printed = [l for l in out.splitlines() if not l.startswith("[tarnel]")]
    assert len(printed) == len(planes) >= 5
    # the planes are the planar ids that carry points, the largest first
    assert sorted(len(p) for p in planes) == sorted(
        int((labels == k).sum()) for k in range(regions) if (labels == k).any())
    assert len(planes[0]) >= len(planes[-1])
    # as the README says: about 7,000 labels, about 20 planar regions, clusters from there on
    distinct = np.unique(labels)
    assert 6000 <= len(distinct) <= 8000 and 10 <= regions <= 30
    assert distinct[distinct < regions].max() == regions - 1
    # the floor (d +1.27) and the ceiling (d +1.66) lie on opposite sides of the scanner:
    # each normal is turned towards it, so the two print opposite normals
    rows = quick_start_rows(out)
    assert len(rows) == len(planes), out

    def largest_level_plane(quoted_d):
        hits = [(size, normal) for size, normal, d in rows
                if abs(normal[2]) > 0.99 and abs(d - quoted_d) < 0.05]
        assert hits, (quoted_d, rows)
        return max(hits, key=lambda hit: hit[0])[1]

    floor, ceiling = largest_level_plane(1.27), largest_level_plane(1.66)
    assert floor[2] > 0.99 and ceiling[2] < -0.99, (floor, ceiling)


def quick_start_rows(out):
    """(size, normal, d) of every plane line that the quick start printed."""
    rows = []
    for m in re.finditer(r"^\s*([\d,]+) points\s+normal \[([^\]]+)\]\s+d ([+-][\d.]+)", out, re.M):
        rows.append((int(m.group(1).replace(",", "")), np.array(m.group(2).split(), float),
                     float(m.group(3))))
    return rows


def test_the_quick_start_prints_the_floor_and_the_table_top_a_few_degrees_apart(
        shared_cloud, tmp_path, monkeypatch, capfd):
    # eigh returns a normal of either sign; turned towards the scanner, the floor and the
    # table top print normals on the same side, each fitted on its own points, so up to a
    # few degrees apart (about 3 in the README), in every run (the seeds vary)
    np.save(tmp_path / "scan.npy", shared_cloud("table_scene_scan.npy"))
    monkeypatch.chdir(tmp_path)
    line, code = quick_start_block()
    compiled = compile("\n" * (line - 1) + code, str(README), "exec")
    for run in range(10):
        exec(compiled, {"__name__": "quick_start"})
        rows = quick_start_rows(capfd.readouterr().out)
        assert all(d > 0 for *_, d in rows), rows
        (_, floor, d_floor), (_, top, d_top) = rows[:2]  # the two largest planes
        assert abs(d_floor - 1.17) < 0.05 and abs(d_top - 0.53) < 0.05, rows[:2]
        angle = np.degrees(np.arccos(min(1.0, floor @ top)))
        assert angle < 5.0, (run, floor, top)


# ---- the reference tables match the modules -----------------------------------------------

PY_TYPES = {"int": int, "float": float, "bool": bool, "list": list}


def info_dicts(clouds):
    scan = clouds["scan.npy"]
    cloud = clouds["cloud.npy"]
    _, seg = tarnel.segment_planar_regions(scan)
    *_, est = tarnel.estimate_parameters(scan, sample_size=2000)
    _, grow = tarnel.SeededGrower(scan).grow(0)
    _, planes = quorrin.segment_planes(cloud, params={"seed": 1})
    _, merge = velmask.merge_planar_regions(cloud, clouds["segments.npy"])
    return {("tarnel", "segment_planar_regions"): seg, ("tarnel", "estimate_parameters"): est,
            ("tarnel", "SeededGrower.grow"): grow, ("quorrin", "segment_planes"): planes,
            ("velmask", "merge_planar_regions"): merge}


def test_info_tables_list_the_keys_in_order_with_their_types(clouds):
    for (section, function), info in info_dicts(clouds).items():
        documented = documented_info(section, function)
        assert [k for k, _ in documented] == list(info), f"{function} info keys"
        for key, type_name in documented:
            assert type(info[key]) is PY_TYPES[type_name], f"{function} info[{key!r}]"


@pytest.mark.parametrize("section,caption", [("tarnel", "params"), ("tarnel", "chunking"),
                                             ("tarnel", "merge"), ("quorrin", "params"),
                                             ("velmask", "params")])
def test_parameter_tables_have_typed_defaults(section, caption):
    _, _, header, rows = find_table("key", section, caption)
    assert header == ["key", "type", "default", "range", "unit and meaning"]
    for row in rows:
        value = ast.literal_eval(code_spans(row[2])[0])
        allowed = {"uint32": (int,), "int32": (int,), "float": (int, float), "bool": (bool,),
                   "str": (str,)}[row[1]]
        assert isinstance(value, allowed) and (row[1] == "bool") == isinstance(value, bool), row


def test_documented_tarnel_defaults_grow_what_no_params_grow(clouds):
    scan = clouds["scan.npy"]
    defaults = documented_defaults("tarnel", "params")
    assert len(defaults) == 21  # 19 grower keys and the two reassignment switches
    plain = tarnel.SeededGrower(scan)
    spelled = tarnel.SeededGrower(scan, params=defaults)
    # seeds near the room's edges and corners, where the seed gate, the angle tolerance
    # and the refits decide the outcome, and a few spread over the walls
    lo, hi = scan.min(axis=0), scan.max(axis=0)
    near_edge = (np.minimum(scan - lo, hi - scan) < 0.05).sum(axis=1) >= 2
    seeds = list(np.flatnonzero(near_edge)[:40]) + list(range(0, len(scan), len(scan) // 7))
    grown = 0
    for seed in map(int, seeds):
        a, _ = plain.grow(seed)
        b, _ = spelled.grow(seed)
        np.testing.assert_array_equal(a, b)
        grown += len(a) > 0
    assert grown >= 10


def test_documented_quorrin_defaults_find_what_no_params_find(clouds):
    cloud = clouds["cloud.npy"]
    defaults = documented_defaults("quorrin", "params")
    a, info_a = quorrin.segment_planes(cloud, params={})
    b, info_b = quorrin.segment_planes(cloud, params=defaults)
    assert info_a["num_planes"] >= 3
    np.testing.assert_array_equal(a, b)
    assert info_a["planes"] == info_b["planes"]


def test_documented_velmask_defaults_merge_what_no_params_merge(clouds):
    cloud, segments = clouds["cloud.npy"], clouds["segments.npy"]
    defaults = documented_defaults("velmask", "params")
    a, info_a = velmask.merge_planar_regions(cloud, segments, {})
    b, info_b = velmask.merge_planar_regions(cloud, segments, defaults)
    assert info_a["num_output_regions"] < info_a["num_input_regions"]
    np.testing.assert_array_equal(a, b)
    drop = lambda info: {k: v for k, v in info.items() if k != "elapsed_seconds"}
    assert drop(info_a) == drop(info_b)


# ---- integer keys behave as their documented type -----------------------------------------

def typed_keys(section, caption, type_name):
    _, _, _, rows = find_table("key", section, caption)
    return [key for row in rows if row[1] == type_name for key in code_spans(row[0])]


def run_with(section, caption, key, value):
    """One cheap call that reads `key` of the given dict, on a tiny cloud."""
    pts = np.random.default_rng(3).random((40, 3)).astype(np.float32)
    entry = {("tarnel", "params"): lambda d: tarnel.SeededGrower(pts, params=d).grow(0),
             ("tarnel", "chunking"): lambda d: tarnel.segment_planar_regions(
                 pts, chunking=dict(d, mode="explicit") if key.startswith("chunk_") else d),
             ("quorrin", "params"): lambda d: quorrin.segment_planes(pts, params=d),
             ("velmask", "params"): lambda d: velmask.merge_planar_regions(
                 pts, np.arange(40) // 10, d)}[(section, caption)]
    return entry({key: value})


@pytest.mark.parametrize("section,caption", [("tarnel", "params"), ("tarnel", "chunking"),
                                             ("quorrin", "params"), ("velmask", "params")])
def test_integer_keys_refuse_what_their_type_cannot_hold(section, caption):
    unsigned = typed_keys(section, caption, "uint32")
    signed = typed_keys(section, caption, "int32")
    assert unsigned or signed
    for key in unsigned:
        for bad in (-1, 2**32, 3.0):
            with pytest.raises(RuntimeError, match="Unable to cast Python instance"):
                run_with(section, caption, key, bad)
    for key in signed:
        for bad in (2**31, -(2**31) - 1):
            with pytest.raises(RuntimeError, match="Unable to cast Python instance"):
                run_with(section, caption, key, bad)
        # every value <= 0 reads as 1
        a, info_a = run_with(section, caption, key, -(2**31))
        b, info_b = run_with(section, caption, key, 1)
        np.testing.assert_array_equal(a, b)


# ---- figures the README quotes from the real scans are today's ----------------------------

def median_within_reach(pts, reach=float(np.sqrt(np.float32(0.03)))):
    """What the README's reach check prints for a cloud (201 points, generator seed 0)."""
    from morva import features
    vh = features.compute_voxel_hash(pts, 1.0 / reach)
    some = np.random.default_rng(0).choice(len(pts), 201)
    return np.median([len(features.get_neighbor_inds_radius(reach, pts[i], reach, vh, pts))
                      for i in some])


def test_figures_from_the_real_scans(shared_cloud):
    from morva import subsampling
    text = " ".join(docs_text().split())
    room = shared_cloud("room_scan.npy")
    table = shared_cloud("table_scene_scan.npy")
    rgbd = shared_cloud("rgbd_wall_frame.npy")

    for scan in (room, table):
        kept = int(subsampling.spatial_subsample_mask(scan, 0.01).sum())
        assert f"thinned to 1 cm ({kept:,} points)" in text

    assert f"has a median of {median_within_reach(table):,.0f} points within the default reach" in text

    distinct, copies = np.unique(room, axis=0, return_counts=True)
    times = np.bincount(copies)
    assert copies.min() == 2 and set(np.flatnonzero(times)) == {2, 4}
    assert (f"{len(distinct):,} distinct rows of {len(room):,}: {times[2]:,} twice, "
            f"{times[4]:,} four times") in text
    assert (f"The room scan has a median of {median_within_reach(room):,.0f}, the depth-camera "
            f"frame {median_within_reach(rgbd):,.0f}.") in text

    depths = np.unique(rgbd[:, 0])
    steps = np.diff(depths)
    assert f"{len(depths)} distinct depths, {steps[0] * 1000:.0f} mm apart at {depths[0]:.1f} m" in text
    assert f"{steps[-1] * 1000:.0f} mm apart at {depths[-1]:.1f} m" in text


def test_float32_steps_quoted_for_georeferenced_clouds():
    text = " ".join(readme_text().split())  # in the quick start
    steps = [np.spacing(np.float32(v)) for v in (1e6, 5e6)]
    assert f"{steps[0]:g} m at 1e6 and {steps[1]:g} m at 5e6" in text


@pytest.mark.parametrize("unit,scale", [("metres", 1.0), ("centimetres", 100.0),
                                        ("millimetres", 1000.0)])
def test_estimate_figures_per_unit(shared_cloud, unit, scale):
    room = shared_cloud("room_scan.npy").astype(np.float64)
    epsilon, tau, _, est = tarnel.estimate_parameters((room * scale).astype(np.float32), seed=0)
    row = (f"| {unit} | {est['base_spacing']:.3g} | {epsilon:.3g} | "
           f"{np.sqrt(epsilon) / scale:.3f} | {tau} |")
    assert row in docs_text()


def test_quorrin_done_after_an_ordinary_call(capfd):
    text = " ".join(readme_text().split())
    assert "500 identical points give 0 planes and `done()` 500 of 500" in text
    progress = quorrin.Progress()
    labels, info = quorrin.segment_planes(np.zeros((500, 3), np.float32), progress=progress)
    capfd.readouterr()
    assert info["num_planes"] == 0 and (labels >= 0).sum() == 0
    assert progress.done() == progress.total() == 500


# ---- the README's way to cancel is never undone by the call's own reset -------------------

@pytest.mark.parametrize("module", ["tarnel", "quorrin", "velmask", "features"])
def test_cancel_after_the_reset_is_kept(clouds, module):
    import threading
    import time

    from morva import features
    cloud = clouds["cloud.npy"]
    vh = features.compute_voxel_hash(cloud, 20.0)
    call = {"tarnel": lambda p: tarnel.segment_planar_regions(cloud, progress=p),
            "quorrin": lambda p: quorrin.segment_planes(cloud, progress=p),
            "velmask": lambda p: velmask.merge_planar_regions(cloud, clouds["segments.npy"], {}, p),
            "features": lambda p: features.compute_pcd_features(0.05, 0.05, cloud, vh, p)}[module]
    progress_class = {"tarnel": tarnel, "quorrin": quorrin, "velmask": velmask,
                      "features": features}[module].Progress
    for _ in range(20):
        progress = progress_class()
        worker = threading.Thread(target=call, args=(progress,))
        worker.start()
        while progress.total() == 0 and worker.is_alive():
            time.sleep(0.001)
        progress.request_cancel()
        worker.join()
        assert progress.cancelled()
