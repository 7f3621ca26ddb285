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
    with pytest.raises(ValueError, match=r'^record "long": context has 12 sentences, more than '
                                         r"max_sentences=10$"):
        llm_metrics.faithfulness(table, config={"context_columns": ["context"]}, max_sentences=10)
    assert llm_metrics.faithfulness(table, config={"context_columns": ["context"]},
                                    max_sentences=12)["total_records"] == 3
    with pytest.raises(TypeError, match="setting 'max_sentences' must be a whole number of at "
                                        "least 1, got int 0"):
        llm_metrics.faithfulness(table, config={"context_columns": ["context"]}, max_sentences=0)
