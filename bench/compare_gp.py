#!/usr/bin/python3
"""Times `qsm predict` on a Gaussian process regression model (whole process,
model loading and CSV included) beside scikit-learn's
GaussianProcessRegressor.predict(return_std=True) on the same rows, in process,
with the same kernel and training data (fitted beforehand, not timed).

    /usr/bin/python3 bench/compare_gp.py [--build build] [--n 2000] [--d 50]
                                         [--rows 2000] [--repeat 3]

The model, rows and training data come from the build's make_gp_model. Each
side is timed --repeat times and the best time is reported, then the ratio.
`--threads 1` is passed to `qsm predict` when the command accepts it, and
scikit-learn runs with its BLAS held to one thread.
"""

import argparse
import csv
import os
import subprocess
import sys
import tempfile
import time

# Single thread on both sides: scikit-learn's products run on numpy's BLAS,
# which may be a threaded build; its thread count is fixed before it loads.
for _variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_variable] = "1"

import numpy as np
from sklearn.gaussian_process import GaussianProcessRegressor
from sklearn.gaussian_process.kernels import RBF, ConstantKernel


def best_of(repeat, run):
    """Best wall time and best processor time (this process and the children it
    waited for) of `repeat` runs; on a shared machine the processor time is the
    steadier figure."""
    times, cpu = [], []
    for _ in range(repeat):
        start = time.perf_counter()
        before = os.times()
        result = run()
        after = os.times()
        times.append(time.perf_counter() - start)
        cpu.append(sum(after[k] - before[k] for k in range(4)))
    return min(times), min(cpu), result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--n", type=int, default=2000)
    parser.add_argument("--d", type=int, default=50)
    parser.add_argument("--rows", type=int, default=2000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    qsm = os.path.join(args.build, "qsm")
    maker = os.path.join(args.build, "make_gp_model")
    with tempfile.TemporaryDirectory(prefix="qsm-gp-") as work:
        subprocess.run([maker, work, str(args.n), str(args.d), str(args.rows)], check=True)
        model = os.path.join(work, "gp.qsm")
        rows_csv = os.path.join(work, "rows.csv")
        output = os.path.join(work, "predicted.csv")

        help_text = subprocess.run([qsm, "predict", "--help"], capture_output=True, text=True).stdout
        command = [qsm, "predict", model, rows_csv, "-o", output]
        if "--threads" in help_text:
            command += ["--threads", "1"]
        qsm_time, qsm_cpu, _ = best_of(args.repeat, lambda: subprocess.run(command, check=True))

        training = np.loadtxt(os.path.join(work, "training.csv"), delimiter=",", skiprows=1)
        x_train, y_train = training[:, :-1], training[:, -1]
        kernel_values = np.loadtxt(os.path.join(work, "kernel.csv"))
        theta1, theta2, noise, scales = kernel_values[0], kernel_values[1], kernel_values[2], kernel_values[3:]
        kernel = (ConstantKernel(theta1, "fixed") * RBF(scales, "fixed") + ConstantKernel(theta2, "fixed"))
        regressor = GaussianProcessRegressor(kernel=kernel, alpha=noise, optimizer=None, normalize_y=False)
        regressor.fit(x_train, y_train)
        x = np.loadtxt(rows_csv, delimiter=",", skiprows=1, usecols=range(1, args.d + 1), dtype=np.float32)
        x = x.astype(np.float64)
        sk_time, sk_cpu, (mean, std) = best_of(args.repeat, lambda: regressor.predict(x, return_std=True))

        with open(output, newline="") as f:
            reader = csv.reader(f)
            header = next(reader)
            table = [row for row in reader]
        print("qsm output columns:", ",".join(header))
        numeric = np.array([[float(v) for v in row[-2:]] for row in table])
        mean_diff = np.max(np.abs(numeric[:, 0] - mean))
        std_diff = np.max(np.abs(numeric[:, 1] - std) / np.maximum(std, 1e-12))

    print(f"rows {args.rows}, n {args.n}, d {args.d}, best of {args.repeat}")
    print(f"qsm predict (whole process{', --threads 1' if '--threads' in command else ''}): "
          f"{qsm_time:.3f} s wall, {qsm_cpu:.3f} s processor")
    print(f"scikit-learn predict(return_std=True), in process: {sk_time:.3f} s wall, {sk_cpu:.3f} s processor")
    print(f"ratio scikit-learn / qsm: {sk_time / qsm_time:.2f} wall, {sk_cpu / qsm_cpu:.2f} processor")
    print(f"agreement: max |mean difference| {mean_diff:.3g}, max relative std difference {std_diff:.3g}")


if __name__ == "__main__":
    sys.exit(main())
