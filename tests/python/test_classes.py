"""The metric classes from Python: the same results as the table-level functions, Python
lists and DataFrames in, and no argument changed by an operation."""

import pytest

import llm_metrics
from conftest import RECORD_SCORING, ROW_SCORING

pd = pytest.importorskip("pandas")


@pytest.mark.parametrize("config", [RECORD_SCORING, ROW_SCORING], ids=["record", "row"])
def test_veltrane_compute_is_the_table_functions_result(frank, config):
    rows = frank.head(15)
    metric = llm_metrics.Veltrane(config, "rag", list(rows["id"]))
    result = metric.compute(rows[["context", "label"]], rows[["response"]].to_dict("records"))
    expected = llm_metrics.faithfulness(rows, config=config)
    # The table function names its scorer (the default, builtin-v1); the class returns the
    # metric's own map.
    assert expected.pop("scorer") == {"name": "builtin lexical alignment"}
    assert result == expected
    detector = metric.detector
    if config is ROW_SCORING:
        assert isinstance(detector, llm_metrics.Corvisk)
    else:
        assert detector == "FaithfulnessHFDetector"


def test_veltrane_attributes_and_per_record_operations():
    metric = llm_metrics.Veltrane({"context_columns": ["c"], "rag": {"faithfulness": {"ngrams": 3}}},
                                  "rag", ["r1"])
    assert (metric.context_columns, metric.n_grams, metric.attributions_count) == (["c"], 3, 3)
    metric.attributions_count = 1
    assert metric.attributions_count == 1
    assert metric.scoring_fn("('A cat sat.', 'A cat sat.')") == llm_metrics.score_pair(
        "('A cat sat.', 'A cat sat.')")
    metric.scoring_fn = lambda pair_text: 0.25
    metric.use_nlp_model = True
    with pytest.raises(TypeError):  # no Corvisk before a row-scoring compute
        metric.compute_faithfulness_row(["The cat sat."], ["A cat sat."], None)
    metric.compute([{"c": "The cat sat."}], [{"r": "A cat sat."}])
    score, attributions = metric.compute_faithfulness_row(["The cat sat. It purred."],
                                                          ["A cat sat."], float("nan"))
    assert score == 0.25
    assert attributions[0]["output_text"] == "A cat sat."
    assert len(attributions[0]["attributions"]) == 1
    assert llm_metrics.Veltrane.compute_faithfulness_array(
        [{"faithfulness": 0.5}, {"faithfulness": [0.25, 1.0]}]) == [0.5, 0.25, 1.0]
    assert metric.compare("a cat!", "Here: a cat, sat")
    cleaned = metric.validate(pd.DataFrame({"c": ["x", " "]}), [{"r": "y"}, {"r": "z"}])
    assert cleaned[0]["c"] == "x" and cleaned[1]["c"] != cleaned[1]["c"]  # NaN


def test_corvisk_operations_take_python_lists():
    pairs = []

    def scorer(pair_text):
        pairs.append(pair_text)
        return 1.0 if "Paris" in pair_text.split("', '")[1] else 0.0

    detector = llm_metrics.Corvisk(scorer)
    assert detector.break_context("One. Two. Three.", n_gram=2) == ["One. Two.", "Two. Three.",
                                                                    "Three."]
    assert detector.score_pieces(["a", "b"], ["Paris.", "x", "y"]) == [[1, 0, 0], [1, 0, 0]]
    responses = ["Paris", "It rains."]
    scores = detector.generate_score(["The capital is Paris.", "Rain."], responses,
                                     add_question_if_not_sentence=True,
                                     questions=["Where?", "Weather?"])
    # The single fact was scored with its question in front; the caller's list is unchanged.
    assert responses == ["Paris", "It rains."]
    assert any("'Where? Paris'" in p for p in pairs)
    assert scores == [1.0, 0.0]
    matrices, splits, score = detector.generate_score(
        ["The capital is Paris. It is big."], ["It is Paris."], summac_style=True, n_gram=1,
        n_skip=1)
    assert splits == [(["The capital is Paris.", "It is big."], ["It is Paris."])]
    assert matrices == [[[1.0], [1.0]]] and score == 1.0
    summac = detector.compute_summac_score([("A. B.", "Paris. C.")], return_matrix=True,
                                           n_gram=1, n_skip=1, pool_mode="min")
    assert summac["scores"] == [0.0] and summac["value_matrices"] == [[[1, 0], [1, 0]]]
    assert detector.is_single_fact_repsonse("New York")
    assert not detector.is_single_fact_repsonse("It rains in New York.")


def test_blanc_score_driven_as_the_host_drives_it(dailynews):
    rows = dailynews.head(6)
    metric = llm_metrics.BlancScore()
    assert metric.get_metric_type() == "blanc"
    metric.initialize({"configuration": {"record_level": True}})
    result = metric.compute(predictions=rows[["summary"]], references=rows[["document"]],
                            options={"record_ids": list(rows["id"])})
    expected = llm_metrics.blanc(rows, document_column="document", summary_column="summary",
                                 record_level=True)
    assert expected.pop("scorer") == {"name": result["masked_lm"]}
    assert result == expected
    accumulating = llm_metrics.BlancScore()
    accumulating.initialize({"configuration": {}})
    accumulating.add_batch(predictions=rows[["summary"]].head(3),
                           references=rows[["document"]].head(3))
    accumulating.add(predictions=rows[["summary"]].tail(3), references=rows[["document"]].tail(3))
    scores = accumulating.compute()["scores"]
    assert scores == result["scores"]


def _signatures(cls):
    for name, member in vars(cls).items():
        if name.startswith("_") and name != "__init__":
            continue
        functions = [member.fget, member.fset] if isinstance(member, property) else [member]
        for f in functions:
            for line in (getattr(f, "__doc__", None) or "").splitlines():
                if line.startswith(f"{name}(") or line.startswith("(") or \
                        line.startswith(f"{name}(self"):
                    yield name, line


@pytest.mark.parametrize("cls", [llm_metrics.Veltrane, llm_metrics.Corvisk,
                                 llm_metrics.BlancScore])
def test_signatures_name_python_types(cls):
    lines = list(_signatures(cls))
    assert lines
    for name, line in lines:
        assert "handle" not in line and ": object" not in line and "-> object" not in line \
            and "::" not in line, (name, line)


def test_no_operation_changes_its_arguments(frank):
    rows = frank.head(4).copy()
    rows.loc[rows.index[0], "context"] = " "  # validation blanks it in the metric's copy
    sources, predictions = rows[["context"]].copy(), rows[["response"]].copy()
    before = (sources.copy(), predictions.copy())
    metric = llm_metrics.Veltrane(RECORD_SCORING, "rag", list(rows["id"]))
    metric.validate(sources, predictions)
    metric.compute(sources, predictions)
    pd.testing.assert_frame_equal(sources, before[0])
    pd.testing.assert_frame_equal(predictions, before[1])
    config = {"configuration": {"record_level": True}}
    blanc = llm_metrics.BlancScore()
    blanc.initialize(config)
    assert config == {"configuration": {"record_level": True}}
