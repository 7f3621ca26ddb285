import math

import pytest

import llm_metrics
from llm_metrics import _core


def test_values_round_trip_in_order():
    value = {"z": [1, 2.5, "x", True, None], "a": {"k": -3}}
    back = _core._roundtrip(value)
    assert back == value
    assert list(back) == ["z", "a"]
    assert isinstance(back["z"][0], int) and isinstance(back["z"][3], bool)


def test_missing_cells_become_nan_and_none_stays_none_in_values():
    pd = pytest.importorskip("pandas")
    df = pd.DataFrame({"a": ["x", None, float("nan")], "b": [pd.NA, "y", "z"]})
    rows = _core._table_roundtrip(df)
    assert rows[0]["a"] == "x"
    assert math.isnan(rows[1]["a"]) and math.isnan(rows[2]["a"]) and math.isnan(rows[0]["b"])
    records = _core._table_roundtrip([{"a": "x"}, {"b": None, "a": "y"}])
    assert list(records[0]) == ["a", "b"]
    assert math.isnan(records[0]["b"]) and math.isnan(records[1]["b"])
    assert _core._roundtrip(None) is None


def test_errors_keep_their_kind_and_message():
    with pytest.raises(ValueError, match=r"^malformed pair text"):
        llm_metrics.score_pair("not a pair")
    with pytest.raises(TypeError, match="a table must be a pandas DataFrame or a list of dicts"):
        _core._table_roundtrip(42)
    with pytest.raises(TypeError, match="map keys must be str"):
        _core._roundtrip({1: 2})


def test_scoring_models_are_configurable(tmp_path):
    table = tmp_path / "scores.jsonl"
    table.write_text('{"text": "(\'a\', \'b\')", "score": 0.25}\n')
    llm_metrics.configure_models(f"table:{table}")
    try:
        assert llm_metrics.score_pair("('a', 'b')") == 0.25
        with pytest.raises(KeyError, match="pair text not in score table"):
            llm_metrics.score_pair("('c', 'd')")
    finally:
        llm_metrics.configure_models("builtin")
    assert 0.0 <= llm_metrics.score_pair("('The cat sat.', 'A cat sat.')") <= 1.0


def test_integers_of_any_size_keep_their_digits():
    values = [0, -1, 2**63 - 1, -2**63, 2**63, 2**64 - 1, 2**64, -2**64, 10**40, -(10**40) - 7]
    back = _core._roundtrip(values)
    assert back == values
    assert all(type(v) is int for v in back)
    records = _core._table_roundtrip([{"id": 18446744073709551615}, {"id": -(10**30)}])
    assert [r["id"] for r in records] == [18446744073709551615, -(10**30)]


def _self_referencing():
    d = {"context_columns": ["context"]}
    d["rag"] = d
    items = [1, 2]
    items.append(items)
    pair = ([],)
    pair[0].append(pair)
    return [d, items, pair]


@pytest.mark.parametrize("value", _self_referencing(), ids=["dict", "list", "tuple"])
def test_a_value_that_contains_itself_is_a_value_error(value):
    with pytest.raises(ValueError, match=r"^cannot convert a (dict|list|tuple) that contains itself$"):
        _core._roundtrip(value)


def test_deep_nesting_is_a_value_error_not_a_crash():
    ok = []
    for _ in range(255):
        ok = [ok]
    assert _core._roundtrip(ok) == ok
    deep = {}
    for _ in range(100_000):
        deep = {"a": deep}
    with pytest.raises(ValueError, match=r"^cannot convert a value nested deeper than 256 levels$"):
        _core._roundtrip(deep)
    # The same object shared twice, side by side, is not a cycle.
    shared = [1]
    assert _core._roundtrip([shared, shared]) == [[1], [1]]


def test_a_self_referencing_configuration_is_a_value_error():
    config = {"context_columns": ["context"]}
    config["rag"] = {"faithfulness": config}
    table = [{"id": 1, "context": "The cat sat.", "response": "A cat sat."}]
    with pytest.raises(ValueError, match="contains itself"):
        llm_metrics.faithfulness(table, config=config)


def test_numpy_booleans_are_flags_and_lone_surrogates_are_named():
    np = pytest.importorskip("numpy")
    table = [{"id": "a", "context": "The cat sat.", "response": "A cat sat."}]
    config = {"context_columns": ["context"]}
    on = llm_metrics.faithfulness(table, config={**config, "record_level": np.bool_(True)})
    off = llm_metrics.faithfulness(table, config={**config, "record_level": np.bool_(False)})
    assert "record_level_metrics" in on and "record_level_metrics" not in off
    # Text that UTF-8 cannot hold (os.fsdecode of bytes that were not UTF-8) is a ValueError
    # saying where, in a cell and in a key alike.
    bad = [{"id": "a", "context": "The cat sat.", "response": "A cat \udcff sat."}]
    with pytest.raises(ValueError, match=r"^text holds a lone surrogate \(U\+DCFF\) at index 6"):
        llm_metrics.faithfulness(bad, config=config)
    with pytest.raises(ValueError, match=r"lone surrogate \(U\+D800\) at index 1"):
        llm_metrics.faithfulness(table, config={**config, "x\ud800": 1})
