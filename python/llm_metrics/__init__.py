"""llm-metrics: faithfulness and BLANC scores for text written by large language models.

    import pandas as pd
    import llm_metrics

    df = pd.read_csv("records.csv", keep_default_na=False, na_values=[""])
    result = llm_metrics.faithfulness(df, context_columns=["context"])
    result["metric_value"], result["total_records"], result["scorer"]
    frame = llm_metrics.faithfulness_frame(df, context_columns=["context"])  # a DataFrame

The table-level functions read a table as the command line reads its input file and return
exactly the result map `llm-metrics faithfulness` / `llm-metrics blanc` prints, as plain
dicts and lists in the same key order (NaN stays a float NaN). A table is a pandas DataFrame
or a list of dicts; None, float NaN and pandas.NA in a cell are missing values.

Errors keep their kind and message: ValueError, KeyError, TypeError, IndexError,
ImportError, AssertionError, AttributeError, and RuntimeError for general errors. A column
the table does not have is a ColumnError, which is both a KeyError and an AttributeError.
Rows the metric cannot score (a missing response, a number where text belongs) are listed
before anything is scored, each with its row and record id, in one ValueError;
on_bad_row="skip" scores the others and lists the skipped ones under "skipped_rows".
A record the scorer fails on while scoring (a scoring_fn that raises, a sentence too long for
the model) stops the call naming its row and id: a scoring function's own exception with the
record in a note, else a ValueError; on_record_error="skip" scores the others and lists it
under "skipped_rows" too.

llm_metrics.evaluate, calibrate and report are `llm-metrics evaluate`, `llm-metrics
calibrate` and `--report` over DataFrames:

    figures = llm_metrics.evaluate(df, label_column="label", context_columns=["context"])
    frame = llm_metrics.faithfulness_frame(df, context_columns=["context"])  # keeps "label"
    calibration = llm_metrics.calibrate(frame, label_column="label")
    html = llm_metrics.report(df, context_columns=["context"], path="report.html")

The C++ side scores without the GIL, so Python threads scoring at once run in parallel.
For Dask DataFrames, see llm_metrics.dask. For a running `llm-metrics serve`,
llm_metrics.Client (llm_metrics.client).
"""

from typing import Any, Callable, Literal, Optional, Sequence, Union, cast

from . import _core
from ._core import (
    BlancScore,
    ColumnError,
    Corvisk,
    Veltrane,
    __version__,
    configure_models,
    make_pair_text,
    merge,
    metric_names,
    release_models,
    score_pair,
)
from .client import Client, ServerError
from .types import BlancResult, Config, FaithfulnessResult, ScoringFn, Table

PairScoringFn = Union[Callable[[str, str], float], ScoringFn]
BatchScoringFn = Callable[[list[tuple[str, str]]], Sequence[float]]
Mode = Literal["record", "row"]
OnBadRow = Literal["error", "skip"]
OnRecordError = Literal["fail", "skip"]
NliPrecision = Literal["fp32", "int8"]


class MetricError(RuntimeError):
    """A metric's failure while scoring, with the metric's error record.

        try:
            llm_metrics.blanc(news, document_column="document", summary_column="summary")
        except llm_metrics.MetricError as e:
            print(e)            # the error's first line
            e.record["error"]   # the whole text, with its trace
    """

    def __init__(self, record: dict[str, Any]) -> None:
        text = str(record.get("error", ""))
        super().__init__(text.split("\n", 1)[0])
        self.record = record

__all__ = [
    "BlancScore",
    "Client",
    "ColumnError",
    "Corvisk",
    "MetricError",
    "Veltrane",
    "__version__",
    "blanc",
    "blanc_frame",
    "calibrate",
    "evaluate",
    "configure_models",
    "faithfulness",
    "faithfulness_frame",
    "make_pair_text",
    "merge",
    "metric_names",
    "release_models",
    "report",
    "score",
    "ServerError",
    "score_pair",
]


