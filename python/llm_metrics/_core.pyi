"""Types of llm_metrics._core, the C++ extension (pybind11) under the package.

The public names are re-exported by llm_metrics; the names with a leading underscore, and
the *_part / *_check functions that llm_metrics.dask drives, are internal.
"""

from typing import Any, Literal, Mapping, Optional, Sequence, Union, overload

from .types import (
    BlancResult,
    Cell,
    Config,
    FaithfulnessResult,
    Part,
    ScoringFn,
    SentenceAttribution,
    SummacScores,
    Table,
)

__version__: str

def configure_models(nli_model: str = "builtin", threads: int = 0,
                     nli_precision: Literal["fp32", "int8"] = "fp32") -> None:
    """Chooses what the scoring models score with, process-wide.

    nli_model: "builtin" (builtin-v1, lexical overlap), "builtin-v1", "builtin-v2" (learned
    lexical alignment with WordNet, English only), "table:FILE" or a model directory
    (or a Hugging Face model id in the local cache); threads: BLAS threads of a transformer
    model (0: all cores); nli_precision: "fp32", or "int8" for a transformer model
    (ValueError otherwise).

        llm_metrics.configure_models("builtin")
    """

def release_models() -> None:
    """Lets go of the models the metric functions loaded (they stay loaded between calls, so
    that a Dask worker's partitions load a model once); a model is freed once nothing scoring
    holds it.

        llm_metrics.release_models()
    """

def score_pair(pair_text: str) -> float:
    """Scores one pair text with the configured backend.

        llm_metrics.score_pair(llm_metrics.make_pair_text("The cat sat.", "A cat sat."))
    """

def make_pair_text(premise: str, hypothesis: str) -> str:
    """The pair text a scoring function receives: "('premise', 'hypothesis')".

        llm_metrics.make_pair_text("The cat sat.", "A cat sat.")  # "('The cat sat.', 'A cat sat.')"
    """

def merge(parts: Sequence[Mapping[str, Any]]) -> dict[str, Any]:
    """The result of one call over all the parts, as `llm-metrics merge`.

        llm_metrics.merge([part_1_of_2, part_2_of_2])
    """

def metric_names() -> list[str]:
    """The metrics, by the names they are run under.

        llm_metrics.metric_names()  # ["faithfulness", "blanc"]
    """

def metric_parameters(metric: str) -> list[dict[str, Any]]:
    """The settings of a metric: name, kind, help, required, default.

        [p["name"] for p in llm_metrics._core.metric_parameters("blanc")]
    """

def record_columns(metric: str) -> list[str]:
    """The entries of a per-record result of the metric, in order."""

def score(metric: str, table: Table, *, jobs: int = 1, **settings: Any) -> dict[str, Any]:
    """The metric's result over a table, as `llm-metrics <metric>` prints it.

        llm_metrics._core.score("faithfulness", table, config={"context_columns": ["context"]})
    """

class ColumnError(KeyError, AttributeError):
    """A column the table does not have: a KeyError and an AttributeError; str() is the
    message."""

def flat(
    metric: str, table: Table, *, level: str = "record", jobs: int = 1, **settings: Any
) -> dict[str, Any]:
    """The metric's per-record (level="record") or per-sentence table: {"columns", "rows",
    "scorer", "table_rows", "skipped_rows"}, as `--format csv` and `--sentences` write them;
    table_rows holds the table row (0-based) of each row's record.

        llm_metrics._core.flat("faithfulness", table, context_columns=["context"])["columns"]
    """

def part(
    metric: str, table: Table, *, jobs: int = 1, validate: bool = True, **settings: Any
) -> Part:
    """The part of one table: every per-record result, as `--shard 1/1` writes it."""

def evaluate(
    metric: str, table: Table, *, label_column: str, threshold: float = 0.5,
    labels: str = "auto", seed: int = 42, resamples: int = 1000, page: bool = False,
    jobs: int = 1, positive_label: Optional[str] = None, **settings: Any
) -> tuple[dict[str, Any], Optional[str]]:
    """(figures, page): `llm-metrics evaluate <metric>` over a table with a label column."""

def report(metric: str, table: Table, *, jobs: int = 1, **settings: Any) -> str:
    """The HTML page `llm-metrics <metric> --report` writes, of a table."""

def calibrate(
    table: Table, *, label_column: str, score_column: str = "faithfulness", split: str = "dev",
    fraction: float = 0.5, seed: int = 42, group_column: Optional[str] = None,
    range_tolerance: float = ..., language: str = "en", positive_label: Optional[str] = None
) -> dict[str, Any]:
    """The map `llm-metrics calibrate` writes, fitted on a table of scores and labels."""

