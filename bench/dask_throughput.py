#!/usr/bin/python3
"""Scores descriptor shards with `python3 -m qsm.dask` beside `qsm predict`.

A 20-input regression forest (scikit-learn, converted with qsm.from_sklearn)
scores --rows rows (2,000,000 by default) held in 8 CSV shards with an id
column. Timed as whole processes, in one run of this script:

  qsm predict --threads 1 / 2   on the same rows concatenated into one file;
  python3 -m qsm.dask            on a local cluster of 2 worker processes,
                                 the cluster's start included;
  python3 -m qsm.dask --scheduler  on a 2-worker local cluster started
                                 beforehand (its start not timed).

The outputs are checked to be the same rows. The client's peak resident
memory is read from /proc while the command runs (the client process only,
not its workers). Run from the top folder after building:

  PYTHONPATH=build/python/package /usr/bin/python3 bench/dask_throughput.py [--rows N]
"""

import argparse
import os
import sys
import tempfile

import numpy as np

from process_timing import processor, timed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=2_000_000)
    parser.add_argument("--shards", type=int, default=8)
    parser.add_argument("--qsm", default="build/qsm")
    args = parser.parse_args()

    import pandas as pd
    from sklearn.ensemble import RandomForestRegressor

    import qsm

    rng = np.random.default_rng(7)
    columns = ["d%02d" % i for i in range(20)]
    X = rng.normal(size=(5000, 20))
    y = X[:, 0] - 0.5 * X[:, 3] + 0.2 * X[:, 7] * X[:, 1] + rng.normal(scale=0.1, size=len(X))
    forest = RandomForestRegressor(n_estimators=50, max_depth=10, random_state=0, n_jobs=1).fit(X, y)
    model = qsm.from_sklearn(forest, columns, X_train=X, uncertainty95=0.3)

    with tempfile.TemporaryDirectory(prefix="qsm-dask-bench-") as work:
        model_path = os.path.join(work, "forest.qsm")
        model.save(model_path)
        shards = os.path.join(work, "shards")
        os.makedirs(shards)
        whole = os.path.join(work, "whole.csv")
        per = args.rows // args.shards
        with open(whole, "w") as w:
            for k in range(args.shards):
                rows = per if k < args.shards - 1 else args.rows - per * (args.shards - 1)
                table = pd.DataFrame(rng.normal(size=(rows, 20)).astype(np.float32), columns=columns)
                table.insert(0, "id", ["m%d_%d" % (k, i) for i in range(rows)])
                text = table.to_csv(index=False, float_format="%.6g")
                with open(os.path.join(shards, "shard%d.csv" % k), "w") as f:
                    f.write(text)
                w.write(text if k == 0 else text.split("\n", 1)[1])

        env = dict(os.environ)
        t1, rss1, c1 = timed([args.qsm, "predict", model_path, whole, "-o", os.path.join(work, "p1.csv"),
                          "--threads", "1"], watch=True)
        t2, _, c2 = timed([args.qsm, "predict", model_path, whole, "-o", os.path.join(work, "p2.csv"), "--threads", "2"])
        td, rssd, cd = timed([sys.executable, "-m", "qsm.dask", model_path, os.path.join(shards, "*.csv"), "-o",
                          os.path.join(work, "out"), "--workers", "2"], env=env, watch=True)

        from qsm.dask import local_cluster

        with local_cluster(2) as cluster:
            ts, _, cs = timed([sys.executable, "-m", "qsm.dask", model_path, os.path.join(shards, "*.csv"), "-o",
                               os.path.join(work, "out-running"), "--scheduler", cluster.scheduler_address], env=env)
        for k in range(args.shards):
            name = "shard%d.csv" % k
            with open(os.path.join(work, "out", name), "rb") as a, open(os.path.join(work, "out-running", name),
                                                                         "rb") as b:
                assert a.read() == b.read(), "the running cluster wrote other bytes"

        # The same rows, in the same order.
        with open(os.path.join(work, "p1.csv")) as f:
            expected = f.read().splitlines()
        got = []
        for k in range(args.shards):
            with open(os.path.join(work, "out", "shard%d.csv" % k)) as f:
                got.extend(f.read().splitlines()[1:])
        assert got == expected[1:], "the shard outputs differ from qsm predict"

    print("processor: %s, %d cores" % (processor(), os.cpu_count()))
    print("%d rows in %d shards, 20-input forest of 50 trees" % (args.rows, args.shards))
    print("load average at the end: %.1f (other work on the machine slows every wall time)" % os.getloadavg()[0])
    print("qsm predict --threads 1: %6.2f s  (%.0f rows/s, peak %.0f MB)  CPU %.2f s" % (t1, args.rows / t1, rss1 or 0, c1))
    print("qsm predict --threads 2: %6.2f s  (%.2fx threads 1)  CPU %.2f s" % (t2, t1 / t2, c2))
    print("qsm.dask, 2 workers:     %6.2f s  (%.2fx qsm predict --threads 1; client peak %.0f MB)  CPU %.2f s"
          % (td, t1 / td, rssd or 0, cd))
    print("qsm.dask --scheduler:    %6.2f s  (%.2fx qsm predict --threads 1; a running 2-worker cluster)"
          % (ts, t1 / ts))


if __name__ == "__main__":
    main()
