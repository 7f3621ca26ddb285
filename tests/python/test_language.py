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