def check(metric: str, table: Table, *, load_models: bool = False, **settings: Any) -> None:
    """Raises what score() would raise on this table before scoring any record."""

def record_key(arg0: Cell, /) -> str: ...
def _roundtrip(arg0: Any, /) -> Any: ...
def _table_roundtrip(arg0: Table, /) -> list[dict[str, Any]]: ...
def _raise_error(arg0: str, arg1: str, /) -> None: ...

class Corvisk:
    """The faithfulness detector: scores response sentences against pieces of context.

        detector = llm_metrics.Corvisk()            # None: the configured backend
        matrices, splits, score = detector.generate_score(
            ["The cat sat on the mat."], ["The cat sat."], summac_style=True)
    """

    def __init__(self, scoring_fn: Optional[ScoringFn] = None, max_seq_length: int = 512) -> None: ...
    @property
    def scoring_fn(self) -> ScoringFn: ...
    @property
    def max_seq_length(self) -> int: ...
    def break_context(
        self, context: str, *, n_gram: int = 1, n_skip: int = 1, all_possible: bool = False
    ) -> list[str]:
        """The pieces of a context: windows of n_gram sentences every n_skip sentences.

            llm_metrics.Corvisk().break_context("A. B. C.", n_gram=2)
        """
    def compute_summac_score(
        self,
        raw_batch: Sequence[tuple[str, str]],
        *,
        pool_mode: str = "avg",
        return_matrix: bool = False,
        n_gram: int = 2,
        n_skip: int = 2,
        all_possible: bool = False,
    ) -> SummacScores:
        """SummaC-style scores of (context, response) pairs.

            llm_metrics.Corvisk().compute_summac_score([("The cat sat.", "The cat sat.")])
        """
    def is_single_fact_repsonse(self, input_text: str) -> bool: ...
    def compute_direct_scores(self, raw_batch: Sequence[tuple[str, str]]) -> list[float]:
        """One score per (context, response) pair, each scored whole.

            llm_metrics.Corvisk().compute_direct_scores([("The cat sat.", "A cat sat.")])
        """
    @overload
    def generate_score(
        self,
        contexts: Sequence[str],
        responses: list[str],
        *,
        summac_style: Literal[True],
        n_gram: int = 2,
        n_skip: int = 2,
        all_possible: bool = False,
        compare_with_direct_score: bool = True,
        direct_compare_threshold: float = 0.3,
        add_question_if_not_sentence: bool = False,
        questions: Optional[Sequence[str]] = None,
    ) -> tuple[list[list[list[float]]], list[tuple[list[str], list[str]]], float]:
        """With summac_style, (value_matrices, context_response, score); else the direct
        scores. Question prefixes are written into `responses`.

            matrices, splits, score = llm_metrics.Corvisk().generate_score(
                ["The cat sat."], ["The cat sat."], summac_style=True)
        """
    @overload
    def generate_score(
        self,
        contexts: Sequence[str],
        responses: list[str],
        *,
        summac_style: Literal[False] = False,
        n_gram: int = 2,
        n_skip: int = 2,
        all_possible: bool = False,
        compare_with_direct_score: bool = True,
        direct_compare_threshold: float = 0.3,
        add_question_if_not_sentence: bool = False,
        questions: Optional[Sequence[str]] = None,
    ) -> list[float]: ...
    @overload
    def generate_score(
        self,
        contexts: Sequence[str],
        responses: list[str],
        *,
        summac_style: bool,
        n_gram: int = 2,
        n_skip: int = 2,
        all_possible: bool = False,
        compare_with_direct_score: bool = True,
        direct_compare_threshold: float = 0.3,
        add_question_if_not_sentence: bool = False,
        questions: Optional[Sequence[str]] = None,
    ) -> Union[
        list[float], tuple[list[list[list[float]]], list[tuple[list[str], list[str]]], float]
    ]: ...
    def generate_score_auto_ngram(
        self,
        contexts: Sequence[str],
        responses: Sequence[str],
        *,
        summac_style: bool = False,
        n_gram_list: Sequence[int] = [2, 3, 4, 5, 6],
        n_skip: int = 2,
        all_possible: bool = False,
    ) -> Optional[SummacScores]: ...
    def score_pieces(self, premises: Sequence[str], hypotheses: Sequence[str]) -> list[list[float]]:
        """The score matrix of every premise (rows) against every hypothesis (columns).

            llm_metrics.Corvisk().score_pieces(["The cat sat."], ["A cat sat.", "A dog ran."])
        """

