#!/usr/bin/python3
"""Scores one regression forest with `qsm predict` and beside scikit-learn and XGBoost.

A scikit-learn RandomForestRegressor (500 trees of depth 12 over 100 descriptors
by default) is trained on random rows; the very same trees are written into a
model file (build/make_forest_model, with Hotelling data over the 100 columns),
and an XGBoost 1.7 random forest of the same shape is trained on the same rows.
Then the same 20,000 rows are scored:

  qsm predict      a whole process (start, load, parse the CSV, score, write),
                   with --threads 1 and 2 when the binary accepts --threads;
  qsm routing      batch routing alone, in process, one thread, the same trees
                   and rows, each way this processor can run and the automatic
                   choice (build/make_forest_model --route);
  scikit-learn     predict() in process, n_jobs=1, rows already in memory;
  XGBoost          inplace_predict() in process, nthread=1.

Every time is the best of --repeat runs; ratios are taken within one run of
this script. Times are processor time (user and system, of this process for the
in-process peers, of the child for qsm predict), which a machine busy with other
work inflates far less than wall time; qsm predict's wall times are shown too,
and the gain of --threads 2 over --threads 1 is taken from them. Run with Debian's interpreter: /usr/bin/python3 bench/compare_forest.py
"""

import argparse
import os
import pickle
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np
from sklearn.ensemble import RandomForestRegressor
import xgboost as xgb


def best_of(repeat, run):
    """Least processor time of this process over `repeat` calls of run()."""
    best = float("inf")
    for _ in range(repeat):
        start = time.process_time()
        run()
        best = min(best, time.process_time() - start)
    return best


def children_seconds():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def best_process(repeat, command):
    """Least processor time and least wall time of `repeat` runs of a command."""
    best_cpu = best_wall = float("inf")
    for _ in range(repeat):
        cpu, wall = children_seconds(), time.perf_counter()
        subprocess.run(command, check=True)
        best_wall = min(best_wall, time.perf_counter() - wall)
        best_cpu = min(best_cpu, children_seconds() - cpu)
    return best_cpu, best_wall


