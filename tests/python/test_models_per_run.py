"""Each run scores with the model it names: two BLANC runs with different masked LMs, at the
same time in one process, each give what they give alone."""

import threading
from pathlib import Path

import llm_metrics

BERT_MLM = str(Path(__file__).resolve().parents[1] / "data" / "transformer" / "bert-mlm")


# Short texts: the test masked LM reads 64 positions.
TABLE = [{"id": f"d{i}", "document": f"The cat sat on mat {i}. It was warm and the dog slept.",
          "summary": f"A cat sat on mat {i}."} for i in range(8)]


def test_two_masked_lms_at_once_each_give_their_own_result():
    table = TABLE
    kwargs = dict(document_column="document", summary_column="summary", record_level=True)
    alone = {mlm: llm_metrics.blanc(table, mlm=mlm, **kwargs) for mlm in ("builtin", BERT_MLM)}
    assert alone["builtin"]["masked_lm"] != alone[BERT_MLM]["masked_lm"]

    together = {}

    def run(mlm):
        together[mlm] = llm_metrics.blanc(table, mlm=mlm, **kwargs)

    threads = [threading.Thread(target=run, args=(mlm,)) for mlm in ("builtin", BERT_MLM)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert together == alone
    # And one after the other, back to the first: nothing of the second stays behind.
    assert llm_metrics.blanc(table, mlm="builtin", **kwargs) == alone["builtin"]
