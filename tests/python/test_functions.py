"""The table-level functions against the command line on the shared data sets, and the
conversions and errors that the Python side adds."""

import math

import pytest

import llm_metrics
from conftest import DAILYNEWS, FRANK, RECORD_SCORING, ROW_SCORING, same_as_printed

pd = pytest.importorskip("pandas")


@pytest.mark.parametrize("config", [RECORD_SCORING, ROW_SCORING,
                                    {"context_columns": ["context"]}],
                         ids=["record-scoring", "row-scoring", "aggregates-only"])
def test_faithfulness_is_the_command_lines_result(cli, frank, config):
    printed = cli("faithfulness", "--input", FRANK, config=config)
    same_as_printed(llm_metrics.faithfulness(frank, config=config), printed)


def test_threads_and_record_lists_give_the_same_result(frank):
    rows = frank.head(40)
    one = llm_metrics.faithfulness(rows, config=RECORD_SCORING)
    assert llm_metrics.faithfulness(rows, config=RECORD_SCORING, jobs=3) == one
    assert llm_metrics.faithfulness(rows.to_dict("records"), config=RECORD_SCORING) == one


@pytest.mark.parametrize("record_level", [True, False])
def test_blanc_is_the_command_lines_result(cli, dailynews, record_level):
    flags = ["--record-level"] if record_level else []
    printed = cli("blanc", "--input", DAILYNEWS, "--document-column", "document",
                  "--summary-column", "summary", *flags)
    result = llm_metrics.blanc(dailynews, document_column="document", summary_column="summary",
                               record_level=record_level)
    same_as_printed(result, printed)


def test_metrics_run_by_name_as_their_own_functions(dailynews):
    assert llm_metrics.metric_names() == ["faithfulness", "blanc"]
    news = dailynews.head(12)
    assert llm_metrics.score("blanc", news, document_column="document",
                             summary_column="summary", jobs=2) == \
        llm_metrics.blanc(news, document_column="document", summary_column="summary")
    with pytest.raises(ValueError) as caught:
        llm_metrics.score("rouge", news)
    assert caught.value.args == ("unknown metric 'rouge'",)
    with pytest.raises(KeyError) as caught:
        llm_metrics.score("blanc", news, document_column="document", summary_column="summary",
                          colour="red")
    assert caught.value.args == ("metric 'blanc' has no setting 'colour'",)


def test_none_nan_and_pandas_na_are_the_csv_files_empty_fields(cli, tmp_path):
    # Record 2 has one of its two contexts missing, record 3 both (no context text at all).
    csv = tmp_path / "gaps.csv"
    csv.write_text("id,a,b,response\n"
                   "r1,The cat sat on the mat.,It was a red mat.,A cat sat on a red mat.\n"
                   "r2,,The dog barked twice.,The dog barked.\n"
                   "r3,,,Nobody came.\n")
    config = {"context_columns": ["a", "b"], "record_level": True,
              "rag": {"faithfulness": {"use_nlp_model": True}}}
    printed = cli("faithfulness", "--input", csv, config=config)
    table = pd.DataFrame({
        "id": ["r1", "r2", "r3"],
        "a": ["The cat sat on the mat.", None, pd.NA],
        "b": ["It was a red mat.", "The dog barked twice.", float("nan")],
        "response": ["A cat sat on a red mat.", "The dog barked.", "Nobody came."],
    })
    same_as_printed(llm_metrics.faithfulness(table, config=config), printed)
    # A list of dicts may leave a missing cell out altogether.
    records = table.to_dict("records")
    del records[2]["a"]
    same_as_printed(llm_metrics.faithfulness(records, config=config), printed)


def test_results_keep_nan_as_a_float():
    # A response of no content word makes no claim: its record scores the mean of nothing.
    # (An empty one is a bad row, named before scoring.)
    table = [{"context": "The cat sat on the mat.", "response": "The."}]
    result = llm_metrics.faithfulness(table, config=ROW_SCORING)
    scores = [result["record_level_metrics"][0]["faithfulness"], result["metric_value"]]
    assert all(isinstance(s, float) and math.isnan(s) for s in scores)


ONE = [{"context": "The cat sat on the mat.", "response": "A cat sat."}]
CONTEXT = {"context_columns": ["context"]}