class Veltrane:
    """The faithfulness metric over input (context) and output (response) tables.

        metric = llm_metrics.Veltrane({"context_columns": ["context"]}, "rag", ["r1"])
        result = metric.compute([{"context": "The cat sat on the mat."}],
                                [{"response": "The cat sat."}])
        result["metric_value"]

    One object serves one call at a time.
    """

    def __init__(
        self,
        config: Optional[Config] = None,
        metric_group_type: Optional[str] = None,
        record_ids: Optional[Sequence[str]] = None,
    ) -> None: ...
    config: Config
    metric_group_type: Optional[str]
    record_ids: Optional[list[str]]
    context_columns: list[str]
    question_column: Optional[str]
    record_level: bool
    n_grams: int
    n_skip: int
    attributions_count: int
    use_cpu_model: bool
    use_nlp_model: bool
    @property
    def scoring_fn(self) -> ScoringFn: ...
    @scoring_fn.setter
    def scoring_fn(self, fn: Optional[ScoringFn]) -> None: ...
    @property
    def detector(self) -> Union[Corvisk, Literal["FaithfulnessHFDetector"], None]: ...
    def initialize(self) -> None: ...
    def validate(self, sources: Table, predictions: Table) -> list[dict[str, Any]]:
        """Checks the tables as compute does; returns the input table with blank cells
        missing (the caller's table is not changed).

            metric.validate([{"context": "The cat sat."}], [{"response": "The cat sat."}])
        """
    def compute(self, sources: Table, predictions: Table) -> FaithfulnessResult:
        """The metric over an input table (sources) and an output table (predictions).

            metric.compute([{"context": "The cat sat."}], [{"response": "The cat sat."}])
        """
    def compute_faithfulness_for_record(
        self, contexts: Sequence[Cell], response: Sequence[Cell], question: Cell = None
    ) -> tuple[float, list[SentenceAttribution]]:
        """Record scoring of one record: (faithfulness, per-sentence attributions).

            score, sentences = metric.compute_faithfulness_for_record(
                ["The cat sat on the mat."], ["The cat sat."])
        """
    def compute_faithfulness_row(
        self, contexts: Sequence[Cell], response: Sequence[Cell], question: Cell = None
    ) -> tuple[float, list[SentenceAttribution]]:
        """Row scoring of one record (needs the detector a row-scoring compute builds)."""
    def evaluate_faithfulness_per_row(
        self,
        detector: Corvisk,
        context: str,
        response: str,
        *,
        n_gram: int = 1,
        n_skip: int = 1,
        all_possible: bool = False,
        questions: Sequence[str] = [],
        feature_name: Optional[str] = None,
    ) -> tuple[list[float], Optional[str], list[str]]:
        """(scores, feature_name, piece_texts) of one context cell against one response.

            scores, name, pieces = metric.evaluate_faithfulness_per_row(
                llm_metrics.Corvisk(), "The cat sat. It ran.", "The cat sat.")
        """
    @staticmethod
    def compute_faithfulness_array(
        local_exps: Sequence[Mapping[str, Any]], attribute: str = "faithfulness"
    ) -> list[float]:
        """The `attribute` of every entry, NaN where absent.

            llm_metrics.Veltrane.compute_faithfulness_array([{"faithfulness": 0.5}])
        """
    def compare(self, s1: str, s2: str) -> bool: ...

class BlancScore:
    """The BLANC-help metric, as the host drives it.

        metric = llm_metrics.BlancScore()
        metric.initialize({"configuration": {"record_level": True}})
        result = metric.compute(predictions=[{"summary": "The cat sat."}],
                                references=[{"document": "The cat sat on the mat."}])
    """

    def __init__(self) -> None: ...
    def initialize(
        self, configuration: Optional[Mapping[str, Any]] = None, options: Optional[Mapping[str, Any]] = None
    ) -> None: ...
    def add(
        self,
        sources: Optional[Table] = None,
        predictions: Optional[Table] = None,
        references: Optional[Table] = None,
        options: Optional[Mapping[str, Any]] = None,
    ) -> None: ...
    def add_batch(
        self,
        sources: Optional[Table] = None,
        predictions: Optional[Table] = None,
        references: Optional[Table] = None,
        options: Optional[Mapping[str, Any]] = None,
    ) -> None: ...
    def compute(
        self,
        sources: Optional[Table] = None,
        predictions: Optional[Table] = None,
        references: Optional[Table] = None,
        options: Optional[Mapping[str, Any]] = None,
    ) -> BlancResult: ...
    def get_metric_type(self) -> str: ...
    def get_metric_group_type(self) -> list[str]: ...
