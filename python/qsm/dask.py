"""Scoring across a Dask cluster.

``predict(df, model)`` appends prediction columns to a dask DataFrame lazily,
on whatever cluster the current client points to; the model travels to each
worker once, as bytes, and is loaded once per worker process.
``domain=True`` appends the T² statistic, its limits and the verdict too.

As a command, it scores CSV shards into output shards with the columns
``qsm predict`` writes (an id column, then value and uncertainty, or the
category and one score per category; with ``--domain`` the T² columns), read
and written by the command's own reader and writer:

    /usr/bin/python3 -m qsm.dask MODEL 'shards/*.csv' -o out/ [--domain] [--scheduler ADDRESS]

Without ``--scheduler`` a local cluster of one single-threaded worker process
per core runs on 127.0.0.1. Each output shard appears under its name only
when complete; a run that was interrupted skips, when started again, the
shards it completed. The output folder must not hold the input shards.
"""

import argparse
import glob
import hashlib
import os
import shutil
import sys
import threading

import numpy as np
from . import VERDICTS, Model, _core, load, loads
from ._files import write_new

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


#: Names of the columns ``domain=True`` appends, as ``qsm predict --domain`` heads them.
DOMAIN_COLUMNS = ["t2", "t2_limit95", "t2_limit99", "domain"]


def _score(pdf, digest, payload, names, threads, domain):
    model = _model_from(digest, payload)
    result = model._core.predict(model._matrix(pdf), threads, domain)
    first, second = result[0], result[1]
    out = pdf.copy()
    if model.kind == "continuous":
        out[names[0]] = first
        out[names[1]] = second
    else:
        labels = np.array(model.categories, dtype=object)
        out[names[0]] = labels[first] if len(first) else np.array([], dtype=object)
        for c in range(second.shape[1]):
            out[names[1 + c]] = second[:, c]
    if domain:
        statistic, limit95, limit99, codes = result[2:]
        tested = np.asarray(codes) != 0
        # Rows the model makes no test for have no numbers, as in the command's empty cells.
        out[DOMAIN_COLUMNS[0]] = np.where(tested, statistic, np.float32(np.nan)).astype(np.float32)
        out[DOMAIN_COLUMNS[1]] = np.where(tested, limit95, np.float32(np.nan)).astype(np.float32)
        out[DOMAIN_COLUMNS[2]] = np.where(tested, limit99, np.float32(np.nan)).astype(np.float32)
        out[DOMAIN_COLUMNS[3]] = np.array([VERDICTS[c] for c in codes], dtype=object)
    return out


def predict(df, model, columns=None, threads=1, domain=False):
    """Appends prediction columns to the dask DataFrame ``df``, lazily.

    ``model``: a :class:`qsm.Model`, a path or model bytes. The input columns
    are matched by name (``model.columns``; missing ones raise KeyError when a
    partition is scored). ``columns``: names for the appended columns (default
    ``value, uncertainty`` or ``category`` and the category names, as ``qsm
    predict`` writes them). ``threads``: threads per partition inside a worker
    (default 1: the cluster's workers supply the parallelism). ``domain``:
    also append ``t2``, ``t2_limit95``, ``t2_limit99`` (float32, NaN where the
    model makes no test) and ``domain`` (the verdict: "inside95", "inside99",
    "outside" or ""), as ``Model.domain`` gives them, from the same pass.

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
    appended = names + (DOMAIN_COLUMNS if domain else [])
    clash = [n for n in appended if n in df.columns]
    if clash:
        raise ValueError("prediction columns would replace input columns: %s" % ", ".join(clash))
    if len(set(appended)) != len(appended):
        raise ValueError("the appended columns would share names: %s" % ", ".join(appended))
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
    if domain:
        for n in DOMAIN_COLUMNS[:3]:
            meta[n] = np.array([], np.float32)
        meta[DOMAIN_COLUMNS[3]] = np.array([], dtype=object)
    return df.map_partitions(_score, digest, shipped, names, threads, bool(domain), meta=meta)


# -- the shard command ------------------------------------------------------

def _reader_options(delimiter=None, by_position=False, id_column=None, decimal_comma=False, missing=None,
                    on_error="stop"):
    """The table reader's options as ``qsm predict`` takes them, checked."""
    if on_error not in ("stop", "skip"):
        raise ValueError("on_error is 'stop' or 'skip', not %r" % (on_error,))
    if isinstance(missing, str):
        missing = missing.split(",")
    return {"delimiter": delimiter or "", "by_position": bool(by_position), "id_column": str(id_column or ""),
            "decimal_comma": bool(decimal_comma), "missing": list(missing or []),
            "skip_bad_rows": on_error == "skip"}


