"""Settings from Python dicts are checked as the metrics read them, and ids of any size come
back as the same ints."""

import pytest

import llm_metrics

TABLE = [{"id": 2**64 - 1, "context": "The cat sat.", "response": "A cat sat."},
         {"id": -(10**30), "context": "The dog ran.", "response": "A dog sat."}]


@pytest.mark.parametrize("config, error, message", [
    ({"record_level": "false"}, TypeError,
     "configuration key 'record_level' must be true or false, got text 'false'"),
    ({"rag": {"faithfulness": {"ngrams": 2**32 + 1}}}, ValueError,
     "configuration key 'rag.faithfulness.ngrams' must be at most 2147483647, got int 4294967297"),
    ({"rag": {"faithfulness": {"use_nlp_model": "no"}}}, TypeError,
     "configuration key 'rag.faithfulness.use_nlp_model' must be true or false, got text 'no'"),
], ids=["text-flag", "int-overflow", "text-mode"])
def test_settings_that_would_run_as_something_else_are_refused(config, error, message):
    with pytest.raises(error, match="^" + message.replace("'", ".") + "$"):
        llm_metrics.faithfulness(TABLE, config={"context_columns": ["context"], **config})


def test_the_metric_class_checks_its_settings_as_it_reads_them():
    with pytest.raises(ValueError, match="^configuration key .rag.faithfulness.ngrams. must be at "
                                         "most 2147483647, got int " + str(10**30) + "$"):
        llm_metrics.Veltrane({"rag": {"faithfulness": {"ngrams": 10**30}}}, "rag", ["r1"])
    with pytest.raises(TypeError, match="^configuration key .record_level. must be true or "
                                        "false, got text .False.$"):
        llm_metrics.Veltrane({"record_level": "False"}, "rag", ["r1"])


def test_ids_of_any_size_come_back_as_the_same_ints():
    result = llm_metrics.faithfulness(
        TABLE, config={"context_columns": ["context"], "record_level": True})
    assert [r["record_id"] for r in result["record_level_metrics"]] == [2**64 - 1, -(10**30)]


def test_a_record_of_more_sentences_than_max_sentences_is_an_error_naming_it():
    table = TABLE + [{"id": "long", "context": "One. " * 12, "response": "One."}]
    # Found before anything is scored, with the other rows that cannot be, as on the command
    # line.
    with pytest.raises(ValueError, match=r'\n  the table:row 3: record "long": context has 12 '
                                         r"sentences, more than max_sentences=10$"):
        llm_metrics.faithfulness(table, config={"context_columns": ["context"]}, max_sentences=10)
    assert llm_metrics.faithfulness(table, config={"context_columns": ["context"]},
                                    max_sentences=12)["total_records"] == 3
    with pytest.raises(TypeError, match="setting 'max_sentences' must be a whole number of at "
                                        "least 1, got int 0"):
        llm_metrics.faithfulness(table, config={"context_columns": ["context"]}, max_sentences=0)


NEWS = [{"id": "n1", "document": "The council met on Monday. It approved the new park.",
         "summary": "The council approved a park."}]

# One rule for both metrics and both front ends (tests/cli/settings_cli_test.cpp has the same
# table for the command line): flags are booleans, a key or metric no metric knows is an error
# naming the closest known one, a group and a metric's entry are objects.
STRICT = [
    ("faithfulness", {"record_level": 2}, TypeError,
     "configuration key 'record_level' must be true or false, got int 2"),
    ("faithfulness", {"rag": {"faithfulness": {"record_level": -1}}}, TypeError,
     "configuration key 'rag.faithfulness.record_level' must be true or false, got int -1"),
    ("faithfulness", {"rag": {"faithfulness": {"use_nlp_model": 0.5}}}, TypeError,
     "configuration key 'rag.faithfulness.use_nlp_model' must be true or false, got double 0.5"),
    ("faithfulness", {"rag": {"faithfulnes": {"ngrams": 3}}}, KeyError,
     "unknown configuration key 'rag.faithfulnes' (did you mean 'faithfulness'?)"),
    ("faithfulness", {"rag": {"faithfulness": []}}, TypeError,
     "configuration key 'rag.faithfulness' must be an object, got list []"),
    ("faithfulness", {"rag": 3}, TypeError, "configuration key 'rag' must be an object, got int 3"),
    ("blanc", {"record_level": 7}, TypeError,
     "configuration key 'record_level' must be true or false, got int 7"),
    ("blanc", {"record_levl": True}, KeyError,
     "unknown configuration key 'record_levl'; did you mean 'record_level'?"),
    ("blanc", {"recordlevel": True}, KeyError,
     "unknown configuration key 'recordlevel'; did you mean 'record_level'?"),
    ("blanc", {"summarization": {"blanc": {"record_levl": True}}}, ValueError,
     "unknown configuration key 'summarization.blanc.record_levl' (did you mean 'record_level'?)"),
    ("blanc", {"summarization": {"blnc": {"record_level": True}}}, KeyError,
     "unknown configuration key 'summarization.blnc' (did you mean 'blanc'?)"),
    ("blanc", {"masked_lm_threads": "x"}, TypeError,
     "configuration key 'masked_lm_threads' must be an integer, got text 'x'"),
    ("blanc", {"masked_lm_threads": -1}, ValueError,
     "configuration key 'masked_lm_threads' must be at least 0, got int -1"),
]


def _run(metric, config, **kwargs):
    if metric == "blanc":
        return llm_metrics.blanc(NEWS, document_column="document", summary_column="summary",
                                 config=config, **kwargs)
    return llm_metrics.faithfulness(TABLE, config={"context_columns": ["context"], **config},
                                    **kwargs)


@pytest.mark.parametrize("metric, config, error, message", STRICT,
                         ids=[f"{m}-{i}" for i, (m, *_) in enumerate(STRICT)])
def test_settings_are_read_strictly_by_both_metrics(metric, config, error, message):
    with pytest.raises(error) as raised:
        _run(metric, config)
    # KeyError's str() is the repr of its message.
    text = raised.value.args[0]
    assert text.startswith(message), text


def test_one_configuration_serves_both_metrics():
    shared = {"context_columns": ["context"], "record_level": True, "masked_lm_threads": 2,
              "rag": {"faithfulness": {"ngrams": 2}},
              "summarization": {"blanc": {"record_level": True}}}
    assert _run("faithfulness", shared)["total_records"] == 2
    assert _run("blanc", shared)["total_records"] == 1
    with pytest.raises(KeyError):
        _run("blanc", {"other_tool": {"x": 1}})
    assert _run("blanc", {"other_tool": {"x": 1}}, allow_unknown_keys=True)["total_records"] == 1


def test_a_cell_larger_than_max_cell_bytes_is_an_error_naming_the_record():
    table = TABLE + [{"id": "big", "context": "The cat sat. " * 10, "response": "A cat sat."}]
    with pytest.raises(ValueError, match=r"\n  the table:row 3: record \"big\": column 'context' "
                                         r"has 130 bytes, more than max_cell_bytes=100$"):
        llm_metrics.faithfulness(table, config={"context_columns": ["context"]}, max_cell_bytes=100)
    assert llm_metrics.faithfulness(table, config={"context_columns": ["context"]},
                                    max_cell_bytes=130)["total_records"] == 3
    with pytest.raises(ValueError, match=r"column 'document' has 52 bytes, more than "
                                         r"max_cell_bytes=50$"):
        llm_metrics.blanc(NEWS, document_column="document", summary_column="summary",
                          max_cell_bytes=50)
