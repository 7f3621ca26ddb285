"""The types of the package's arguments and results, for annotations:

    from llm_metrics.types import FaithfulnessResult, Table

    def mean_score(table: Table) -> float:
        result: FaithfulnessResult = llm_metrics.faithfulness(
            table, config={"context_columns": ["context"]})
        return result["metric_value"]

The results are plain dicts; these TypedDicts name their keys and value types.
"""

from typing import (
    TYPE_CHECKING,
    Any,
    Callable,
    Literal,
    Mapping,
    NotRequired,
    Optional,
    Sequence,
    TypeAlias,
    TypedDict,
    Union,
)

if TYPE_CHECKING:
    from pandas import DataFrame
else:
    try:
        from pandas import DataFrame
    except ImportError:  # pandas is optional: a table is then a list of records

        class DataFrame:
            """Stands for pandas.DataFrame where pandas is not installed."""

__all__ = [
    "Attribution",
    "BlancRecord",
    "BlancResult",
    "Cell",
    "Config",
    "FaithfulnessRecord",
    "FaithfulnessResult",
    "Part",
    "ScoringFn",
    "SentenceAttribution",
    "SummacScores",
    "Table",
]

# A cell of a table: text, a number, or a missing value (None; a float NaN and pandas.NA are
# missing too).
Cell: TypeAlias = Union[str, int, float, bool, None]
# A table: a pandas DataFrame, or a list of records keyed by column name.
Table: TypeAlias = Union[DataFrame, Sequence[Mapping[str, Cell]]]
# A metric configuration, as the command line's --config file holds it (JSON-like values,
# and Python callables where a scoring function is expected).
Config: TypeAlias = dict[str, Any]
# A scoring function of the metric's configuration: a pair text "('premise', 'hypothesis')"
# (make_pair_text) to a score in [0, 1].
ScoringFn: TypeAlias = Callable[[str], float]


class Attribution(TypedDict):
    """One context column's support of one response sentence."""

    feature_name: Optional[str]
    feature_values: list[str]
    veltranes: list[float]
    # For a column of passages (a list in each cell): the passage of each piece, from 0.
    passages: NotRequired[list[int]]


class SentenceAttribution(TypedDict):
    """One response sentence: its score and the pieces of context that support it."""

    output_text: str
    veltrane: float  # NaN for a sentence without a content word (no_claim)
    attributions: list[Attribution]
    no_claim: NotRequired[bool]


class FaithfulnessRecord(TypedDict):
    record_id: str
    faithfulness: float
    faithfulness_attributions: list[SentenceAttribution]
    # A response whose sentences hold no content word: no score (NaN).
    no_claim: NotRequired[bool]
    # With language="auto": the language the record was read in.
    language: NotRequired[str]


class RecordsWithoutScore(TypedDict):
    count: int
    records: list[str]


class FaithfulnessResult(TypedDict):
    """The result of llm_metrics.faithfulness: the aggregates are over the records with a
    score; those without one are named under records_without_score."""

    metric_value: float
    mean: float
    min: float
    max: float
    total_records: int
    records_without_score: NotRequired[RecordsWithoutScore]
    # With the configuration's record_level.
    record_level_metrics: NotRequired[list[FaithfulnessRecord]]


class BlancRecord(TypedDict):
    record_id: str
    blanc: float


class BlancResult(TypedDict):
    """The result of llm_metrics.blanc; a failure while scoring gives only "error"."""

    scores: NotRequired[list[float]]
    masked_lm: NotRequired[str]
    metric_value: NotRequired[float]
    mean: NotRequired[float]
    min: NotRequired[float]
    max: NotRequired[float]
    std: NotRequired[float]
    total_records: NotRequired[int]
    record_level_metrics: NotRequired[list[BlancRecord]]
    error: NotRequired[Any]


class Part(TypedDict):
    """One shard of a run, as `llm-metrics faithfulness --shard K/N` writes it."""

    llm_metrics_part: int
    metric: Literal["faithfulness", "blanc"]
    shard: list[int]
    total_records: int
    record_level: bool
    extra: dict[str, Any]
    error: Any
    records: list[dict[str, Any]]


class SummacScores(TypedDict):
    value_matrices: list[list[list[float]]]
    context_response: list[tuple[list[str], list[str]]]
    scores: list[float]

