"""Scoring a dask DataFrame partition by partition on a Dask cluster.

    from dask.distributed import Client, LocalCluster
    import dask.dataframe as dd
    import llm_metrics.dask

    with LocalCluster(n_workers=4, threads_per_worker=1) as cluster, Client(cluster):
        ddf = dd.read_csv("records.csv", dtype=str, keep_default_na=False, na_values=[""],
                          blocksize="16MB")
        result = llm_metrics.dask.faithfulness(ddf, config={"context_columns": ["context"]})
        records = llm_metrics.dask.faithfulness_records(ddf, config={...})  # lazy
        records.to_parquet("records/")

`faithfulness` and `blanc` return exactly the dict that llm_metrics.faithfulness /
llm_metrics.blanc return for the same records in the same order: each partition is scored
into a part of the run (shard k+1 of npartitions, as `llm-metrics faithfulness --shard`
writes it) and the parts are merged by the same code as `llm-metrics merge`, which also
refuses a shard given twice or missing, so a partition rerun after a worker was lost is
counted once.

How a table is read across partitions, so that the result does not depend on the split:

- Record identifiers. With an id column (id_column, or a column named "id") its values are
  the identifiers. Without one the single-process functions take a DataFrame's index, and
  so does a dask DataFrame whose divisions are known (dd.from_pandas, set_index): its index
  is the pandas one. Where they are not (dd.read_csv restarts the index in every partition)
  the rows are numbered "1", "2", ... over the whole table, as the command line numbers a
  file's: each partition's row count is computed first (one cheap pass, in the same graph
  as the scoring, so a partition is loaded once) and partition k numbers its rows from the
  count of the rows before it.
- Whole-table checks. One call of the faithfulness metric checks its whole table before
  scoring (the output and input tables are not empty once blank rows are dropped, the
  context columns exist). The checks that depend only on the columns are made on the
  driver, on a one-row table of the dask DataFrame's columns; the emptiness checks hold for
  the whole table when they hold for one partition, so every partition is checked on its
  worker and the outcomes are combined: the table fails exactly when, and with the error
  with which, the single-process function fails. Partitions are then scored without the
  checks, as parts of one checked table.
- Workers. The scoring model (nli_model, the BLANC masked LM) stays loaded in the C++
  library while the same one is asked for: each worker process loads it once and reuses it
  for every partition it scores. Metric objects are light; the pipeline makes one per partition, so
  every partition is scored exactly as a part of a single run.
"""

import uuid

import dask
import pandas as pd

from . import _core

__all__ = ["blanc", "blanc_records", "faithfulness", "faithfulness_records"]

def _row_id_column(columns):
    """A column name not in the table, for the row numbers of a table without ids."""
    name = "_llm_metrics_row"
    while name in columns:
        name += "_"
    return name


def _with_row_ids(pdf, column, first):
    pdf = pdf.copy()
    pdf[column] = [str(first + i + 1) for i in range(len(pdf))]
    return pdf


def _outcome(check, *args, **kwargs):
    """None when `check` passes, else the exception it raised (kept to raise on the driver)."""
    try:
        check(*args, **kwargs)
    except Exception as e:  # noqa: BLE001 - every failure is the table's outcome
        return e
    return None


def _same(a, b):
    return type(a) is type(b) and (a is None or a.args == b.args)


class _Run:
    """What every task of one run needs, built on the driver and shipped to the workers."""

    def __init__(self, metric, ddf, id_column, kwargs):
        self.metric = metric
        self.kwargs = kwargs
        columns = list(ddf.columns)
        self.id_column = id_column
        # Rows are numbered only when the table has no id column the pipeline would use.
        self.row_ids = None
        if id_column is None and "id" not in columns:
            self.row_ids = _row_id_column(columns)
        self.index_ids = self.row_ids is not None and ddf.known_divisions
        # The column checks, made once here on a one-row table of the columns.
        witness = pd.DataFrame({c: ["x"] for c in columns})
        self.witness = _outcome(_core.check, metric, witness, id_column=id_column,
                                **self._settings())
        if self.witness is not None and not isinstance(self.witness, AttributeError):
            raise self.witness  # a configuration or column error: nothing to score

    def _settings(self):
        return {k: v for k, v in self.kwargs.items() if k != "jobs"}

    def check(self, pdf):
        """(rows, outcome of the whole-table checks on this partition alone)."""
        return len(pdf), _outcome(_core.check, self.metric, pdf, id_column=self.id_column,
                                  load_models=True, **self._settings())

    def plan(self, checks):
        """The first row number of every partition, then the row count; raises what the whole
        table would."""
        rows = [r for r, _ in checks]
        if sum(rows) == 0:
            outcome = checks[0][1]
        else:
            filled = [o for r, o in checks if r > 0]
            # A partition that passes the emptiness checks meets only the column checks,
            # whose outcome the witness has; when none does, the table is empty.
            outcome = self.witness if any(_same(o, self.witness) for o in filled) else filled[0]
        if outcome is not None:
            raise outcome
        firsts, total = [], 0
        for r in rows:
            firsts.append(total)
            total += r
        return firsts + [total]  # and where the last partition ends

    def score(self, pdf, index, count, firsts):
        id_column = self.id_column
        if self.index_ids:
            pdf = pdf.copy()
            pdf[self.row_ids] = pdf.index.tolist()
            id_column = self.row_ids
        elif self.row_ids is not None:
            pdf = _with_row_ids(pdf, self.row_ids, firsts[index])
            id_column = self.row_ids
        part = _core.part(self.metric, pdf, id_column=id_column, validate=False, **self.kwargs)
        part["shard"] = [index + 1, count]
        # The partition's place in the whole table, and the whole table as the input of the
        # run's fingerprint (each partition's own cells differ), so that merge checks the parts
        # cover the table once and come from this run.
        part["first_row"] = firsts[index]
        part["table_records"] = firsts[-1]
        part["fingerprint"]["input"] = "dask:" + self.token
        return part


