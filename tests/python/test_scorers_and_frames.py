"""Python scorers (a callable of premise and hypothesis, a batch scorer called once per chunk),
the flat frames of the results, the keywords that stand for configuration keys, and the
errors a user meets first (a wrong score, a column twice)."""

import math

import pytest

import llm_metrics
from conftest import RECORD_SCORING, ROW_SCORING, as_printed

pd = pytest.importorskip("pandas")

MODES = [pytest.param(RECORD_SCORING, id="record"), pytest.param(ROW_SCORING, id="row")]


def builtin(premise, hypothesis):
    return llm_metrics.score_pair(llm_metrics.make_pair_text(premise, hypothesis))


def without_scorer(result):
    result = dict(result)
    result.pop("scorer")
    return result


@pytest.mark.parametrize("config", MODES)
def test_a_scorer_of_premise_and_hypothesis_gives_the_models_result(frank, config):
    rows = frank.head(10)
    expected = without_scorer(llm_metrics.faithfulness(rows, config=config))
    as_keyword = llm_metrics.faithfulness(rows, config=config, scoring_fn=builtin, jobs=2)
    assert as_keyword["scorer"] == {"name": "scoring_fn"}
    assert without_scorer(as_keyword) == expected
    # In the configuration too: the signature tells the two forms apart.
    in_config = {**config, "rag": {"faithfulness": {**config.get("rag", {}).get("faithfulness", {}),
                                                    "scoring_fn": builtin}}}
    assert without_scorer(llm_metrics.faithfulness(rows, config=in_config)) == expected


