"""The package's annotations are there at run time too, for tools that read them."""

import typing

import llm_metrics
from llm_metrics.types import BlancResult, FaithfulnessResult


def test_table_functions_are_annotated():
    hints = typing.get_type_hints(llm_metrics.faithfulness)
    assert hints["return"] is FaithfulnessResult
    assert hints["jobs"] is int
    assert typing.get_type_hints(llm_metrics.blanc)["return"] is BlancResult


def test_result_keys_are_named():
    keys = typing.get_type_hints(FaithfulnessResult)
    assert {"metric_value", "mean", "min", "max", "total_records"} <= set(keys)
    assert "record_level_metrics" in FaithfulnessResult.__optional_keys__
