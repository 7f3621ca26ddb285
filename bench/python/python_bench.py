"""Throughput of the Python package: whether Python threads score in parallel (the GIL is
released while C++ scores), and records per second on FRANK (frank_valid.csv, 671 records)
with the builtin scorer for the command line, the Python functions, and Dask.

    bench/python/python_bench.py --build-dir build [--workers 1,2,4] [--repeat 3]

(`make bench` runs it as build/bin/bench_python.) Every figure is the best of --repeat runs
of the whole table; the command line's includes its process start and reading the file.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

MODES = {
    "record scoring": {"context_columns": ["context"]},
    "row scoring": {"context_columns": ["context"],
                    "rag": {"faithfulness": {"use_nlp_model": True}}},
}


def best(repeat, fn):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def report(label, records, seconds):
    print(f"{label:<48} {seconds:8.3f} s {records / seconds:10.1f} records/s", flush=True)


def threads_bench(llm_metrics, table, config, repeat):
    """Two threads each scoring the table at once, against one thread scoring it once."""
    def one():
        llm_metrics.faithfulness(table, config=config)

    def two():
        threads = [threading.Thread(target=one) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    t1, t2 = best(repeat, one), best(repeat, two)
    print(f"GIL: one thread {t1:.3f} s for {len(table)} records; two threads at once "
          f"{t2:.3f} s for {2 * len(table)} -> {2 * t1 / t2:.2f}x the work per second "
          f"(1.0x if the GIL were held)", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--data-dir", default=str(Path(__file__).resolve().parents[2] / "data" / "eval"),
                        help="folder holding frank_valid.csv (default: the bundled data/eval)")
    parser.add_argument("--workers", default="1,2,4")
    parser.add_argument("--partitions", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=3)
    args, _ = parser.parse_known_args()  # run.sh passes Google Benchmark flags: ignored

    build = Path(args.build_dir).resolve()
    sys.path.insert(0, str(build / "python"))
    os.environ["PYTHONPATH"] = os.pathsep.join(
        [str(build / "python"), os.environ.get("PYTHONPATH", "")])
    import pandas as pd

    import llm_metrics
    import llm_metrics.dask

    path = Path(args.data_dir) / "frank_valid.csv"
    table = pd.read_csv(path, dtype=str, keep_default_na=False, na_values=[""])
    n = len(table)
    print(f"{path.name}: {n} records, builtin scorer, {os.cpu_count()} CPUs", flush=True)

    threads_bench(llm_metrics, table, MODES["row scoring"], args.repeat)

    cli = build / "bin" / "llm-metrics"
    with tempfile.TemporaryDirectory() as scratch:
        for mode, config in MODES.items():
            config_file = Path(scratch) / "config.json"
            config_file.write_text(json.dumps(config))
            argv = [str(cli), "faithfulness", "--input", str(path), "--config",
                    str(config_file), "--progress", "never", "--output", os.devnull]
            report(f"{mode}: command line", n,
                   best(args.repeat, lambda: subprocess.run(argv, check=True)))
            report(f"{mode}: llm_metrics.faithfulness", n,
                   best(args.repeat, lambda: llm_metrics.faithfulness(table, config=config)))

            def python_scorer(pair_text, score=llm_metrics.score_pair):
                return score(pair_text)

            with_python = {**config, "rag": {"faithfulness": {
                **config.get("rag", {}).get("faithfulness", {}), "scoring_fn": python_scorer}}}
            report(f"{mode}: llm_metrics.faithfulness, Python scorer", n,
                   best(args.repeat, lambda: llm_metrics.faithfulness(table, config=with_python)))

    import dask.dataframe as dd
    from dask.distributed import Client, LocalCluster

    ddf = dd.from_pandas(table, npartitions=args.partitions)
    for workers in [int(w) for w in args.workers.split(",")]:
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                          dashboard_address=None) as cluster, Client(cluster):
            for mode, config in MODES.items():
                llm_metrics.dask.faithfulness(ddf, config=config)  # workers warm
                report(f"{mode}: dask, {workers} worker(s), {args.partitions} partitions", n,
                       best(args.repeat, lambda: llm_metrics.dask.faithfulness(ddf, config=config)))


if __name__ == "__main__":
    main()