def _score_shard(path, out_path, digest, payload, first_row, domain, done_path, reader=None):
    """Scores one shard into ``out_path`` with the reader and writer of ``qsm
    predict`` (the output appears only when complete; rows without an id are
    numbered from ``first_row``), then records it as done. A pure function of
    the model bytes and the shard: running it again writes the same bytes.
    With ``reader["skip_bad_rows"]`` the bad rows are reported in
    ``out_path + ".errors.csv"``."""
    model = _model_from(digest, payload)
    reader = dict(reader or _reader_options())
    errors = out_path + ".errors.csv" if reader["skip_bad_rows"] else ""
    rows = _core.score_csv(model._core, path, out_path, domain, first_row, errors=errors, **reader)
    write_new(done_path, "%d\n" % rows)
    return rows


def _run_key(digest, domain, reader):
    """The model and the options: records of completed shards are kept under it."""
    key = "%s\0%d\0%s" % (digest, bool(domain), repr(sorted(reader.items())))
    return hashlib.sha256(key.encode()).hexdigest()[:24]


def _done_name(path, first_row):
    """The record of a completed shard: its name, and what its output depends
    on besides the model (the input's identity and where its row numbers
    start), so that a changed input is scored again."""
    st = os.stat(path)
    key = "%s\0%d\0%d\0%d" % (os.path.abspath(path), st.st_size, st.st_mtime_ns, first_row)
    return "%s.%s.done" % (os.path.basename(path), hashlib.sha256(key.encode()).hexdigest()[:16])


def _count_rows(path, delimiter=""):
    return _core.count_rows(path, delimiter)


def _completed(done_path, out_path):
    """Rows of a shard an earlier run completed, or None."""
    try:
        with open(done_path) as f:
            rows = int(f.read().strip())
    except (OSError, ValueError):
        return None
    return rows if os.path.isfile(out_path) else None


