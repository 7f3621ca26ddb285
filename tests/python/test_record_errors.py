"""A record the scorer fails on while scoring (a scoring function of the caller's that raises on
one record, a sentence too long for a model): on_record_error="fail", the default, raises the
function's own exception with a note naming the record (the model's error names it in its
message); "skip" scores the others and lists it under "skipped_rows"."""

from pathlib import Path

import pytest

import llm_metrics

ROWS = [{"id": f"r{i}", "context": f"The council met on day {i}. It approved the park.",
         "response": f"The council approved the park on day {i}."} for i in range(1, 21)]
# Row 7 (record "r7") is the one the functions fail on, in a chunk with others.
ROWS[6]["response"] = "The council cancelled everything."
CONFIG = {"context_columns": ["context"], "rag": {"faithfulness": {"use_nlp_model": True}}}


class JudgeDown(Exception):
    pass


def pair_fn(premise, hypothesis):
    if "cancelled" in hypothesis:
        raise JudgeDown("the judge is down")
    return 0.75


def text_fn(pair_text):
    if "cancelled" in pair_text:
        raise ZeroDivisionError("division by zero")
    return 0.75


def batch_fn(pairs):
    if any("cancelled" in h for _, h in pairs):
        raise KeyError("no such pair")
    return [0.75] * len(pairs)


CASES = [
    ("scoring_fn", pair_fn, JudgeDown, "scoring_fn raised JudgeDown: the judge is down"),
    ("scoring_fn", text_fn, ZeroDivisionError,
     "scoring_fn raised ZeroDivisionError: division by zero"),
    ("batch_scoring_fn", batch_fn, KeyError, "batch_scoring_fn raised KeyError: 'no such pair'"),
]
IDS = ["pair", "pair-text", "batch"]


@pytest.mark.parametrize("jobs", [1, 3])
@pytest.mark.parametrize("keyword,fn,raised,reason", CASES, ids=IDS)
def test_fail_raises_the_functions_own_error_naming_the_record(keyword, fn, raised, reason, jobs):
    with pytest.raises(raised) as info:
        llm_metrics.faithfulness(ROWS, config=CONFIG, jobs=jobs, **{keyword: fn})
    assert info.value.__notes__ == [
        f'record "r7" (row 7 of the table) cannot be scored: {reason}; the run stopped there '
        "(on_record_error='skip' scores the others)"]


@pytest.mark.parametrize("keyword,fn,raised,reason", CASES, ids=IDS)
def test_skip_leaves_the_record_out_and_lists_it(keyword, fn, raised, reason):
    result = llm_metrics.faithfulness(ROWS, config=CONFIG, record_level=True,
                                      on_record_error="skip", **{keyword: fn})
    assert result["total_records"] == 19
    assert (result["min"], result["max"]) == (0.75, 0.75)
    assert "r7" not in [r["record_id"] for r in result["record_level_metrics"]]
    assert result["skipped_rows"] == {
        "count": 1, "rows": [{"row": 7, "record_id": "r7", "reason": reason}]}
    # The frame of the same call: the record's row is not there, its other columns line up.
    frame = llm_metrics.faithfulness_frame(
        [dict(r, label=i) for i, r in enumerate(ROWS)], config=CONFIG, on_record_error="skip",
        **{keyword: fn})
    assert list(frame["record_id"]) == [r["id"] for r in ROWS if r["id"] != "r7"]
    assert list(frame["label"]) == [i for i in range(20) if i != 6]
    assert frame.attrs["skipped_rows"] == result["skipped_rows"]["rows"]


def test_skip_gives_the_scores_of_a_table_without_the_record():
    skipped = llm_metrics.faithfulness(ROWS, config=CONFIG, record_level=True,
                                       on_record_error="skip", scoring_fn=pair_fn)
    without = llm_metrics.faithfulness([r for r in ROWS if r["id"] != "r7"], config=CONFIG,
                                       record_level=True, scoring_fn=pair_fn)
    assert skipped.pop("skipped_rows")["count"] == 1
    assert skipped == without


@pytest.mark.parametrize("value", ["error", "ignore", True])
def test_other_values_are_refused(value):
    with pytest.raises(ValueError, match="on_record_error must be 'fail' or 'skip', got "):
        llm_metrics.faithfulness(ROWS, config=CONFIG, on_record_error=value)


# A response sentence too long for a (tiny, random-weight) transformer model's input: the
# model's own error, a ValueError, names the record; skipped, the record is listed with it.
TINY_NLI = str(Path(__file__).resolve().parents[1] / "data" / "transformer" / "electra-nli")
LONG = "The council" + " approved the new park near the river" * 12 + "."


def test_a_sentence_too_long_for_the_model_names_its_record():
    rows = [dict(r) for r in ROWS[:4]]
    rows[1]["response"] = LONG
    with pytest.raises(ValueError, match=r'^record "r2" \(row 2 of the table\) cannot be scored: '
                                         r"hypothesis of \d+ tokens is too long to score"):
        llm_metrics.faithfulness(rows, context_columns=["context"], nli_model=TINY_NLI)
    result = llm_metrics.faithfulness(rows, context_columns=["context"], nli_model=TINY_NLI,
                                      on_record_error="skip")
    assert result["total_records"] == 3
    [skipped] = result["skipped_rows"]["rows"]
    assert (skipped["row"], skipped["record_id"]) == (2, "r2")
    assert skipped["reason"].startswith("hypothesis of ")