def _parts(run, ddf):
    partitions = ddf.to_delayed()
    checks = [dask.delayed(run.check)(p, dask_key_name=f"llm-metrics-check-{i}-{run.token}")
              for i, p in enumerate(partitions)]
    firsts = dask.delayed(run.plan)(checks, dask_key_name=f"llm-metrics-plan-{run.token}")
    return [dask.delayed(run.score)(p, i, len(partitions), firsts,
                                    dask_key_name=f"llm-metrics-score-{i}-{run.token}")
            for i, p in enumerate(partitions)]


def _prepare(metric, ddf, id_column, kwargs):
    run = _Run(metric, ddf, id_column, kwargs)
    # Keys of their own for every call: a configuration may hold a Python function, which
    # has no stable token, and a rerun must score again rather than find an old result.
    run.token = uuid.uuid4().hex
    return run


def _merge(parts):
    # A function of this module, so that tasks refer to it by name (an extension function
    # cannot be pickled).
    return _core.merge(parts)


def _result(run, ddf, compute):
    parts = _parts(run, ddf)
    merged = dask.delayed(_merge)(parts, dask_key_name=f"llm-metrics-merge-{run.token}")
    return merged.compute() if compute else merged


def _records_frame(metric, part):
    columns = _core.record_columns(metric)
    if part.get("error") is not None:
        raise RuntimeError(part["error"]["error"])
    records = part["records"]
    return pd.DataFrame({c: pd.Series([r.get(c) for r in records], dtype=_dtype(metric, c))
                         for c in columns})


def _dtype(metric, column):
    # A metric's score is its name; its other entries are objects.
    return "float64" if column == metric else "object"


def _records(run, ddf):
    import dask.dataframe as dd

    metric = run.metric
    meta = pd.DataFrame({c: pd.Series([], dtype=_dtype(metric, c))
                         for c in _core.record_columns(metric)})
    frames = [dask.delayed(_records_frame)(metric, p) for p in _parts(run, ddf)]
    return dd.from_delayed(frames, meta=meta, verify_meta=False)


def _faithfulness_kwargs(config, context_columns, question_column, record_level, mode,
                         response_column, metric_group, nli_model, scoring_fn, batch_scoring_fn,
                         jobs, language=None, nli_precision="fp32"):
    from . import _faithfulness_settings

    kwargs = _faithfulness_settings(config, context_columns, question_column, record_level, mode,
                                    response_column, None, metric_group, nli_model, scoring_fn,
                                    batch_scoring_fn, language=language,
                                    nli_precision=nli_precision)
    del kwargs["id_column"]  # the run's own (see _Run)
    kwargs["jobs"] = jobs
    return kwargs


def faithfulness(ddf, *, config=None, context_columns=None, question_column=None,
                 record_level=False, mode=None, response_column="response", id_column=None,
                 metric_group="rag", nli_model="builtin", scoring_fn=None, batch_scoring_fn=None,
                 language=None, jobs=1, compute=True, nli_precision="fp32"):
    """llm_metrics.faithfulness over a dask DataFrame, one partition per task.

    The same arguments and the same result as the single-process function over the same
    records in partition order; `jobs` threads score within each task. With compute=False,
    a dask Delayed of the result dict.
    """
    kwargs = _faithfulness_kwargs(config, context_columns, question_column, record_level, mode,
                                  response_column, metric_group, nli_model, scoring_fn,
                                  batch_scoring_fn, jobs, language, nli_precision)
    return _result(_prepare("faithfulness", ddf, id_column, kwargs), ddf, compute)


def blanc(ddf, *, document_column, summary_column, id_column=None, config=None, mlm="builtin",
          record_level=False, language=None, jobs=1, compute=True):
    """llm_metrics.blanc over a dask DataFrame, one partition per task (see faithfulness)."""
    kwargs = dict(document_column=document_column, summary_column=summary_column, config=config,
                  mlm=mlm, record_level=record_level, language=language, jobs=jobs)
    return _result(_prepare("blanc", ddf, id_column, kwargs), ddf, compute)


def faithfulness_records(ddf, *, config=None, context_columns=None, question_column=None,
                         record_level=False, mode=None, response_column="response",
                         id_column=None, metric_group="rag", nli_model="builtin",
                         scoring_fn=None, batch_scoring_fn=None, language=None, jobs=1,
                         nli_precision="fp32"):
    """The per-record faithfulness results as a lazy dask DataFrame, one partition per
    input partition: record_id, faithfulness, faithfulness_attributions (a list of dicts).
    Whatever the configuration's record_level, every record is there. Nothing is computed
    until the frame is (the whole-table checks then run first, in the same graph)."""
    kwargs = _faithfulness_kwargs(config, context_columns, question_column, record_level, mode,
                                  response_column, metric_group, nli_model, scoring_fn,
                                  batch_scoring_fn, jobs, language, nli_precision)
    return _records(_prepare("faithfulness", ddf, id_column, kwargs), ddf)


def blanc_records(ddf, *, document_column, summary_column, id_column=None, config=None,
                  mlm="builtin", language=None, jobs=1):
    """The per-record BLANC scores (record_id, blanc) as a lazy dask DataFrame. A partition
    whose scoring failed raises the metric's error text as a RuntimeError."""
    kwargs = dict(document_column=document_column, summary_column=summary_column, config=config,
                  mlm=mlm, record_level=False, language=language, jobs=jobs)
    return _records(_prepare("blanc", ddf, id_column, kwargs), ddf)