_FAITHFULNESS_DOC = """
    table: a pandas DataFrame or a list of dicts. The response column is the output table,
        the id column (default: "id" when the table has one, else a DataFrame's index, else
        the row numbers "1", "2", ...) gives the record identifiers, and every other column
        is the input table.
    on_bad_row: "error" (the default, as --on-bad-row error) lists every row the metric
        cannot score (row and record id) in one ValueError before scoring anything; "skip"
        scores the others and lists the skipped rows under "skipped_rows".
    on_record_error: "fail" (the default, as --on-record-error fail) stops at the first record
        the scorer fails on while scoring (a scoring_fn or batch_scoring_fn that raises, a
        response sentence too long for a transformer model), naming its row and id: the
        function's own exception with the record in a note (add_note), else a ValueError;
        "skip" scores the others and lists those records under "skipped_rows" with the
        reason, out of every aggregate.
    config: the metric configuration (a dict, as the command line's --config file holds), or
        None. The keywords context_columns, question_column, record_level and mode set its
        keys "context_columns", "question_column", "record_level" and
        <group>.faithfulness.use_nlp_model (mode "row": true, "record": false); a keyword
        and a key that disagree is a ValueError naming both.
    mode: "record" (one detector call per record over all its contexts joined, scores
        rounded to 4 places) or "row" (every response sentence against every context cell).
    metric_group: the group the metric's settings are read from.
    nli_model: "builtin" (builtin-v1, lexical overlap, in every language), "builtin-v1",
        "builtin-v2" (learned lexical alignment with WordNet, English only), "table:FILE", a
        model directory or a Hugging Face model id ("org/name", optionally "@revision"):
        taken from the hub cache that huggingface_hub shares, fetched into it when absent
        (never with HF_HUB_OFFLINE=1); kept loaded while later calls ask for the same one.
    entailment_label: the class of a transformer NLI model read as supported, an id2label
        name or an index (default: the label whose name starts with "entail"); for models
        whose labels name no entailment ("LABEL_0", ...). With another scorer a ValueError.
    nli_precision: "fp32", or "int8" for a transformer model: its encoder layers' weights
        quantized per channel at load and their inputs per row (how much faster depends on
        the processor and the model: `make bench-compare` measures it, the README's speed
        table gives its figures; entailment probabilities about 0.007 from fp32's on average
        on a trained model; result["scorer"]["name"] ends in "int8"). "int8" with "builtin"
        or "table:" is a ValueError, as is any other value.
    scoring_fn: scores each pair instead of the model: a callable (premise, hypothesis) ->
        float in [0, 1], or one taking the pair text "('premise', 'hypothesis')".
    batch_scoring_fn: scores many pairs in one call instead of the model (an LLM judge, a
        GPU model): called once per chunk of records with the list of the chunk's distinct
        (premise, hypothesis) tuples, it returns one float in [0, 1] per pair, in order.
        A score that is not a number is a TypeError, one outside [0, 1] a ValueError, both
        naming the pair's record.
    language: the language of the texts ("de", "german"; default English): sentence
        splitter, tagger and builtin scorer, as the configuration key "language"; a
        configuration naming another language is a ValueError.
    max_sentences: a record whose response or context has more sentences is refused (a
        ValueError naming it) instead of taking minutes: every response sentence is scored
        against every context piece.
    max_cell_bytes: a record with a larger text cell (default 16 MB) is refused the same way,
        instead of being split and scored as one enormous sentence.
    allow_unknown_keys: accept configuration keys the metric does not know (a configuration
        shared with other tools); otherwise an unknown key is a KeyError naming the closest
        known one.
    jobs: threads (1 to 4096, else ValueError) taking chunks of records from one queue; any
        number gives the same result.
"""


