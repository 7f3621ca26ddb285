"""Types of llm_metrics.dask: the table-level functions over a dask DataFrame.

    import dask.dataframe as dd
    import llm_metrics.dask

    ddf = dd.read_csv("records.csv", dtype=str, keep_default_na=False, na_values=[""])
    result = llm_metrics.dask.faithfulness(ddf, config={"context_columns": ["context"]})
"""

from typing import Callable, Literal, Optional, Sequence, Union, overload

import dask.dataframe
from dask.delayed import Delayed

from .types import BlancResult, Config, FaithfulnessResult

__all__ = ["blanc", "blanc_records", "faithfulness", "faithfulness_records"]

@overload
def faithfulness(
    ddf: dask.dataframe.DataFrame,
    *,
    config: Optional[Config] = None,
    context_columns: Optional[Sequence[str]] = None,
    question_column: Optional[str] = None,
    record_level: bool = False,
    mode: Optional[Literal["record", "row"]] = None,
    response_column: str = "response",
    id_column: Optional[str] = None,
    metric_group: str = "rag",
    nli_model: str = "builtin",
    nli_precision: Literal["fp32", "int8"] = "fp32",
    scoring_fn: Optional[Callable[..., float]] = None,
    batch_scoring_fn: Optional[Callable[[list[tuple[str, str]]], Sequence[float]]] = None,
    language: Optional[str] = None,
    jobs: int = 1,
    compute: Literal[True] = True,
) -> FaithfulnessResult:
    """llm_metrics.faithfulness over a dask DataFrame, one partition per task; with
    compute=False, a dask Delayed of the result dict.

        llm_metrics.dask.faithfulness(ddf, config={"context_columns": ["context"]})
    """

@overload
def faithfulness(
    ddf: dask.dataframe.DataFrame,
    *,
    config: Optional[Config] = None,
    context_columns: Optional[Sequence[str]] = None,
    question_column: Optional[str] = None,
    record_level: bool = False,
    mode: Optional[Literal["record", "row"]] = None,
    response_column: str = "response",
    id_column: Optional[str] = None,
    metric_group: str = "rag",
    nli_model: str = "builtin",
    nli_precision: Literal["fp32", "int8"] = "fp32",
    scoring_fn: Optional[Callable[..., float]] = None,
    batch_scoring_fn: Optional[Callable[[list[tuple[str, str]]], Sequence[float]]] = None,
    language: Optional[str] = None,
    jobs: int = 1,
    compute: Literal[False],
) -> Delayed: ...
@overload
def faithfulness(
    ddf: dask.dataframe.DataFrame,
    *,
    config: Optional[Config] = None,
    context_columns: Optional[Sequence[str]] = None,
    question_column: Optional[str] = None,
    record_level: bool = False,
    mode: Optional[Literal["record", "row"]] = None,
    response_column: str = "response",
    id_column: Optional[str] = None,
    metric_group: str = "rag",
    nli_model: str = "builtin",
    nli_precision: Literal["fp32", "int8"] = "fp32",
    scoring_fn: Optional[Callable[..., float]] = None,
    batch_scoring_fn: Optional[Callable[[list[tuple[str, str]]], Sequence[float]]] = None,
    language: Optional[str] = None,
    jobs: int = 1,
    compute: bool,
) -> Union[FaithfulnessResult, Delayed]: ...
@overload
def blanc(
    ddf: dask.dataframe.DataFrame,
    *,
    document_column: str,
    summary_column: str,
    id_column: Optional[str] = None,
    config: Optional[Config] = None,
    mlm: str = "builtin",
    record_level: bool = False,
    language: Optional[str] = None,
    jobs: int = 1,
    compute: Literal[True] = True,
) -> BlancResult:
    """llm_metrics.blanc over a dask DataFrame, one partition per task.

        llm_metrics.dask.blanc(ddf, document_column="document", summary_column="summary")
    """

@overload
def blanc(
    ddf: dask.dataframe.DataFrame,
    *,
    document_column: str,
    summary_column: str,
    id_column: Optional[str] = None,
    config: Optional[Config] = None,
    mlm: str = "builtin",
    record_level: bool = False,
    language: Optional[str] = None,
    jobs: int = 1,
    compute: Literal[False],
) -> Delayed: ...
@overload
def blanc(
    ddf: dask.dataframe.DataFrame,
    *,
    document_column: str,
    summary_column: str,
    id_column: Optional[str] = None,
    config: Optional[Config] = None,
    mlm: str = "builtin",
    record_level: bool = False,
    language: Optional[str] = None,
    jobs: int = 1,
    compute: bool,
) -> Union[BlancResult, Delayed]: ...
def faithfulness_records(
    ddf: dask.dataframe.DataFrame,
    *,
    config: Optional[Config] = None,
    context_columns: Optional[Sequence[str]] = None,
    question_column: Optional[str] = None,
    record_level: bool = False,
    mode: Optional[Literal["record", "row"]] = None,
    response_column: str = "response",
    id_column: Optional[str] = None,
    metric_group: str = "rag",
    nli_model: str = "builtin",
    nli_precision: Literal["fp32", "int8"] = "fp32",
    scoring_fn: Optional[Callable[..., float]] = None,
    batch_scoring_fn: Optional[Callable[[list[tuple[str, str]]], Sequence[float]]] = None,
    language: Optional[str] = None,
    jobs: int = 1,
) -> dask.dataframe.DataFrame:
    """The per-record results (record_id, faithfulness, faithfulness_attributions), lazy.

        llm_metrics.dask.faithfulness_records(ddf, config={...}).to_parquet("records/")
    """

def blanc_records(
    ddf: dask.dataframe.DataFrame,
    *,
    document_column: str,
    summary_column: str,
    id_column: Optional[str] = None,
    config: Optional[Config] = None,
    mlm: str = "builtin",
    language: Optional[str] = None,
    jobs: int = 1,
) -> dask.dataframe.DataFrame:
    """The per-record BLANC scores (record_id, blanc), lazy.

        llm_metrics.dask.blanc_records(ddf, document_column="document", summary_column="summary")
    """