def score_shards(model, pattern, out_dir, client, domain=False, delimiter=None, by_position=False, id_column=None,
                 decimal_comma=False, missing=None, on_error="stop"):
    """Scores every CSV shard matching ``pattern`` into ``out_dir`` (same file
    names) on the cluster of ``client``; returns the rows scored per shard.

    Each shard is read and written by ``qsm predict``'s own reader and writer
    and appears under its name only when complete. A run that is interrupted
    (a worker or the client killed) can be started again: the shards it
    completed are kept, the rest are scored, and the outputs are the bytes an
    uninterrupted run writes. ``domain`` adds the ``--domain`` columns.

    The reader's options are ``qsm predict``'s: ``delimiter`` (a character,
    or "tab", "comma", "semicolon"), ``by_position``, ``id_column``,
    ``decimal_comma``, ``missing`` (texts read as missing values, a list or a
    comma-separated string) and ``on_error`` ("stop", or "skip": bad rows are
    left out and reported as ``line,column,reason`` rows in
    ``NAME.errors.csv`` beside each output shard).
    """
    reader = _reader_options(delimiter, by_position, id_column, decimal_comma, missing, on_error)
    model = _as_model(model)
    paths = sorted(glob.glob(pattern))
    if not paths:
        raise FileNotFoundError("no shard matches %r" % pattern)
    names = [os.path.basename(p) for p in paths]
    if len(set(names)) != len(names):
        raise ValueError("shards in different folders share file names; output shards would collide")
    outputs = [os.path.join(out_dir, n) for n in names]
    inputs = {os.path.realpath(p) for p in paths}
    for o in outputs:
        if os.path.realpath(o) in inputs or any(os.path.exists(o) and os.path.samefile(o, p) for p in paths):
            raise ValueError("output shard %s would replace an input shard; choose another output folder" % o)
    os.makedirs(out_dir, exist_ok=True)
    headers = {tuple(_core.read_header(p, reader["delimiter"])) for p in paths}
    if len(headers) != 1:
        raise ValueError("the shards do not share one header")
    # The reader's own rule, and its messages for a header that lacks inputs.
    has_id = _core.table_has_id(model._core, paths[0], reader["delimiter"], reader["by_position"],
                                reader["id_column"])
    payload = model._portable_bytes()
    digest = hashlib.sha256(payload).hexdigest()
    state = os.path.join(out_dir, ".qsm-dask-" + _run_key(digest, domain, reader))
    os.makedirs(state, exist_ok=True)
    if has_id:
        starts = [1] * len(paths)
    else:
        # Rows are numbered across the shards as in one concatenated input.
        counts = client.gather(client.map(_count_rows, paths, [reader["delimiter"]] * len(paths), pure=False))
        starts = [int(s) for s in np.cumsum([1] + counts[:-1])]
    done = [os.path.join(state, _done_name(p, s)) for p, s in zip(paths, starts)]
    rows = [_completed(d, o) for d, o in zip(done, outputs)]
    todo = [i for i, r in enumerate(rows) if r is None]
    if todo:
        # A key of its own: a key named by the bytes may still be being
        # released from an earlier run on the same cluster when this one asks.
        shipped = client.scatter(payload, broadcast=True, hash=False)
        futures = client.map(
            _score_shard,
            [paths[i] for i in todo],
            [outputs[i] for i in todo],
            [digest] * len(todo),
            [shipped] * len(todo),
            [starts[i] for i in todo],
            [bool(domain)] * len(todo),
            [done[i] for i in todo],
            [reader] * len(todo),
            pure=False,
        )
        # Every shard runs to its end before an error is reported, so that a
        # run started again after the fix finds all the others complete; the
        # error reported is the first in input order.
        from distributed import wait

        wait(futures)
        for f in futures:
            if f.status == "error":
                raise f.exception()
        for i, r in zip(todo, client.gather(futures)):
            rows[i] = r
    shutil.rmtree(state, ignore_errors=True)
    return rows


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
    parser.add_argument("--domain", action="store_true",
                        help="add the T2 statistic, its 95%% and 99%% limits and the domain verdict")
    # The table reader's options, as qsm predict takes them.
    parser.add_argument("--delimiter", help="the shards' separator (default: taken from the header)")
    parser.add_argument("--by-position", action="store_true", help="take the input columns in order, not by name")
    parser.add_argument("--id-column", help="the identifier column, by name or 1-based number")
    parser.add_argument("--decimal-comma", action="store_true", help="commas are decimal marks (1,19 is 1.19)")
    parser.add_argument("--missing", help="comma-separated texts read as missing values, e.g. NA,#N/A")
    parser.add_argument("--on-error", choices=["stop", "skip"], default="stop",
                        help="stop at the first bad row (default), or skip it and report it in NAME.errors.csv")
    args = parser.parse_args(argv)
    options = dict(domain=args.domain, delimiter=args.delimiter, by_position=args.by_position,
                   id_column=args.id_column, decimal_comma=args.decimal_comma, missing=args.missing,
                   on_error=args.on_error)

    from distributed import Client

    try:
        model = load(args.model)
        if args.scheduler:
            with Client(args.scheduler) as client:
                counts = score_shards(model, args.shards, args.output, client, **options)
        else:
            with local_cluster(args.workers) as cluster, Client(cluster) as client:
                counts = score_shards(model, args.shards, args.output, client, **options)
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