def _faithfulness_settings(config: Optional[Config], context_columns: Optional[Sequence[str]],
                           question_column: Optional[str], record_level: bool,
                           mode: Optional[Mode], response_column: str, id_column: Optional[str],
                           metric_group: str, nli_model: str,
                           scoring_fn: Optional[PairScoringFn],
                           batch_scoring_fn: Optional[BatchScoringFn],
                           allow_unknown_keys: bool = False,
                           language: Optional[str] = None,
                           max_sentences: int = 10000,
                           nli_precision: str = "fp32",
                           max_cell_bytes: int = 16 << 20,
                           entailment_label: Optional[str] = None,
                           on_bad_row: OnBadRow = "error",
                           on_record_error: OnRecordError = "fail") -> dict[str, Any]:
    if isinstance(context_columns, str):
        raise TypeError("context_columns must be a list of column names, got str "
                        f"{context_columns!r} (write [{context_columns!r}])")
    return dict(config=config,
                context_columns=None if context_columns is None else list(context_columns),
                question_column=question_column, record_level=record_level, mode=mode,
                response_column=response_column, id_column=id_column,
                metric_group=metric_group, nli_model=nli_model, nli_precision=nli_precision,
                scoring_fn=scoring_fn,
                batch_scoring_fn=batch_scoring_fn, allow_unknown_keys=allow_unknown_keys,
                language=language, max_sentences=max_sentences, max_cell_bytes=max_cell_bytes,
                entailment_label=entailment_label, on_bad_row=on_bad_row,
                on_record_error=on_record_error)


def faithfulness(table: Table, *, config: Optional[Config] = None,
                 context_columns: Optional[Sequence[str]] = None,
                 question_column: Optional[str] = None, record_level: bool = False,
                 mode: Optional[Mode] = None, response_column: str = "response",
                 id_column: Optional[str] = None, metric_group: str = "rag",
                 nli_model: str = "builtin", nli_precision: NliPrecision = "fp32",
                 scoring_fn: Optional[PairScoringFn] = None,
                 batch_scoring_fn: Optional[BatchScoringFn] = None,
                 allow_unknown_keys: bool = False, language: Optional[str] = None,
                 max_sentences: int = 10000, max_cell_bytes: int = 16 << 20,
                 jobs: int = 1, entailment_label: Optional[str] = None,
                 on_bad_row: OnBadRow = "error",
                 on_record_error: OnRecordError = "fail") -> FaithfulnessResult:
    """The faithfulness metric over a table, as `llm-metrics faithfulness` computes it: the
    result map, with "scorer" (what scored) after the metric's own keys.

        result = llm_metrics.faithfulness(df, context_columns=["context"], mode="row")
        result["metric_value"], result["scorer"]["name"]
    """
    return cast(FaithfulnessResult, _core.score("faithfulness", table, jobs=jobs,
                                                **_faithfulness_settings(
        config, context_columns, question_column, record_level, mode, response_column,
        id_column, metric_group, nli_model, scoring_fn, batch_scoring_fn, allow_unknown_keys,
        language, max_sentences, nli_precision, max_cell_bytes, entailment_label,
        on_bad_row, on_record_error)))


faithfulness.__doc__ = (faithfulness.__doc__ or "") + _FAITHFULNESS_DOC


def _frame(flat: dict[str, Any], table: Any = None, keep: Optional[Sequence[str]] = None,
           read: Sequence[Optional[str]] = ()) -> Any:
    import pandas as pd

    frame = pd.DataFrame(flat["rows"], columns=flat["columns"])
    if table is not None:
        frame = _with_table_columns(frame, table, flat["table_rows"], keep, read)
    # Scores stay floats (NaN where the metric could not score) also in an empty frame.
    for column in frame.columns:
        if column.endswith("score") or column.endswith("_probability") or \
                column in ("faithfulness", "blanc"):
            frame[column] = frame[column].astype("float64")
    if "sentence_index" in frame.columns:
        frame["sentence_index"] = frame["sentence_index"].astype("int64")
    frame.attrs["scorer"] = flat["scorer"]
    if flat.get("skipped_rows") is not None:
        frame.attrs["skipped_rows"] = flat["skipped_rows"]
    return frame


