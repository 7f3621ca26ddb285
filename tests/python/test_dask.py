"""llm_metrics.dask on a local cluster of two worker processes: partitions give the
single-process result, whatever the split, also when a worker dies while it scores."""

import os
import time

import pytest

import llm_metrics
from conftest import RECORD_SCORING, ROW_SCORING, as_printed

pd = pytest.importorskip("pandas")
dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("dask.distributed")
lmd = pytest.importorskip("llm_metrics.dask")


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster:
        with distributed.Client(cluster) as c:
            yield c


@pytest.mark.parametrize("config,drop_ids", [(RECORD_SCORING, False), (ROW_SCORING, True)],
                         ids=["record-scoring-with-ids", "row-scoring-numbered-rows"])
def test_seven_partitions_give_the_single_process_result(client, frank, config, drop_ids):
    table = frank.drop(columns=["id"]) if drop_ids else frank
    ddf = dd.from_pandas(table, npartitions=7)
    assert ddf.npartitions == 7
    single = llm_metrics.faithfulness(table, config=config)
    # NaN (a sentence that makes no claim) equals itself as the command line prints it.
    assert as_printed(lmd.faithfulness(ddf, config=config)) == as_printed(single)
    if drop_ids:  # numbered over the whole table, not per partition
        ids = [r["record_id"] for r in single["record_level_metrics"]]
        assert ids == [str(i) for i in range(1, len(table) + 1)]


def test_records_stay_lazy_and_match_the_per_record_results(client, frank):
    config = {"context_columns": ["context"]}  # no per-record list in the merged result
    ddf = dd.from_pandas(frank.head(90), npartitions=4)
    records = lmd.faithfulness_records(ddf, config=config)
    assert isinstance(records, dd.DataFrame) and records.npartitions == 4
    full = llm_metrics.faithfulness(frank.head(90), config={**config, "record_level": True})
    assert records.compute().to_dict("records") == full["record_level_metrics"]


def test_blanc_partitions_give_the_single_process_result(client, dailynews):
    ddf = dd.from_pandas(dailynews, npartitions=5)
    kwargs = dict(document_column="document", summary_column="summary")
    single = llm_metrics.blanc(dailynews, record_level=True, **kwargs)
    assert lmd.blanc(ddf, record_level=True, **kwargs) == single
    scores = lmd.blanc_records(ddf.head(40, npartitions=5, compute=False), **kwargs).compute()
    assert list(scores["blanc"]) == single["scores"][:40]


BLANK = {"context": "", "response": "A cat sat."}
FULL = {"context": "The cat sat on the mat.", "response": "A cat sat."}


@pytest.mark.parametrize("rows,config", [
    ([BLANK] * 4 + [FULL] * 2, RECORD_SCORING),       # the first partitions hold only blanks
    ([BLANK] * 6, RECORD_SCORING),                    # the whole input table is blank
    ([BLANK] * 4 + [FULL] * 2, {"record_level": True}),  # no context columns for RAG
    ([BLANK] * 4 + [FULL] * 2, {"context_columns": ["ctx"]}),
], ids=["blank-partitions", "all-blank", "no-context-columns", "unknown-context-column"])
def test_whole_table_checks_fail_exactly_when_one_call_fails(client, rows, config):
    table = pd.DataFrame(rows)
    ddf = dd.from_pandas(table, npartitions=3)
    try:
        expected = llm_metrics.faithfulness(table, config=config)
    except AttributeError as e:
        with pytest.raises(AttributeError) as caught:
            lmd.faithfulness(ddf, config=config)
        assert caught.value.args == e.args
    else:
        assert lmd.faithfulness(ddf, config=config) == expected


def test_a_worker_killed_while_scoring_loses_and_doubles_no_record(client, frank):
    def slow_builtin(pair_text):
        time.sleep(0.0002)  # long enough partitions to kill a worker in the middle of one
        return llm_metrics.score_pair(pair_text)

    config = {**RECORD_SCORING, "rag": {"faithfulness": {"scoring_fn": slow_builtin}}}
    ddf = dd.from_pandas(frank, npartitions=7)
    future = client.compute(lmd.faithfulness(ddf, config=config, compute=False))

    victim, deadline = None, time.monotonic() + 60
    while victim is None and time.monotonic() < deadline:
        for worker, keys in client.processing().items():
            if any("llm-metrics-score" in str(k) for k in keys):
                victim = worker
        time.sleep(0.01)
    assert victim is not None
    time.sleep(0.2)
    async def die():
        os._exit(1)

    client.run(die, workers=[victim], wait=False)

    result = future.result(timeout=120)
    expected = llm_metrics.faithfulness(frank, config=RECORD_SCORING)
    assert result.pop("scorer") == {"name": "scoring_fn"}
    expected.pop("scorer")
    assert as_printed(result) == as_printed(expected)

    def score_runs(dask_scheduler):
        return sum(1 for entry in dask_scheduler.transition_log
                   if "llm-metrics-score" in str(entry[0]) and entry[2] == "processing")

    assert client.run_on_scheduler(score_runs) > ddf.npartitions  # a partition ran again


def test_keywords_and_a_batch_scorer_on_workers(client, frank):
    rows = frank.head(60)
    ddf = dd.from_pandas(rows, npartitions=3)

    def batch(pairs):  # shipped to the worker processes
        import llm_metrics as lm
        return [lm.score_pair(lm.make_pair_text(p, h)) for p, h in pairs]

    single = llm_metrics.faithfulness(rows, context_columns=["context"], mode="row")
    assert lmd.faithfulness(ddf, context_columns=["context"], mode="row") == single
    batched = lmd.faithfulness(ddf, context_columns=["context"], mode="row", batch_scoring_fn=batch)
    assert batched.pop("scorer") == {"name": "batch_scoring_fn"}
    single.pop("scorer")
    assert batched == single
