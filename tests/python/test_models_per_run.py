"""Each run scores with the model it names: two BLANC runs with different masked LMs, at the
same time in one process, each give what they give alone."""

import threading
from pathlib import Path

import llm_metrics
import pytest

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


ELECTRA_NLI = str(Path(__file__).resolve().parents[1] / "data" / "transformer" / "electra-nli")
RAG = [{"id": "q1", "context": "Paris is the capital of France. It lies on the Seine.",
        "response": "Paris is the capital of France. It lies on the Loire."}]


def test_nli_precision_int8_is_named_in_the_scorer_and_refused_where_it_means_nothing():
    kwargs = dict(context_columns=["context"], nli_model=ELECTRA_NLI)
    fp32 = llm_metrics.faithfulness(RAG, **kwargs)
    int8 = llm_metrics.faithfulness(RAG, nli_precision="int8", **kwargs)
    assert fp32["scorer"]["name"] == "transformer electra"
    assert int8["scorer"]["name"] == "transformer electra int8"
    assert abs(int8["metric_value"] - fp32["metric_value"]) < 0.05
    frame = llm_metrics.faithfulness_frame(RAG, nli_precision="int8", **kwargs)
    assert frame.attrs["scorer"]["name"] == "transformer electra int8"
    with pytest.raises(ValueError, match="nli_precision must be fp32 or int8, got 'int4'"):
        llm_metrics.faithfulness(RAG, nli_precision="int4", **kwargs)  # type: ignore[arg-type]
    with pytest.raises(ValueError, match="'builtin' has no weights to quantize"):
        llm_metrics.faithfulness(RAG, context_columns=["context"], nli_precision="int8")
    with pytest.raises(ValueError, match="'builtin' has no weights to quantize"):
        llm_metrics.configure_models("builtin", nli_precision="int8")


def test_threads_of_the_masked_lm_change_no_score():
    kwargs = dict(document_column="document", summary_column="summary", record_level=True,
                  mlm=BERT_MLM)
    one = llm_metrics.blanc(TABLE, threads=1, **kwargs)
    assert one == llm_metrics.blanc(TABLE, threads=3, jobs=4, **kwargs)
    assert one == llm_metrics.blanc(TABLE, **kwargs)
    frame = llm_metrics.blanc_frame(TABLE, document_column="document", summary_column="summary",
                                    mlm=BERT_MLM, threads=2)
    assert list(frame["blanc"]) == [r["blanc"] for r in one["record_level_metrics"]]
    for bad in (-1, "4", True):
        try:
            llm_metrics.blanc(TABLE, threads=bad, **kwargs)
        except ValueError as e:
            assert "threads must be a count" in str(e)
        else:
            raise AssertionError(f"threads={bad!r} was accepted")


def test_entailment_label_names_the_class_of_a_model_whose_labels_say_nothing(tmp_path):
    import json
    import shutil
    source = Path(__file__).resolve().parents[1] / "data" / "transformer" / "bert-nli"
    generic = tmp_path / "generic"
    shutil.copytree(source, generic)
    config = json.loads((generic / "config.json").read_text())
    config["id2label"] = {"0": "LABEL_0", "1": "LABEL_1", "2": "LABEL_2"}
    (generic / "config.json").write_text(json.dumps(config))
    table = [{"context": "The cat sat on the mat.", "response": "A cat sat on a mat."}]
    with pytest.raises(ValueError, match="no entailment label in id2label"):
        llm_metrics.faithfulness(table, context_columns=["context"], nli_model=str(generic))
    named = llm_metrics.faithfulness(table, context_columns=["context"], nli_model=str(generic),
                                     entailment_label="LABEL_2")
    original = llm_metrics.faithfulness(table, context_columns=["context"], nli_model=str(source))
    assert named["metric_value"] == original["metric_value"]
    with pytest.raises(ValueError, match="entailment_label applies to transformer NLI models"):
        llm_metrics.faithfulness(table, context_columns=["context"], entailment_label="0")