def _with_table_columns(frame: Any, table: Any, rows: list[Optional[int]],
                        keep: Optional[Sequence[str]], read: Sequence[Optional[str]]) -> Any:
    """The frame with the table's columns of each row's record beside the scores: those named
    by keep, else every column the metric does not read as text or id (labels, questions,
    metadata); a record-level frame of a DataFrame takes the DataFrame's index."""
    import pandas as pd

    source = table if isinstance(table, pd.DataFrame) else pd.DataFrame(list(table))
    if isinstance(keep, str):
        raise TypeError(f"keep must be a list of column names, got str {keep!r} "
                        f"(write [{keep!r}])")
    if keep is None:
        columns = [c for c in source.columns if c not in read and c not in frame.columns]
    else:
        columns = list(keep)
        for c in columns:
            if c not in source.columns:
                raise ColumnError(f"keep column {c!r} not in the table; columns: "
                                  + ", ".join(map(str, source.columns)))
            if c in frame.columns:
                raise ValueError(f"keep column {c!r} is a column of the scores frame")
    positions = [-1 if r is None else r for r in rows]
    if isinstance(table, pd.DataFrame) and all(p >= 0 for p in positions) and \
            len(set(positions)) == len(positions):
        frame.index = source.index[positions]  # one row per record: the records' own labels
    for c in columns:
        values = source[c].tolist()
        frame[c] = [values[p] if p >= 0 else None for p in positions]
    return frame


def faithfulness_frame(table: Table, *, level: Literal["record", "sentence"] = "record",
                       config: Optional[Config] = None,
                       context_columns: Optional[Sequence[str]] = None,
                       question_column: Optional[str] = None, record_level: bool = False,
                       mode: Optional[Mode] = None, response_column: str = "response",
                       id_column: Optional[str] = None, metric_group: str = "rag",
                       nli_model: str = "builtin", nli_precision: NliPrecision = "fp32",
                       scoring_fn: Optional[PairScoringFn] = None,
                       batch_scoring_fn: Optional[BatchScoringFn] = None,
                       allow_unknown_keys: bool = False, language: Optional[str] = None,
                       jobs: int = 1, entailment_label: Optional[str] = None,
                       on_bad_row: OnBadRow = "error",
                       on_record_error: OnRecordError = "fail",
                       keep: Optional[Sequence[str]] = None) -> Any:
    """The faithfulness scores of a table as a pandas DataFrame, the tables that
    `llm-metrics faithfulness --format csv` and `--sentences` write.

        frame = llm_metrics.faithfulness_frame(df, context_columns=["context"])
        frame.sort_values("faithfulness").head()          # the least supported records
        sentences = llm_metrics.faithfulness_frame(df, context_columns=["context"],
                                                   level="sentence")

    level="record": one row per record (record_id, faithfulness, most_supported_sentence,
    most_supported_score, least_supported_sentence, least_supported_score); "sentence": one
    row per response sentence (record_id, sentence_index, sentence, sentence_score,
    best_piece, best_piece_column, best_piece_score). Every record is there whatever
    record_level says, followed by the table's other columns for its row (label, question,
    ...: every column but the response, the context columns and the id column), or only
    those named by keep (keep=[]: none). A record-level frame of a DataFrame has its index.
    frame.attrs["scorer"] names what scored, frame.attrs["skipped_rows"] the rows that
    on_bad_row="skip" and on_record_error="skip" left out. The other arguments are faithfulness()'s.
    """
    contexts = context_columns if context_columns is not None else \
        (config or {}).get("context_columns") or []
    read = [response_column, id_column or "id", *contexts]
    return _frame(_core.flat("faithfulness", table, level=level, jobs=jobs,
                             **_faithfulness_settings(
                                 config, context_columns, question_column, record_level, mode,
                                 response_column, id_column, metric_group, nli_model,
                                 scoring_fn, batch_scoring_fn, allow_unknown_keys,
                                 language, nli_precision=nli_precision,
                                 entailment_label=entailment_label, on_bad_row=on_bad_row,
                                 on_record_error=on_record_error)),
                  table, keep, read)


