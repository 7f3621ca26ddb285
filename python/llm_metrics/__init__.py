"""llm-metrics: faithfulness and BLANC scores for text written by large language models.

    import pandas as pd
    import llm_metrics

    df = pd.read_csv("records.csv", keep_default_na=False, na_values=[""])
    result = llm_metrics.faithfulness(df, config={"context_columns": ["context"]})
    result["metric_value"], result["total_records"]

The table-level functions read a table as the command line reads its input file and return
exactly the result map `llm-metrics faithfulness` / `llm-metrics blanc` prints, as plain
dicts and lists in the same key order (NaN stays a float NaN). A table is a pandas DataFrame
or a list of dicts; None, float NaN and pandas.NA in a cell are missing values.

Errors keep their kind and message: ValueError, KeyError, TypeError, IndexError,
ImportError, AssertionError, AttributeError, and RuntimeError for general errors.

The C++ side scores without the GIL, so Python threads scoring at once run in parallel.
For Dask DataFrames, see llm_metrics.dask.
"""

from typing import Any, Optional, cast

from . import _core
from ._core import (
    BlancScore,
    Corvisk,
    Veltrane,
    __version__,
    configure_models,
    make_pair_text,
    merge,
    metric_names,
    score_pair,
)
from .types import BlancResult, Config, FaithfulnessResult, Table

__all__ = [
    "BlancScore",
    "Corvisk",
    "Veltrane",
    "__version__",
    "blanc",
    "configure_models",
    "faithfulness",
    "make_pair_text",
    "merge",
    "metric_names",
    "score",
    "score_pair",
]


def faithfulness(table: Table, *, config: Config, response_column: str = "response",
                 id_column: Optional[str] = None, metric_group: str = "rag",
                 nli_model: str = "builtin", jobs: int = 1,
                 max_sentences: int = 10000) -> FaithfulnessResult:
    """The faithfulness metric over a table, as `llm-metrics faithfulness` computes it.

        table = [{"id": "r1", "context": "The cat sat on the mat.", "response": "The cat sat."}]
        result = llm_metrics.faithfulness(table, config={"context_columns": ["context"],
                                                         "record_level": True})
        result["metric_value"], result["record_level_metrics"][0]["faithfulness"]

    table: a pandas DataFrame or a list of dicts. The response column is the output table,
        the id column (default: "id" when the table has one, else the row numbers "1", "2",
        ...) gives the record identifiers, and every other column is the input table.
    config: the metric configuration (a dict, as the command line's --config file holds);
        a Python callable under <group>.faithfulness.scoring_fn scores the pair texts.
    metric_group: the group the metric's settings are read from.
    nli_model: "builtin", "table:FILE" or a model directory (kept loaded while later calls
        ask for the same one).
    jobs: threads (1 to 4096, else ValueError) taking chunks of records from one queue; any number gives the same
        result.
    max_sentences: most sentences a record's response or context may have; a longer record
        is a ValueError naming it (every response sentence is scored against every context
        piece, so such a record would take minutes).
    """
    return cast(FaithfulnessResult, _core.score(
        "faithfulness", table, config=config, response_column=response_column,
        id_column=id_column, metric_group=metric_group, nli_model=nli_model, jobs=jobs,
        max_sentences=max_sentences))


def blanc(table: Table, *, document_column: str, summary_column: str,
          id_column: Optional[str] = None, config: Optional[Config] = None,
          mlm: str = "builtin", record_level: bool = False, jobs: int = 1) -> BlancResult:
    """BLANC-help scores of summaries against their documents, as `llm-metrics blanc`.

        table = [{"document": "The cat sat on the mat. It purred.", "summary": "A cat sat."}]
        result = llm_metrics.blanc(table, document_column="document",
                                   summary_column="summary", record_level=True)
        result["metric_value"], result["record_level_metrics"][0]["blanc"]

    The summary column is the predictions and the document column the references; the id
    column (default: "id" when present, else row numbers) gives the record identifiers.
    mlm: "builtin" or a masked-LM model directory (a process-wide choice).
    record_level: one score per record as well (sets config["record_level"]).
    A failure while scoring gives the metric's error record {"error": ...}, as on the
    command line.
    """
    return cast(BlancResult, _core.score(
        "blanc", table, document_column=document_column, summary_column=summary_column,
        id_column=id_column, config=config, mlm=mlm, record_level=record_level, jobs=jobs))


def score(metric: str, table: Table, *, jobs: int = 1, **settings: Any) -> dict[str, Any]:
    """Any metric of metric_names() over a table, as `llm-metrics <metric>` computes it.

    settings: the metric's settings by name (its subcommand's options with underscores,
        e.g. response_column="answer"); _core.metric_parameters(metric) lists them.
    """
    return _core.score(metric, table, jobs=jobs, **settings)
