"""The faithfulness metric's "language" configuration key from Python: the same metric as in
C++, so German responses are split by German Punkt, and an unknown language is a ValueError."""
import pandas as pd
import pytest

import llm_metrics

RECORD = pd.DataFrame({
    "id": ["1"],
    "context": ["Der Zug fuhr nach Berlin. Siehe Nr. 5 im Fahrplan."],
    "response": ["Siehe Nr. 5 im Fahrplan. Der Zug kam an."],
})


def sentences(language):
    config = {"context_columns": ["context"], "record_level": True,
              "rag": {"faithfulness": {"use_nlp_model": True}}}
    if language is not None:
        config["language"] = language
    result = llm_metrics.faithfulness(RECORD, config=config, id_column="id")
    return [a["output_text"] for a in result["record_level_metrics"][0]["faithfulness_attributions"]]


def test_german_responses_are_split_by_german_punkt():
    assert sentences("de") == ["Siehe Nr. 5 im Fahrplan.", "Der Zug kam an."]
    assert sentences("german") == sentences("de")
    assert sentences(None) == ["Siehe Nr.", "5 im Fahrplan.", "Der Zug kam an."]


def test_unknown_language_lists_the_known_ones():
    with pytest.raises(ValueError, match=r"unknown language 'xx'; known languages: en \(english\), "):
        sentences("xx")


def flag_sentences(**kwargs):
    config = {"context_columns": ["context"], "record_level": True}
    config.update(kwargs.pop("config", {}))
    result = llm_metrics.faithfulness(RECORD, config=config, id_column="id", **kwargs)
    return [a["output_text"] for a in result["record_level_metrics"][0]["faithfulness_attributions"]]


def test_the_language_keyword_is_the_configuration_key():
    assert flag_sentences(language="de") == sentences("de")
    assert flag_sentences(language="German", config={"language": "de"}) == sentences("de")
    assert flag_sentences(language=None) == sentences(None)
    with pytest.raises(ValueError, match=r"--language de \(language= in Python\) and configuration "
                                         r"key 'language' 'fr' name different languages"):
        flag_sentences(language="de", config={"language": "fr"})
    with pytest.raises(ValueError, match=r"unknown language 'xx'"):
        flag_sentences(language="xx")


def test_the_builtin_scorer_stems_german_with_language_de():
    table = [{"context": "Die Kinder kauften große Häuser.",
              "response": "Das Kind kaufte ein großes Haus."}]
    config = {"context_columns": ["context"]}
    german = llm_metrics.faithfulness(table, config=config, language="de")["metric_value"]
    # The same scorer with English rules (the English default is another scorer).
    english = llm_metrics.faithfulness(table, config=config, nli_model="builtin-v1")["metric_value"]
    assert german > 0.9 > 0.1 > english
    with pytest.raises(ValueError, match=r"builtin-v2 scores English only"):
        llm_metrics.faithfulness(table, config=config, language="de", nli_model="builtin-v2")


def test_blanc_language_keyword_splits_by_german_punkt():
    table = [{"document": "Der Zug fuhr am 3. Okt. nach Berlin. Siehe Nr. 5 im Fahrplan der Bahn. "
                          "Die Reisenden kamen spät an.",
              "summary": "Der Zug fuhr nach Berlin, siehe Nr. 5 im Fahrplan."}]
    columns = {"document_column": "document", "summary_column": "summary"}
    german = llm_metrics.blanc(table, language="de", **columns)["scores"]
    assert german == llm_metrics.blanc(table, config={"language": "german"}, **columns)["scores"]
    assert german != llm_metrics.blanc(table, **columns)["scores"]


FRENCH = pd.DataFrame({
    "id": ["fr", "en"],
    "context": ["La tour Eiffel a été construite en 1889 pour l'Exposition universelle de Paris. "
                "Elle est faite de fer et elle mesure plus de trois cents mètres.",
                "The Eiffel Tower was built in 1889 for the World Fair in Paris. It is made of "
                "iron and it is more than three hundred metres tall."],
    "response": ["La tour Eiffel a été construite en 1925.", "The Eiffel Tower was built in 1925."],
})


def test_text_of_another_language_warns_without_a_language():
    with pytest.warns(UserWarning, match=r"look French.*language=\"fr\""):
        llm_metrics.faithfulness(FRENCH.head(1), context_columns=["context"], id_column="id")


def test_language_auto_chooses_and_records_each_records_language():
    result = llm_metrics.faithfulness(FRENCH, context_columns=["context"], id_column="id",
                                      language="auto", record_level=True)
    records = result["record_level_metrics"]
    assert [r["language"] for r in records] == ["fr", "en"]
    french = llm_metrics.faithfulness(FRENCH.head(1), context_columns=["context"], id_column="id",
                                      language="fr")
    assert records[0]["faithfulness"] == french["metric_value"]