def blanc(table: Table, *, document_column: str, summary_column: str,
          id_column: Optional[str] = None, config: Optional[Config] = None,
          mlm: str = "builtin", record_level: bool = False, language: Optional[str] = None,
          jobs: int = 1, threads: int = 0, allow_unknown_keys: bool = False,
          max_cell_bytes: int = 16 << 20,
          errors: Literal["raise", "record"] = "raise",
          on_bad_row: OnBadRow = "error",
          on_record_error: OnRecordError = "fail") -> BlancResult:
    """BLANC-help scores of summaries against their documents, as `llm-metrics blanc`.

    The summary column is the predictions and the document column the references; the id
    column (default: "id" when present, else row numbers) gives the record identifiers.
    mlm: "builtin" or a masked-LM model directory (a process-wide choice).
    record_level: one score per record as well (sets config["record_level"]).
    language: the language of the texts ("de", "german"; default English), which chooses the
        sentence splitter (sets config["language"]).
    threads: workers of a transformer masked LM (0: all cores), as --threads: every chunk's
        masked inputs run in batched single-threaded passes on them, whatever jobs is. The
        scores are the same for any jobs and threads.
    allow_unknown_keys: accept configuration keys no metric knows (a configuration shared with
        other tools); otherwise such a key is a KeyError naming the closest known one.
    max_cell_bytes: a record with a larger document or summary (default 16 MB) is refused, a
        ValueError naming it.
    on_bad_row: as for faithfulness(): "error" lists the rows that cannot be scored in one
        ValueError, "skip" scores the others and lists them under "skipped_rows".
    on_record_error: as for faithfulness(): "fail" stops at a record the masked LM fails on,
        naming it; "skip" scores the others and lists it under "skipped_rows".
    A failure while scoring raises MetricError, which carries the metric's error record
    ({"error": text with its trace}); errors="record" returns that record instead, as the
    command line writes it.

        result = llm_metrics.blanc(news, document_column="document",
                                   summary_column="summary", record_level=True)
        result["metric_value"], result["record_level_metrics"][0]["blanc"]
    """
    if errors not in ("raise", "record"):
        raise ValueError(f"errors must be 'raise' or 'record', got {errors!r}")
    result = _core.score("blanc", table, document_column=document_column,
                         summary_column=summary_column, id_column=id_column, config=config,
                         mlm=mlm, record_level=record_level, language=language, jobs=jobs,
                         threads=threads, allow_unknown_keys=allow_unknown_keys,
                         max_cell_bytes=max_cell_bytes, on_bad_row=on_bad_row,
                         on_record_error=on_record_error)
    if errors == "raise" and "error" in result and "metric_value" not in result:
        raise MetricError(result)
    return cast(BlancResult, result)


def blanc_frame(table: Table, *, document_column: str, summary_column: str,
                level: Literal["record", "sentence"] = "record", id_column: Optional[str] = None,
                config: Optional[Config] = None, mlm: str = "builtin",
                language: Optional[str] = None, jobs: int = 1, threads: int = 0,
                allow_unknown_keys: bool = False, on_bad_row: OnBadRow = "error",
                on_record_error: OnRecordError = "fail",
                keep: Optional[Sequence[str]] = None) -> Any:
    """The BLANC-help scores of a table as a pandas DataFrame (record_id, blanc), one row per
    record, as `llm-metrics blanc --format csv` writes it, followed by the table's other
    columns (all but the document, summary and id columns; or those named by keep).
    threads, allow_unknown_keys, on_bad_row, on_record_error: as for blanc().

        frame = llm_metrics.blanc_frame(news, document_column="document",
                                        summary_column="summary")

    BLANC scores whole summaries: level="sentence" is a ValueError. A failure while scoring
    raises the metric's error text as a RuntimeError. frame.attrs["scorer"] names the masked
    LM.
    """
    return _frame(_core.flat("blanc", table, level=level, jobs=jobs,
                             document_column=document_column, summary_column=summary_column,
                             id_column=id_column, config=config, mlm=mlm, language=language,
                             threads=threads, allow_unknown_keys=allow_unknown_keys,
                             on_bad_row=on_bad_row, on_record_error=on_record_error),
                  table, keep, [document_column, summary_column, id_column or "id"])


def score(metric: str, table: Table, *, jobs: int = 1, **settings: Any) -> dict[str, Any]:
    """Any metric of metric_names() over a table, as `llm-metrics <metric>` computes it.

    settings: the metric's settings by name (its subcommand's options with underscores,
        e.g. response_column="answer"); _core.metric_parameters(metric) lists them. threads=N
        is --threads (the workers of a transformer model; 0, the default, all cores).
    """
    return _core.score(metric, table, jobs=jobs, **settings)


