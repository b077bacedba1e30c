#!/usr/bin/env python3
"""Prints the figures of one bench/run_comparison.sh run: each benchmark's wall time, its ratio to
the raw scan measured in the same program, and DuckDB's time for the same workload on the same rows
(bench/peer) with the ratio ours / DuckDB.

    python3 bench/compare.py RESULTS_FOLDER
"""
import json
import re
import sys
from pathlib import Path

UNIT_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def load_bench(path):
    times = {}
    for b in json.loads(Path(path).read_text())["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration":
            continue
        scale = UNIT_MS[b["time_unit"]]
        times[re.sub(r"/(iterations:\d+|real_time)", "", b["name"])] = (b["real_time"] * scale, b["cpu_time"] * scale)
    return times


def load_peer(path):
    peer = {}
    for line in Path(path).read_text().splitlines():
        m = re.match(r"threads=(\d+)\s+(.*?)\s+([\d.]+) ms", line)
        if m:
            peer[(int(m.group(1)), m.group(2).strip())] = float(m.group(3))
    return peer


def main(folder):
    folder = Path(folder)
    flt = load_bench(folder / "dm_filter_bench.json")
    srt = load_bench(folder / "dm_sort_bench.json")
    ops = load_bench(folder / "dm_proxy_ops_bench.json")
    peer = load_peer(folder / "peer.txt")

    rows = []

    def row(name, ours, base, peer_key):
        duck = peer.get(peer_key)
        rows.append((name, ours, ours / base if base else None, duck,
                     ours / duck if duck else None))

    filters = [("i > 0", "BM_filter_int_gt", "BM_raw_scan_int_gt", "filter i > 0 (count)"),
               ("c == text", "BM_filter_category_eq", "BM_raw_scan_category_eq",
                "filter c = 'item-042-xy' (count)"),
               ("regex on c", "BM_filter_category_regex", "BM_raw_scan_category_eq",
                "filter regex on c (count)")]
    for label, bench, raw, duck in filters:
        for threads in (1, 2):
            for warm, how in ((1, "table kept open"), (0, "table opened per call")):
                key = f"{bench}/threads:{threads}/warm:{warm}"
                if key in flt:
                    row(f"filter {label}, {threads} thr, {how}", flt[key][0], flt[raw][0],
                        (threads, duck))
    sorts = [(0, "int", "full order by i (row id list)"),
             (1, "real", "full order by d (row id list)"),
             (2, "category", "full order by c (row id list)"),
             (3, "category, int desc", "full order by c, i desc (row id list)")]
    for key, label, duck in sorts:
        for threads in (1, 2):
            name = f"BM_sort/key:{key}/threads:{threads}"
            if name in srt:
                row(f"sort 10M by {label}, {threads} thr", srt[name][0], srt["BM_raw_scan_int"][0],
                    (threads, duck))
    base = ops["BM_raw_scan_int_gt"][0]
    for name, label, duck in (
            ("BM_filter_count", "filter + count (wire)", "filter 0 < i < 1000000000 (count)"),
            ("BM_filter_count_page", "filter + count + page (wire)",
             "filter i > 0, count and first 100 rows"),
            ("BM_sort_first_page", "sort + first page (wire)", "order by d desc, first 100 rows"),
            ("BM_sort_middle_page", "sort + page at 5,000,000 (wire)",
             "page of 100 at offset 5000000 by d desc"),
            ("BM_cached_page_at_5M", "page at 5,000,000 of a cached list (wire)",
             "page of 100 at offset 5000000 by d desc")):
        if name in ops:
            row(label, ops[name][0], base, (2, duck))
    for name in sorted(ops):
        if name.startswith("BM_piece_"):
            row(name[len("BM_piece_"):] + " (in process)", ops[name][0], base, None)

    # Selections: the "x raw" column holds the ratio to the filter on the same column in the same
    # run (dm_select_bench).
    sel_path = folder / "dm_select_bench.json"
    if sel_path.exists():
        sel = load_bench(sel_path)
        for name, base_name, label, duck in (
                ("BM_e2e_select_i_in", "BM_e2e_filter_i_in",
                 "select i in 10 values + count (wire, x filter)", "select i in 10 values (count)"),
                ("BM_e2e_select_i_range", "BM_e2e_filter_i_range",
                 "select i range + count (wire, x filter)", "select -10000 <= i <= 10000 (count)"),
                ("BM_e2e_select_row_ranges_1M", "BM_e2e_filter_i_range",
                 "select 1M row positions + count (wire, x filter)",
                 "select rows 2000000..2999999 (count)"),
                ("BM_e2e_select_i_range_filtered", "BM_e2e_filter_i_range",
                 "select i range + count, proxy filtered d > 0 (wire, x filter)",
                 "select -10000 <= i <= 10000 where d > 0 (count)"),
                # The count is the same in any order of the rows.
                ("BM_e2e_select_i_in_sorted", "BM_e2e_filter_i_in",
                 "select i in 10 values + count, sorted proxy (wire, x filter)",
                 "select i in 10 values (count)"),
                ("BM_piece_select_i_in", "BM_piece_filter_i_in", "selector i in 10 values (x filter)",
                 None),
                ("BM_piece_select_i_in_shuffled", "BM_piece_filter_i_in",
                 "selector i in 10 values, positions shuffled (x filter)", None),
                ("BM_piece_select_i_range", "BM_piece_filter_i_range", "selector i range (x filter)",
                 None)):
            if name in sel and base_name in sel:
                row(label, sel[name][0], sel[base_name][0], (2, duck) if duck else None)

    # Statistics over the wire: the "x raw" column holds the ratio to a raw min/max scan of the
    # column in the same run (dm_stats_bench).
    stats_path = folder / "dm_stats_bench.json"
    if stats_path.exists():
        st = load_bench(stats_path)
        base = st.get("BM_raw_scan_double_min_max", (None,))[0]
        for name, label, duck in (
                ("BM_min_max", "min/max of d (wire)", "stats: sum, min, max of d"),
                ("BM_histogram_20_bins", "20-bin histogram of d (wire)",
                 "stats: 20-bin histogram of d"),
                ("BM_histogram_20_bins_filtered", "20-bin histogram, i > 0 proxy (wire)",
                 "stats: 20-bin histogram of d where i > 0"),
                ("BM_boxplot", "box plot of d (wire)",
                 "stats: box plot of d (quartiles, whiskers, outliers)"),
                ("BM_summary_by_category", "summary of d by c (wire)", "stats: summary of d by c"),
                ("BM_hit_test", "hit test on d (wire)", "stats: hit test, rows nearest to d = 1234.5"),
                ("BM_piece_min_max_engine", "min/max engine (in process)", None)):
            if name in st and base:
                row(label, st[name][0], base, (2, duck) if duck else None)

    # Brush indexes over the wire: the "x raw" column holds the ratio to a raw scan of the bins of
    # the same bytes in the same run (dm_brush_index_bench).
    brush_path = folder / "dm_brush_index_bench.json"
    if brush_path.exists():
        bi = load_bench(brush_path)
        bins_base = bi.get("BM_raw_scan_bins", (None,))[0]
        for name, label, duck in (
                ("BM_build", "brush index of d, six charts (wire)",
                 "brush index: six charts by every bin of d"),
                ("BM_step", "brush step from the index (wire)",
                 "brush step: six charts for one range of d"),
                ("BM_exact_step", "brush step, exact path (wire)",
                 "brush step: six charts for one range of d")):
            if name in bi and bins_base:
                row(label, bi[name][0], bins_base, (2, duck))

    fmt = "{:<48} {:>11} {:>9} {:>11} {:>9}"
    print(fmt.format("workload", "ours ms", "x raw", "DuckDB ms", "x DuckDB"))
    for name, ours, vs_raw, duck, vs_duck in rows:
        print(fmt.format(name, f"{ours:.2f}", f"{vs_raw:.2f}" if vs_raw else "-",
                         f"{duck:.1f}" if duck else "-", f"{vs_duck:.2f}" if vs_duck else "-"))
    print("raw scans (ms): filter bench int %.2f, category %.2f; sort bench int %.2f, "
          "std::sort of the ints %.1f; ops bench int %.2f" % (
              flt["BM_raw_scan_int_gt"][0], flt["BM_raw_scan_category_eq"][0],
              srt["BM_raw_scan_int"][0], srt["BM_raw_std_sort_int"][0], base))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "build/bench-results")