@pytest.mark.parametrize("jobs", [1, 3])
@pytest.mark.parametrize("config", MODES)
def test_a_batch_scorer_is_called_once_per_chunk_and_batch_with_distinct_pairs(frank, config, jobs):
    rows = frank.head(40)  # chunks of 16 records: 3 with one thread, 3 or more with three
    calls = []

    def batch(pairs):
        assert isinstance(pairs, list) and all(isinstance(p, tuple) and len(p) == 2 for p in pairs)
        assert len(set(pairs)) == len(pairs)
        calls.append(pairs)
        return [builtin(p, h) for p, h in pairs]

    asked = []

    def one(premise, hypothesis):
        asked.append((premise, hypothesis))
        return builtin(premise, hypothesis)

    batched = llm_metrics.faithfulness(rows, config=config, batch_scoring_fn=batch, jobs=jobs)
    single = llm_metrics.faithfulness(rows, config=config, scoring_fn=one, jobs=jobs)
    assert batched["scorer"] == {"name": "batch_scoring_fn"}
    assert without_scorer(batched) == without_scorer(single)
    # Row scoring's direct comparisons, due only for middling scores, are a second batch.
    batches = 2 if config is ROW_SCORING else 1
    chunks = -(-len(rows) // 16) if jobs == 1 else None
    if chunks is not None:
        assert chunks <= len(calls) <= batches * chunks
    assert len(calls) <= batches * 3 * jobs
    # Every pair the per-pair scorer was asked for was in the batches.
    assert set(asked) <= {p for c in calls for p in c}
    assert sum(len(c) for c in calls) < len(asked)  # repeated pairs are scored once



@pytest.mark.parametrize("keyword", ["batch_scoring_fn", "scoring_fn"])
def test_a_scorer_gets_each_pair_as_it_is(keyword):
    # The separator of the pair text and quotes inside both texts: the scorer gets the pair,
    # not its text split back at a separator.
    context, response = "It's here, 'she said', 'Yes.'", "'No', 'he said', it's gone."
    asked = []

    def batch(pairs):
        asked.extend(pairs)
        return [0.25] * len(pairs)

    def one(premise, hypothesis):
        asked.append((premise, hypothesis))
        return 0.25

    result = llm_metrics.faithfulness([{"context": context, "response": response}],
                                      config=RECORD_SCORING,
                                      **{keyword: batch if keyword == "batch_scoring_fn" else one})
    assert asked == [(context, response)]
    assert result["metric_value"] == 0.25

BAD_SCORES = [
    ("scoring_fn", lambda p, h: "0.9", TypeError, r"scoring_fn returned str '0\.9', not a number"),
    ("scoring_fn", lambda p, h: None, TypeError, r"scoring_fn returned NoneType None"),
    ("scoring_fn", lambda p, h: 1.5, ValueError, r"scoring_fn returned 1\.5 .*in \[0, 1\]"),
    ("scoring_fn", lambda p, h: math.nan, ValueError, r"scoring_fn returned nan"),
    ("batch_scoring_fn", lambda pairs: ["x"] * len(pairs), TypeError,
     r"batch_scoring_fn returned text 'x'"),
    ("batch_scoring_fn", lambda pairs: [-0.1] * len(pairs), ValueError,
     r"batch_scoring_fn returned -0\.1"),
]


@pytest.mark.parametrize("keyword,scorer,error,message", BAD_SCORES)
def test_a_wrong_score_names_the_record_of_its_pair(keyword, scorer, error, message):
    table = [{"id": "first", "context": "The sky is blue.", "response": "It is blue."}]
    with pytest.raises(error, match=message) as caught:
        llm_metrics.faithfulness(table, context_columns=["context"], mode="row",
                                 **{keyword: scorer})
    assert 'of record "first"' in str(caught.value)
    assert "premise 'The sky is blue.'" in str(caught.value)


@pytest.mark.parametrize("returned,message", [
    (lambda pairs: 0.5, r"must return a list of floats, one per pair, got float"),
    (lambda pairs: [0.5], r"returned 1 scores for \d+ pairs"),
])
def test_a_batch_scorer_that_does_not_return_one_score_per_pair_is_a_type_error(returned, message):
    table = [{"context": "A. B. C.", "response": "A. B."}]
    with pytest.raises(TypeError, match=message):
        llm_metrics.faithfulness(table, context_columns=["context"], mode="row",
                                 batch_scoring_fn=returned)


def test_scorers_are_for_faithfulness_and_one_at_a_time(dailynews):
    with pytest.raises(TypeError, match="metric 'blanc' does not score"):
        llm_metrics.score("blanc", dailynews.head(2), document_column="document",
                          summary_column="summary", scoring_fn=builtin)
    with pytest.raises(ValueError, match="not both"):
        llm_metrics.faithfulness([{"context": "a", "response": "a"}], context_columns=["context"],
                                 scoring_fn=builtin, batch_scoring_fn=lambda ps: [1.0] * len(ps))


def test_a_column_twice_is_a_clear_error(frank):
    table = frank.head(3).rename(columns={"label": "context"})
    with pytest.raises(ValueError, match="the table has the column 'context' 2 times"):
        llm_metrics.faithfulness(table, context_columns=["context"])


def test_keywords_give_the_result_of_the_configuration_they_stand_for(frank):
    rows = frank.head(12)
    by_keywords = llm_metrics.faithfulness(rows, context_columns=["context"], record_level=True,
                                           mode="row")
    assert by_keywords == llm_metrics.faithfulness(rows, config=ROW_SCORING)
    assert llm_metrics.faithfulness(rows, context_columns=["context"], record_level=True) == \
        llm_metrics.faithfulness(rows, config=RECORD_SCORING)
    with pytest.raises(ValueError, match="setting mode \"record\" disagrees with configuration key "
                                         "'rag.faithfulness.use_nlp_model' true"):
        llm_metrics.faithfulness(rows, config=ROW_SCORING, mode="record")
    with pytest.raises(TypeError, match=r"write \['context'\]"):
        llm_metrics.faithfulness(rows, context_columns="context")


@pytest.mark.parametrize("config", MODES)
def test_frames_hold_the_results_values(frank, config):
    rows = frank.head(30)
    result = llm_metrics.faithfulness(rows, config=config)
    records = result["record_level_metrics"]
    frame = llm_metrics.faithfulness_frame(rows, config=config)
    assert list(frame.columns) == ["record_id", "faithfulness", "most_supported_sentence",
                                   "most_supported_score", "least_supported_sentence",
                                   "least_supported_score", "label"]
    assert list(frame["label"]) == list(rows["label"])
    assert list(frame["record_id"]) == [r["record_id"] for r in records]
    assert list(frame["faithfulness"]) == [r["faithfulness"] for r in records]
    assert frame["faithfulness"].dtype == "float64"
    assert frame.attrs["scorer"] == result["scorer"]
    for r, row in zip(records, frame.itertuples()):
        sentences = r["faithfulness_attributions"]
        best = max(sentences, key=lambda s: s["veltrane"])
        worst = min(sentences, key=lambda s: s["veltrane"])
        assert (row.most_supported_sentence, row.most_supported_score) == \
            (best["output_text"], best["veltrane"])
        assert (row.least_supported_sentence, row.least_supported_score) == \
            (worst["output_text"], worst["veltrane"])

    sentences = llm_metrics.faithfulness_frame(rows, config=config, level="sentence")
    assert list(sentences.columns) == ["record_id", "sentence_index", "sentence",
                                       "sentence_score", "best_piece", "best_piece_column",
                                       "best_piece_score", "label"]
    expected = [(r["record_id"], i, s["output_text"], s["veltrane"])
                for r in records for i, s in enumerate(r["faithfulness_attributions"])]
    assert list(sentences[["record_id", "sentence_index", "sentence", "sentence_score"]]
                .itertuples(index=False, name=None)) == expected
    assert set(sentences["best_piece_column"]) == {"context"}
    assert (sentences["best_piece_score"] <= 1).all()


def test_the_blanc_frame_is_one_row_per_record(dailynews):
    rows = dailynews.head(5)
    result = llm_metrics.blanc(rows, document_column="document", summary_column="summary",
                               record_level=True)
    frame = llm_metrics.blanc_frame(rows, document_column="document", summary_column="summary")
    assert list(frame.columns) == ["record_id", "blanc", "human_score"]
    assert as_printed(frame[["record_id", "blanc"]].to_dict("records")) == \
        as_printed(result["record_level_metrics"])
    assert frame.attrs["scorer"] == result["scorer"]
    with pytest.raises(ValueError, match="metric 'blanc' has no sentences"):
        llm_metrics.blanc_frame(rows, document_column="document", summary_column="summary",
                                level="sentence")


def test_the_flags_are_settings_of_their_kind():
    kinds = {p["name"]: p["kind"] for p in llm_metrics._core.metric_parameters("faithfulness")}
    assert (kinds["context_columns"], kinds["question_column"], kinds["record_level"],
            kinds["mode"], kinds["config"]) == ("texts", "text", "flag", "text", "config")


def test_the_sentence_frame_reads_piece_and_grouped_attributions_alike(frank):
    # Row scoring without record_level keeps one piece per attribution; with it, the pieces
    # are grouped by column. The best piece of every sentence is the same.
    rows = frank.head(25)
    pieces = llm_metrics.faithfulness_frame(rows, context_columns=["context"], mode="row",
                                            level="sentence")
    grouped = llm_metrics.faithfulness_frame(rows, context_columns=["context"], mode="row",
                                             record_level=True, level="sentence")
    pd.testing.assert_frame_equal(pieces, grouped)
    assert (pieces["best_piece_score"] == pieces["sentence_score"]).all()
    assert pieces["best_piece"].map(lambda t: isinstance(t, str) and len(t) > 0).all()