LabelKind = Literal["auto", "binary", "numeric"]
Label = Union[str, int, float, bool]


def _label_text(label: Optional[Label]) -> Optional[str]:
    # The label as --positive-label spells it: a flag as "true"/"false", as a JSON cell holds it.
    if label is None:
        return None
    if isinstance(label, bool):
        return "true" if label else "false"
    return str(label)


def evaluate(table: Table, *, label_column: str, metric: str = "faithfulness",
             threshold: float = 0.5, labels: LabelKind = "auto", seed: int = 42,
             resamples: int = 1000, report: Optional[str] = None, jobs: int = 1,
             positive_label: Optional[Label] = None, **settings: Any) -> dict[str, Any]:
    """How well a metric's scores agree with the labels of a table, as `llm-metrics evaluate
    <metric>` computes it: the table is scored as the metric's own function scores it, with
    the label column taken out first, and the figures come back as the command prints them
    (ROC-AUC, balanced accuracy, best threshold, precision, recall and F1 of the
    inconsistent class for 0/1 labels, Spearman and Kendall for numeric ones, each with a
    bootstrap 95% interval under "ci95"; then "skipped": rows without a label, records
    without a score).

        figures = llm_metrics.evaluate(df, label_column="label", context_columns=["context"])
        figures["roc_auc"], figures["ci95"]["roc_auc"]

    threshold, labels, seed, resamples, positive_label: as --threshold, --labels, --seed,
    --resamples, --positive-label (the label value that means supported: 0 where 1 means
    hallucinated, or "supported"; every other label then means not). report: a path to write the evaluation page to (--report). settings: the metric's, as for
    score() (config=..., context_columns=..., nli_model=..., on_bad_row=...,
    on_record_error=...).
    """
    figures, page = _core.evaluate(metric, table, label_column=label_column,
                                   threshold=threshold, labels=labels, seed=seed,
                                   resamples=resamples, page=report is not None, jobs=jobs,
                                   positive_label=_label_text(positive_label), **settings)
    if report is not None and page is not None:
        with open(report, "w", encoding="utf-8") as out:
            out.write(page)
    return cast(dict[str, Any], figures)


def calibrate(table: Table, *, label_column: str, score_column: str = "faithfulness",
              split: Literal["dev", "all"] = "dev", fraction: float = 0.5, seed: int = 42,
              group_column: Optional[str] = None, range_tolerance: Optional[float] = None,
              language: str = "en", positive_label: Optional[Label] = None) -> dict[str, Any]:
    """The map from a score to the probability of the consistent label that `llm-metrics
    calibrate` writes (isotonic regression on the development side of a seeded split, checked
    on the rest under ["split"]["held_out"]), fitted on a table with a score column and a 0/1
    label column, such as a faithfulness_frame that kept its labels.

        frame = llm_metrics.faithfulness_frame(df, context_columns=["context"])
        calibration = llm_metrics.calibrate(frame, label_column="label")
        json.dump(calibration, open("map.json", "w"))  # for `faithfulness --calibration`

    The arguments are calibrate's options (--split, --fraction, --seed, --group-column,
    --range-tolerance, --language, --positive-label). Rows with an empty score or label are left out.
    """
    extra = {} if range_tolerance is None else {"range_tolerance": range_tolerance}
    return cast(dict[str, Any], _core.calibrate(
        table, label_column=label_column, score_column=score_column, split=split,
        fraction=fraction, seed=seed, group_column=group_column, language=language,
        positive_label=_label_text(positive_label), **extra))


def report(table: Table, *, metric: str = "faithfulness", path: Optional[str] = None,
           jobs: int = 1, **settings: Any) -> str:
    """The self-contained HTML page of a table's scores that `llm-metrics <metric> --report`
    writes (every record, worst first, with each sentence's evidence), written to path when
    given; settings are the metric's, as for score().

        llm_metrics.report(df, context_columns=["context"], path="report.html")
    """
    page = cast(str, _core.report(metric, table, jobs=jobs, **settings))
    if path is not None:
        with open(path, "w", encoding="utf-8") as out:
            out.write(page)
    return page
