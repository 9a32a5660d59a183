"""Scoring across a Dask cluster.

``predict(df, model)`` appends prediction columns to a dask DataFrame lazily,
on whatever cluster the current client points to; the model travels to each
worker once, as bytes, and is loaded once per worker process.

As a command, it scores CSV shards into output shards with the columns
``qsm predict`` writes (an id column, then value and uncertainty, or the
category and one score per category), the numbers formatted the same way:

    /usr/bin/python3 -m qsm.dask MODEL 'shards/*.csv' -o out/ [--scheduler ADDRESS]

Without ``--scheduler`` a local cluster of one single-threaded worker process
per core runs on 127.0.0.1.
"""

import argparse
import glob
import hashlib
import os
import sys
import threading

import numpy as np
import pandas as pd

from . import Model, _core, load, loads

# Models loaded in this process, by the digest of their bytes: each worker
# process loads a model once however many partitions it scores.
_loaded = {}
_loaded_lock = threading.Lock()


def _model_from(digest, payload):
    with _loaded_lock:
        model = _loaded.get(digest)
        if model is None:
            model = loads(payload)
            _loaded[digest] = model
        return model


def _as_model(model):
    if isinstance(model, Model):
        return model
    if isinstance(model, (bytes, bytearray, memoryview)):
        return loads(model)
    return load(model)


def output_columns(model):
    """Names of the appended columns, as ``qsm predict`` heads them."""
    if model.kind == "continuous":
        return ["value", "uncertainty"]
    return ["category"] + model.categories


def _score(pdf, digest, payload, names, threads):
    model = _model_from(digest, payload)
    first, second = model.predict(pdf, threads=threads)
    out = pdf.copy()
    if model.kind == "continuous":
        out[names[0]] = first
        out[names[1]] = second
    else:
        labels = np.array(model.categories, dtype=object)
        out[names[0]] = labels[first] if len(first) else np.array([], dtype=object)
        for c in range(second.shape[1]):
            out[names[1 + c]] = second[:, c]
    return out


def predict(df, model, columns=None, threads=1):
    """Appends prediction columns to the dask DataFrame ``df``, lazily.

    ``model``: a :class:`qsm.Model`, a path or model bytes. The input columns
    are matched by name (``model.columns``; missing ones raise KeyError when a
    partition is scored). ``columns``: names for the appended columns (default
    ``value, uncertainty`` or ``category`` and the category names, as ``qsm
    predict`` writes them). ``threads``: threads per partition inside a worker
    (default 1: the cluster's workers supply the parallelism).

    The model is sent as its stream bytes (model file bytes for classes
    without a stream form) in one graph key, which each worker fetches once;
    workers keep the loaded model for the partitions that follow.
    """
    import dask

    model = _as_model(model)
    missing = [c for c in model.columns if c not in df.columns]
    if missing:
        raise KeyError("the DataFrame lacks the model's input columns: %s" % ", ".join(missing))
    names = list(columns) if columns is not None else output_columns(model)
    if len(names) != len(output_columns(model)):
        raise ValueError("%d column names for %d prediction columns" % (len(names), len(output_columns(model))))
    clash = [n for n in names if n in df.columns]
    if clash:
        raise ValueError("prediction columns would replace input columns: %s" % ", ".join(clash))
    payload = model._portable_bytes()
    digest = hashlib.sha256(payload).hexdigest()
    shipped = dask.delayed(payload, name="qsm-model-" + digest, pure=True)
    meta = df._meta.copy()
    if model.kind == "continuous":
        meta[names[0]] = np.array([], np.float32)
        meta[names[1]] = np.array([], np.float32)
    else:
        meta[names[0]] = np.array([], dtype=object)
        for n in names[1:]:
            meta[n] = np.array([], np.float32)
    return df.map_partitions(_score, digest, shipped, names, threads, meta=meta)


# -- the shard command ------------------------------------------------------

def _csv_field(text):
    if not any(c in text for c in ',"\r\n'):
        return text
    return '"' + text.replace('"', '""') + '"'


def _read_shard(path):
    """A CSV shard as text cells (header included), as `qsm predict` reads it."""
    return pd.read_csv(path, dtype=str, keep_default_na=False, na_filter=False)


def _header(model, header):
    """Whether the first column is an id column, and the column of each input."""
    inputs = model.columns
    has_id = bool(header) and header[0] not in inputs
    index = {}
    for i in range(len(header) - 1, -1, -1):
        index[header[i]] = i
    missing = [c for c in inputs if c not in index]
    if missing:
        raise ValueError("columns missing from the header: %s" % ", ".join(missing))
    return has_id, [index[c] for c in inputs]


def _count_rows(path):
    return len(_read_shard(path))