ERRORS = [
    (dict(config={"context_columns": "context"}), TypeError,
     "configuration key 'context_columns' must be a list of column names, got text 'context'"),
    (dict(config={"context_columns": ["context"], "rag": {"faithfulness": {"ngrams": 0}}}),
     ValueError, "configuration key 'rag.faithfulness.ngrams' must be at least 1, got int 0"),
    (dict(config=CONTEXT, response_column="answer"), KeyError,
     "response column 'answer' not in the table; columns: context, response"),
    (dict(config=CONTEXT, id_column="key"), KeyError,
     "id column 'key' not in the table; columns: context, response"),
    (dict(config={}), AttributeError, "Please provide the names of context/input columns to use"),
    (dict(config=CONTEXT, table=[{"context": " ", "response": "A cat."}]), AttributeError,
     "Input data frame is empty. Please provide a valid input data frame containing context "
     "details."),
    (dict(config={"context_columns": ["ctx"]}), AttributeError,
     "Context column(s) given in the configuration ['ctx'] should be a subset of columns in the "
     "input data frame ['context']."),
    (dict(config=["context"]), TypeError, "config must be a dict, got list"),
    (dict(config=CONTEXT, table=42), TypeError,
     "a table must be a pandas DataFrame or a list of dicts, got int"),
    (dict(config=CONTEXT, nli_model="table:/nonexistent.jsonl"), ValueError,
     "score table '/nonexistent.jsonl' cannot be opened"),
]


@pytest.mark.parametrize("kwargs,kind,message", ERRORS, ids=[m[:40] for _, _, m in ERRORS])
def test_faithfulness_errors_keep_their_kind_and_message(kwargs, kind, message):
    kwargs = dict(kwargs)
    table = kwargs.pop("table", ONE)
    with pytest.raises(kind) as caught:
        llm_metrics.faithfulness(table, **kwargs)
    assert caught.value.args == (message,)


def test_repeated_ids_are_refused_by_every_function_as_by_the_command_line():
    # One preparation for every front end: before this, a frame with an id twice was scored
    # (flat frames, parts) or refused by merge naming shards.
    table = [{"id": "a", "context": "The sky is blue.", "response": "The sky is blue."},
             {"id": "b", "context": "Grass is green.", "response": "Grass is green."},
             {"id": "a", "context": "Water is wet.", "response": "Water is wet."}]
    message = ("each record needs its own id; id \"a\" is used again in row 3 of the table "
               "(first in row 1)")
    calls = [
        lambda: llm_metrics.faithfulness(table, config=CONTEXT),
        lambda: llm_metrics.faithfulness_frame(table, config=CONTEXT),
        lambda: llm_metrics._core.part("faithfulness", table, config=CONTEXT),
        lambda: llm_metrics._core.check("faithfulness", table, config=CONTEXT),
    ]
    for call in calls:
        with pytest.raises(ValueError) as caught:
            call()
        assert caught.value.args == (message,)


def test_errors_of_the_other_kinds():
    detector = llm_metrics.Corvisk()
    cases = [
        (lambda: detector.generate_score_auto_ngram(["a"], ["b"]), AssertionError,
         "SummaC needs to be true for auto ngram"),
        (lambda: detector.generate_score_auto_ngram([], [], summac_style=True), IndexError,
         "no (context, response) pair to score: the batch is empty"),
        (lambda: llm_metrics.blanc([{"d": "x"}], document_column="d", summary_column="s"),
         KeyError, "summary column 's' not in the table; columns: d"),
    ]
    for call, kind, message in cases:
        with pytest.raises(kind) as caught:
            call()
        assert caught.value.args == (message,)


@pytest.mark.parametrize("kind,python", [
    ("attribute", AttributeError), ("type", TypeError), ("value", ValueError),
    ("key", KeyError), ("index", IndexError), ("import", ImportError),
    ("assertion", AssertionError), ("general", RuntimeError)])
def test_every_error_kind_has_its_python_exception(kind, python):
    with pytest.raises(python) as caught:
        llm_metrics._core._raise_error(kind, f"a {kind} error")
    assert type(caught.value) is python and caught.value.args == (f"a {kind} error",)


