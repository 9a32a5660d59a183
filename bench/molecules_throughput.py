#!/usr/bin/python3
"""Molecules per second of `python3 -m qsm.chem score`, beside RDKit's own cost.

The input is built from the structures Debian's rdkit-data ships (the NCI
set's 5,000 SMILES and the CHEMBL2321810 set), repeated under new names up
to --molecules lines (1,000,000 by default). The model is a random forest
over the package's atom-additive descriptors. Timed in one run of this script:

  floor        RDKit's parse plus the descriptors alone, in this process, on
               the first --floor molecules (no reading, no model, no output);
  1 worker     the command, a whole process (--workers 1);
  2 workers    the command with --workers 2 (a local cluster it starts);
  cluster      the command with --scheduler, on a 2-worker local cluster
               started beforehand (its start not timed).

Peak resident memory of the command with one worker is read from /proc at
--small molecules (100,000 by default) and at --molecules. Every output is
checked to be the same bytes. Run from the top folder after building:

  PYTHONPATH=build/python/package /usr/bin/python3 bench/molecules_throughput.py [--molecules N]
"""

import argparse
import hashlib
import os
import sys
import tempfile
import time

from process_timing import processor, timed

NCI = "/usr/share/RDKit/Data/NCI/first_5K.smi"
CHEMBL = "/usr/share/RDKit/Contrib/FreeWilson/data/CHEMBL2321810.smi"


def structures():
    out = []
    with open(NCI) as f:
        out += [line.split()[0] for line in f if line.strip()]
    with open(CHEMBL) as f:
        out += [line.split()[0] for line in f if line.strip()]
    return out


def write_input(path, smiles, count):
    with open(path, "w") as f:
        for i in range(count):
            f.write("%s m%d\n" % (smiles[i % len(smiles)], i + 1))


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--molecules", type=int, default=1_000_000)
    parser.add_argument("--small", type=int, default=100_000, help="size of the memory reference run")
    parser.add_argument("--floor", type=int, default=20_000, help="molecules timed for the floor")
    parser.add_argument("--skip", default="", help="comma-separated runs to leave out: workers2,cluster,memory")
    args = parser.parse_args()
    skip = set(filter(None, args.skip.split(",")))

    import numpy as np
    from sklearn.ensemble import RandomForestRegressor

    import qsm
    from qsm import chem
    from qsm.dask import local_cluster

    smiles = structures()
    table = chem.descriptors(smiles[:3000]).dropna()
    X = table.to_numpy()
    y = 0.5 * X[:, 0] - 0.01 * X[:, 2] + np.random.default_rng(0).normal(scale=0.2, size=len(X))
    model = qsm.from_sklearn(RandomForestRegressor(n_estimators=50, max_depth=10, random_state=0).fit(X, y),
                             chem.DESCRIPTORS, X_train=X, uncertainty95=0.4)
    results = {}
    with tempfile.TemporaryDirectory(prefix="qsm-mol-bench-") as work:
        model_path = os.path.join(work, "forest.qsm")
        model.save(model_path)
        big = os.path.join(work, "big.smi")
        write_input(big, smiles, args.molecules)

        # The floor: RDKit parsing and the descriptors, nothing else.
        sample = [smiles[i % len(smiles)] for i in range(min(args.floor, args.molecules))]
        start, cpu = time.perf_counter(), time.process_time()
        for s in sample:
            try:
                chem._weight_matrix(chem._parse(s)).sum(axis=1)
            except ValueError:
                pass
        floor_rate = len(sample) / (time.perf_counter() - start)
        floor_cpu = (time.process_time() - cpu) / len(sample)

        command = [sys.executable, "-m", "qsm.chem", "score", model_path, big, "--domain"]
        t1, rss1, c1 = timed(command + ["-o", os.path.join(work, "one.csv")])
        results["1 worker"] = t1
        cpus = {"1 worker": c1}
        reference = digest(os.path.join(work, "one.csv"))
        if "workers2" not in skip:
            t2, _, c2 = timed(command + ["-o", os.path.join(work, "two.csv"), "--workers", "2"])
            assert digest(os.path.join(work, "two.csv")) == reference, "2 workers wrote other bytes"
            results["2 workers"] = t2
            cpus["2 workers"] = c2
        if "cluster" not in skip:
            import psutil

            with local_cluster(2) as cluster:
                workers = [c for c in psutil.Process().children(recursive=True)]

                def workers_cpu():
                    total = 0.0
                    for w in workers:
                        try:
                            t = w.cpu_times()
                            total += t.user + t.system
                        except psutil.NoSuchProcess:
                            pass
                    return total

                before = workers_cpu()
                tc, _, cc = timed(command + ["-o", os.path.join(work, "cluster.csv"), "--scheduler",
                                           cluster.scheduler_address])
                cpus["2-worker cluster"] = cc + workers_cpu() - before
            assert digest(os.path.join(work, "cluster.csv")) == reference, "the cluster wrote other bytes"
            results["2-worker cluster"] = tc
        rss_small = None
        if "memory" not in skip and args.small < args.molecules:
            small = os.path.join(work, "small.smi")
            write_input(small, smiles, args.small)
            _, rss_small, _ = timed([sys.executable, "-m", "qsm.chem", "score", model_path, small, "--domain", "-o",
                                os.path.join(work, "small.csv")])

    n = args.molecules
    print("processor: %s, %d cores" % (processor(), os.cpu_count()))
    print("%d molecules (rdkit-data NCI and CHEMBL2321810 structures), forest of 50 trees over %d descriptors"
          % (n, len(chem.DESCRIPTORS)))
    print("load average at the end: %.1f (other work on the machine slows every wall time)" % os.getloadavg()[0])
    print("floor (RDKit parse + descriptors, in process): %8.0f molecules/s, %.3f ms CPU per molecule"
          % (floor_rate, 1000 * floor_cpu))
    for label, t in results.items():
        print("%-16s %8.1f s %8.0f molecules/s  %.2fx 1 worker  %.3f ms CPU per molecule (all processes)"
              % (label, t, n / t, results["1 worker"] / t, 1000 * cpus[label] / n))
    print("scoring adds %.1f %% wall, %.1f %% CPU to the floor on 1 worker"
          % (100.0 * (floor_rate / (n / results["1 worker"]) - 1), 100.0 * (cpus["1 worker"] / n / floor_cpu - 1)))
    print("peak resident memory, 1 worker: %.0f MB at %d molecules" % (rss1, n))
    if rss_small:
        print("                                %.0f MB at %d molecules (ratio %.2f)"
              % (rss_small, args.small, rss1 / rss_small))


if __name__ == "__main__":
    main()
