"""What a pandas user meets on the way in and out: rows the metric cannot score named before
scoring (or skipped), a missing column that is a KeyError, records named by the DataFrame's
index, and score frames that keep the table's other columns."""

import pytest

import llm_metrics

pd = pytest.importorskip("pandas")

CONTEXT = {"context_columns": ["context"]}


def rag_table(index=None):
    return pd.DataFrame({"context": ["The cat sat on the mat.", "The dog barked.",
                                     "Rain fell all day."],
                         "response": ["A cat sat.", None, "It rained."],
                         "label": [1, 0, 1],
                         "question": ["Where?", "Who?", "What?"]}, index=index)


@pytest.mark.parametrize("call", [
    lambda t, **k: llm_metrics.faithfulness(t, config=CONTEXT, **k),
    lambda t, **k: llm_metrics.faithfulness_frame(t, config=CONTEXT, **k),
], ids=["result", "frame"])
def test_a_row_without_a_response_is_named_before_scoring(call):
    table = rag_table(index=["q1", "q2", "q3"])
    with pytest.raises(ValueError) as caught:
        call(table)
    message = str(caught.value)
    assert message.startswith("1 row of the table cannot be scored; nothing was scored "
                              "(on_bad_row='skip' scores the others):")
    assert 'the table:row 2: record "q2": ' in message
    skipped = call(table, on_bad_row="skip")
    if isinstance(skipped, dict):
        assert skipped["total_records"] == 2
        assert [r["record_id"] for r in skipped["skipped_rows"]["rows"]] == ["q2"]
    else:
        assert list(skipped["record_id"]) == ["q1", "q3"]
        assert list(skipped.index) == ["q1", "q3"]
        assert [r["record_id"] for r in skipped.attrs["skipped_rows"]] == ["q2"]


@pytest.mark.parametrize("value", ["fail", "Skip", 1])
def test_on_bad_row_takes_error_or_skip(value):
    with pytest.raises(ValueError, match="on_bad_row must be 'error' or 'skip', got "):
        llm_metrics.faithfulness(rag_table(), config=CONTEXT, on_bad_row=value)


@pytest.mark.parametrize("kwargs,message", [
    (dict(config={"context_columns": ["ctx"]}),
     "Context column(s) given in the configuration ['ctx'] should be a subset of columns in "
     "the input data frame ['context', 'label', 'question']."),
    (dict(config=CONTEXT, response_column="answer"), "response column 'answer' not in the table"),
    (dict(config=CONTEXT, id_column="key"), "id column 'key' not in the table"),
    (dict(config=CONTEXT, question_column="questoin"),
     "configuration key 'question_column' names 'questoin', which is not a column of the "
     "table; did you mean 'question'?"),
], ids=["context", "response", "id", "question"])
def test_a_missing_column_is_a_key_error_and_an_attribute_error(kwargs, message):
    table = rag_table().fillna("No.")
    for kind in (KeyError, AttributeError, llm_metrics.ColumnError):
        with pytest.raises(kind) as caught:
            llm_metrics.faithfulness(table, **kwargs)
        assert str(caught.value).startswith(message)  # the message, not KeyError's repr


def test_blanc_columns_are_column_errors_too():
    with pytest.raises(KeyError, match="^summary column 's' not in the table"):
        llm_metrics.blanc([{"d": "A text."}], document_column="d", summary_column="s")


@pytest.mark.parametrize("index,ids", [
    (None, [0, 1, 2]),
    ([10, 20, 30], [10, 20, 30]),
    (pd.Index(["a", "b", "c"], name="key"), ["a", "b", "c"]),
], ids=["range", "integers", "named"])
def test_without_an_id_column_the_index_names_the_records(index, ids):
    table = rag_table(index=index).fillna("The dog barked.")
    result = llm_metrics.faithfulness(table, config={**CONTEXT, "record_level": True})
    assert [r["record_id"] for r in result["record_level_metrics"]] == ids
    frame = llm_metrics.faithfulness_frame(table, config=CONTEXT)
    assert list(frame.index) == list(table.index)
    assert list(frame["record_id"]) == ids
    # A list of dicts has no index: its rows are numbered as in a file.
    listed = llm_metrics.faithfulness(table.to_dict("records"),
                                      config={**CONTEXT, "record_level": True})
    assert [r["record_id"] for r in listed["record_level_metrics"]] == ["1", "2", "3"]


@pytest.mark.parametrize("keep,columns", [
    (None, ["label", "question"]),
    (["question"], ["question"]),
    ([], []),
    (["context", "label"], ["context", "label"]),
], ids=["others", "named", "none", "a-read-column"])
def test_score_frames_keep_the_tables_other_columns(keep, columns):
    table = rag_table(index=[5, 6, 7]).fillna("The dog barked.")
    frame = llm_metrics.faithfulness_frame(table, config=CONTEXT, keep=keep)
    scores = ["record_id", "faithfulness", "most_supported_sentence", "most_supported_score",
              "least_supported_sentence", "least_supported_score"]
    assert list(frame.columns) == scores + columns
    for c in columns:
        assert list(frame[c]) == list(table[c])
    sentences = llm_metrics.faithfulness_frame(table, config=CONTEXT, keep=keep,
                                               level="sentence")
    for c in columns:
        assert list(sentences[c]) == [table[c].loc[i] for i in sentences["record_id"]]


def test_keep_names_columns_of_the_table():
    with pytest.raises(KeyError, match="keep column 'labl' not in the table"):
        llm_metrics.faithfulness_frame(rag_table().fillna("x"), config=CONTEXT, keep=["labl"])
    with pytest.raises(TypeError, match="keep must be a list of column names"):
        llm_metrics.faithfulness_frame(rag_table().fillna("x"), config=CONTEXT, keep="label")
