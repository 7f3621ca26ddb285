"""Ctrl-C stops a run within a chunk, whatever jobs and scorer: the run is asked to stop and
KeyboardInterrupt is raised, instead of the whole run finishing first."""

import _thread
import threading
import time

import pytest

import llm_metrics

ROWS = 2000
TABLE = [{"id": f"r{i}", "context": f"The council met on day {i}. It approved the park.",
          "response": f"The council approved the park on day {i}."} for i in range(ROWS)]
CONFIG = {"context_columns": ["context"], "rag": {"faithfulness": {"use_nlp_model": True}}}


@pytest.mark.parametrize("jobs", [1, 4])
@pytest.mark.parametrize("kind", ["scoring_fn", "batch_scoring_fn"])
def test_ctrl_c_stops_the_run(jobs, kind):
    calls = []

    def one(premise, hypothesis):
        calls.append(1)
        time.sleep(0.002)
        return 0.5

    def batch(pairs):
        calls.extend(1 for _ in pairs)
        time.sleep(0.002 * len(pairs))
        return [0.5] * len(pairs)

    scorer = {"scoring_fn": one} if kind == "scoring_fn" else {"batch_scoring_fn": batch}
    # Every record has 2 context pieces: at 2 ms a pair the whole run takes about 8 s of
    # scoring over 4 jobs; Ctrl-C comes after 0.2 s.
    timer = threading.Timer(0.2, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            llm_metrics.faithfulness(TABLE, config=CONFIG, jobs=jobs, **scorer)
    finally:
        timer.cancel()
    assert len(calls) < ROWS  # of 2 * ROWS pairs: stopped long before the last record
    # The next run is not stopped by the last one's signal.
    assert llm_metrics.faithfulness(TABLE[:3], config=CONFIG, **scorer)["total_records"] == 3