def test_builtin_is_v1_and_v2_stays_selectable(frank):
    rows = frank.head(12)
    default = llm_metrics.faithfulness(rows, config=RECORD_SCORING)
    assert default == llm_metrics.faithfulness(rows, config=RECORD_SCORING, nli_model="builtin-v1")
    assert default["scorer"] == {"name": "builtin lexical alignment"}
    v2 = llm_metrics.faithfulness(rows, config=RECORD_SCORING, nli_model="builtin-v2")
    assert v2["scorer"]["name"].startswith("builtin lexical alignment v2, weights ")
    assert v2["record_level_metrics"] != default["record_level_metrics"]
    # In another language builtin is the first scorer too, with that language's rules.
    german = llm_metrics.faithfulness(rows, config=RECORD_SCORING, language="de")
    assert german == llm_metrics.faithfulness(rows, config=RECORD_SCORING, language="de",
                                              nli_model="builtin-v1")
    assert german["scorer"] == {"name": "builtin lexical alignment, german"}


def test_a_python_scoring_function_scores_every_pair(frank):
    rows = frank.head(12)
    seen = []

    def scorer(pair_text):
        seen.append(pair_text)
        return llm_metrics.score_pair(pair_text)

    for mode in (RECORD_SCORING, ROW_SCORING):
        config = {**mode, "rag": {"faithfulness": {**mode.get("rag", {}).get("faithfulness", {}),
                                                   "scoring_fn": scorer}}}
        seen.clear()
        with_python = llm_metrics.faithfulness(rows, config=config, jobs=2)
        with_model = llm_metrics.faithfulness(rows, config=mode)
        assert with_python.pop("scorer") == {"name": "scoring_fn"}
        assert with_model.pop("scorer") == {"name": "builtin lexical alignment"}
        assert with_python == with_model
        assert seen and all(t.startswith("('") and t.endswith("')") for t in seen)

    def half(pair_text):
        return 0.5

    config = {**ROW_SCORING, "rag": {"faithfulness": {"use_nlp_model": True,
                                                      "scoring_fn": half}}}
    result = llm_metrics.faithfulness(rows, config=config)
    assert (result["min"], result["max"]) == (0.5, 0.5)


def test_a_failing_python_scoring_function_raises_its_own_error():
    def broken(pair_text):
        raise ValueError(f"cannot score {pair_text[:7]}")

    config = {**CONTEXT, "rag": {"faithfulness": {"use_nlp_model": True, "scoring_fn": broken}}}
    with pytest.raises(ValueError, match=r"^cannot score \('The c"):
        llm_metrics.faithfulness(ONE, config=config)


@pytest.mark.parametrize("jobs", [0, -1, 10**6])
def test_jobs_outside_1_to_4096_are_refused(jobs):
    with pytest.raises(ValueError, match=f"jobs must be between 1 and 4096, got {jobs}"):
        llm_metrics.faithfulness(pd.DataFrame({"context": ["a"], "response": ["a"]}),
                                 config={"context_columns": ["context"]}, jobs=jobs)


# A RAGAS-style table: the passages of each record as one list in a cell. A list, a tuple and
# a numpy array (what a Hugging Face dataset's to_pandas() holds) are the same passages, and
# score as the command line scores the JSON Lines file.
@pytest.mark.parametrize("as_cell", [list, tuple, "numpy"], ids=["list", "tuple", "numpy"])
@pytest.mark.parametrize("mode", ["record", "row"])
def test_a_cell_of_passages_is_one_context_column(cli, as_cell, mode):
    ragas = str(FRANK.parents[2] / "examples" / "ragas.jsonl")
    frame = pd.read_json(ragas, lines=True)
    # The index names the records; the command line numbers the file's rows "1", "2", ...
    frame.index = [str(i) for i in range(1, len(frame) + 1)]
    if as_cell == "numpy":
        np = pytest.importorskip("numpy")
        frame["contexts"] = frame["contexts"].map(np.array)
    else:
        frame["contexts"] = frame["contexts"].map(as_cell)
    settings = dict(context_columns=["contexts"], question_column="question",
                    response_column="answer", record_level=True, mode=mode)
    result = llm_metrics.faithfulness(frame, **settings)
    printed = cli("faithfulness", "--input", ragas, "--context-column", "contexts",
                  "--question-column", "question", "--response-column", "answer",
                  "--record-level", "--mode", mode)
    same_as_printed(result, printed)
    first = result["record_level_metrics"][0]["faithfulness_attributions"][1]["attributions"][0]
    assert first["feature_name"] == "contexts"
    assert first["passages"][0] == 2  # "It is made of iron." from the third passage


def test_a_mistyped_setting_names_the_nearest_one():
    with pytest.raises(KeyError, match="has no setting 'contxt_columns'; did you mean 'context_columns'"):
        llm_metrics.score("faithfulness", [{"context": "a", "response": "b"}],
                          contxt_columns=["context"])