def _score_shard(path, out_path, digest, payload, first_row):
    """Scores one shard into ``out_path`` (replaced only when complete);
    rows without an id are numbered from ``first_row``."""
    model = _model_from(digest, payload)
    table = _read_shard(path)
    header = [str(c) for c in table.columns]
    has_id, positions = _header(model, header)
    X = np.empty((len(table), len(positions)), np.float32)
    for j, p in enumerate(positions):
        try:
            X[:, j] = _core.parse_cells(table.iloc[:, p].tolist())
        except ValueError as e:
            raise ValueError("%s, column '%s': %s" % (path, header[p], e)) from None
    first, second = model.predict(X, threads=1)
    ids = table.iloc[:, 0].tolist() if has_id else [str(first_row + r) for r in range(len(table))]
    lines = [_csv_field(header[0] if has_id else "id")]
    if model.kind == "continuous":
        lines[0] += ",value,uncertainty"
        values = _core.format_numbers(first)
        uncertainties = _core.format_numbers(second)
        for r in range(len(ids)):
            lines.append("%s,%s,%s" % (_csv_field(ids[r]), values[r], uncertainties[r]))
    else:
        names = model.categories
        lines[0] += ",category" + "".join("," + _csv_field(n) for n in names)
        k = len(names)
        scores = _core.format_numbers(np.ravel(second))
        for r in range(len(ids)):
            label = names[first[r]] if 0 <= first[r] < k else ""
            lines.append(",".join([_csv_field(ids[r]), _csv_field(label)] + scores[r * k:(r + 1) * k]))
    temporary = out_path + ".part"
    with open(temporary, "w", newline="") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(temporary, out_path)
    return len(ids)


def score_shards(model, pattern, out_dir, client):
    """Scores every CSV shard matching ``pattern`` into ``out_dir`` (same file
    names) on the cluster of ``client``; returns the rows scored per shard."""
    model = _as_model(model)
    paths = sorted(glob.glob(pattern))
    if not paths:
        raise FileNotFoundError("no shard matches %r" % pattern)
    names = [os.path.basename(p) for p in paths]
    if len(set(names)) != len(names):
        raise ValueError("shards in different folders share file names; output shards would collide")
    os.makedirs(out_dir, exist_ok=True)
    headers = {tuple(str(c) for c in pd.read_csv(p, nrows=0, dtype=str).columns) for p in paths}
    if len(headers) != 1:
        raise ValueError("the shards do not share one header")
    has_id, _ = _header(model, list(next(iter(headers))))
    payload = model._portable_bytes()
    digest = hashlib.sha256(payload).hexdigest()
    shipped = client.scatter(payload, broadcast=True)
    if has_id:
        starts = [1] * len(paths)
    else:
        # Rows are numbered across the shards as in one concatenated input.
        counts = client.gather(client.map(_count_rows, paths, pure=False))
        starts = list(np.cumsum([1] + counts[:-1]))
    futures = client.map(
        _score_shard,
        paths,
        [os.path.join(out_dir, n) for n in names],
        [digest] * len(paths),
        [shipped] * len(paths),
        [int(s) for s in starts],
        pure=False,
    )
    return client.gather(futures)


def local_cluster(workers=None):
    """A LocalCluster of single-threaded worker processes; the scheduler, the
    workers and their HTTP servers listen on 127.0.0.1 only."""
    from distributed import LocalCluster

    return LocalCluster(
        n_workers=workers or os.cpu_count() or 1,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address="127.0.0.1:0",
        worker_dashboard_address="127.0.0.1:0",
    )


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m qsm.dask", description="Score CSV shards with a model across a Dask cluster."
    )
    parser.add_argument("model", help="model file or memory stream")
    parser.add_argument("shards", help="glob pattern of CSV shards (quote it)")
    parser.add_argument("-o", "--output", required=True, help="folder for the output shards")
    parser.add_argument("--scheduler", help="address of a running scheduler (default: a local cluster)")
    parser.add_argument("--workers", type=int, help="worker processes of the local cluster (default: cores)")
    args = parser.parse_args(argv)

    from distributed import Client

    try:
        model = load(args.model)
        if args.scheduler:
            with Client(args.scheduler) as client:
                counts = score_shards(model, args.shards, args.output, client)
        else:
            with local_cluster(args.workers) as cluster, Client(cluster) as client:
                counts = score_shards(model, args.shards, args.output, client)
    except (OSError, ValueError, KeyError) as e:
        print("qsm.dask: %s" % e, file=sys.stderr)
        return 2
    print("scored %d rows in %d shards" % (sum(counts), len(counts)), file=sys.stderr)
    return 0


if __name__ == "__main__":
    # Run through the imported module so that the functions sent to workers
    # are qsm.dask's, which the workers can import, not __main__'s.
    from qsm.dask import main as _main

    sys.exit(_main())