def dump_trees(forest, training, path):
    """Tree arrays in the layout build/make_forest_model reads."""
    with open(path, "wb") as out:
        rows, columns = training.shape
        np.array([len(forest.estimators_), columns, rows], dtype="<u4").tofile(out)
        training.astype("<f8").tofile(out)
        for estimator in forest.estimators_:
            tree = estimator.tree_
            np.array([tree.node_count], dtype="<u4").tofile(out)
            tree.children_left.astype("<i4").tofile(out)
            tree.children_right.astype("<i4").tofile(out)
            np.maximum(tree.feature, 0).astype("<i4").tofile(out)
            # scikit-learn compares float32 inputs with double thresholds; the
            # nearest float below keeps x <= threshold the same for every float x.
            threshold = tree.threshold.astype("<f4")
            above = threshold.astype(np.float64) > tree.threshold
            threshold[above] = np.nextafter(threshold[above], np.float32(-np.inf))
            threshold.tofile(out)
            tree.value[:, 0, 0].astype("<f4").tofile(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build", help="build directory holding qsm and make_forest_model")
    parser.add_argument("--trees", type=int, default=500)
    parser.add_argument("--depth", type=int, default=12)
    parser.add_argument("--columns", type=int, default=100)
    parser.add_argument("--train-rows", type=int, default=6000)
    parser.add_argument("--rows", type=int, default=20000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--workdir", default=None, help="where the model and CSV files go (default: a temporary folder)")
    parser.add_argument("--reuse", action="store_true", help="score the forests and files an earlier run left in --workdir")
    args = parser.parse_args()

    qsm = os.path.join(args.build, "qsm")
    maker = os.path.join(args.build, "make_forest_model")
    for tool in (qsm, maker):
        if not os.access(tool, os.X_OK):
            sys.exit(f"{tool} not found: build the qsm_cli and make_forest_model targets first")
    workdir = args.workdir or tempfile.mkdtemp(prefix="compare_forest_")
    os.makedirs(workdir, exist_ok=True)

    rng = np.random.default_rng(1)
    training = rng.random((args.train_rows, args.columns), dtype=np.float32)
    weights = rng.normal(size=args.columns)
    target = np.sin(3 * training[:, 0]) + training @ weights * 0.1 + rng.normal(scale=0.1, size=args.train_rows)
    rows = rng.random((args.rows, args.columns), dtype=np.float32)

    trees_bin = os.path.join(workdir, "trees.bin")
    model = os.path.join(workdir, "forest.qsm")
    csv = os.path.join(workdir, "rows.csv")
    saved = os.path.join(workdir, "models.pickle")
    if args.reuse and os.path.exists(saved):
        # The forests, model file and rows of an earlier run in this folder.
        with open(saved, "rb") as f:
            forest, booster = pickle.load(f)
    else:
        print(f"training a scikit-learn forest: {args.trees} trees, depth {args.depth}, {args.columns} columns",
              flush=True)
        forest = RandomForestRegressor(n_estimators=args.trees, max_depth=args.depth, max_features=0.3,
                                       n_jobs=2, random_state=1)
        forest.fit(training, target)
        dump_trees(forest, training[:2000].astype(np.float64), trees_bin)
        subprocess.run([maker, trees_bin, model], check=True)
        header = ",".join(f"d{c}" for c in range(args.columns))
        np.savetxt(csv, rows, delimiter=",", header=header, comments="", fmt="%.9g")
        print("training an XGBoost random forest of the same shape", flush=True)
        booster = xgb.XGBRFRegressor(n_estimators=args.trees, max_depth=args.depth, colsample_bynode=0.3,
                                     subsample=0.8, tree_method="hist", n_jobs=2, random_state=1)
        booster.fit(training, target)
        with open(saved, "wb") as f:
            pickle.dump((forest, booster), f)
    forest.set_params(n_jobs=1)
    nodes = sum(e.tree_.node_count for e in forest.estimators_)
    core = booster.get_booster()
    core.set_param({"nthread": 1})

    print(f"model file {os.path.getsize(model) / 1e6:.1f} MB, {nodes} nodes; scoring {args.rows} rows", flush=True)
    sklearn_time = best_of(args.repeat, lambda: forest.predict(rows))
    xgb_time = best_of(args.repeat, lambda: core.inplace_predict(rows))

    rows_f32 = os.path.join(workdir, "rows.f32")
    rows.astype("<f4").tofile(rows_f32)
    routed = subprocess.run([maker, "--route", trees_bin, rows_f32, str(args.repeat)], check=True,
                            capture_output=True, text=True).stdout.split()
    routing = list(zip(routed[0::2], (float(ns) for ns in routed[1::2])))

    help_text = subprocess.run([qsm, "predict", "--help"], capture_output=True, text=True).stdout
    thread_counts = [1, 2] if "--threads" in help_text else [None]
    output = os.path.join(workdir, "scores.csv")
    qsm_times = {}
    for threads in thread_counts:
        command = [qsm, "predict", model, csv, "-o", output]
        if threads is not None:
            command += ["--threads", str(threads)]
        qsm_times[threads] = best_process(args.repeat, command)

    # The scores agree with scikit-learn's up to the float sums of the model.
    with open(output) as f:
        names = f.readline().strip().split(",")
    if "value" in names:
        scored = np.loadtxt(output, delimiter=",", skiprows=1, usecols=[names.index("value")], ndmin=1)
        expected = forest.predict(rows)
        if scored.shape == expected.shape:
            print(f"largest difference from scikit-learn's predictions: {np.max(np.abs(scored - expected)):.3g}")

    tree_rows = args.trees * args.rows
    print()
    print(f"{'processor time':40} {'seconds':>8} {'ns/tree/row':>12} {'scikit-learn / this':>20} {'wall s':>8}")
    print(f"{'scikit-learn predict (in process)':40} {sklearn_time:8.3f} {sklearn_time / tree_rows * 1e9:12.1f} {1.0:20.2f}")
    print(f"{'XGBoost 1.7 inplace_predict (in process)':40} {xgb_time:8.3f} {xgb_time / tree_rows * 1e9:12.1f} "
          f"{sklearn_time / xgb_time:20.2f}")
    for threads, (seconds, wall) in qsm_times.items():
        label = "qsm predict (whole process)" if threads is None else f"qsm predict --threads {threads} (process)"
        print(f"{label:40} {seconds:8.3f} {seconds / tree_rows * 1e9:12.1f} {sklearn_time / seconds:20.2f} "
              f"{wall:8.3f}")
    xgb_ns = xgb_time / tree_rows * 1e9
    print()
    print(f"{'batch routing, in process, one thread':40} {'':>8} {'ns/tree/row':>12} {'XGBoost / this':>20}")
    for way, ns in routing:
        print(f"{'qsm ' + way:40} {'':>8} {ns:12.1f} {xgb_ns / ns:20.2f}")
    print()
    if len(qsm_times) == 2:
        print(f"--threads 2 over --threads 1, wall time: {qsm_times[1][1] / qsm_times[2][1]:.2f}x")
    print(f"files in {workdir}")


if __name__ == "__main__":
    main()
