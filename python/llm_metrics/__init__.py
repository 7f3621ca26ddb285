"""llm-metrics: faithfulness and BLANC scores for text written by large language models.

    import llm_metrics
    result = llm_metrics.faithfulness(df, config={...})

The functions take a pandas DataFrame or a list of dicts and return plain dicts and lists in
the order the C++ metrics produce them. Errors keep their kind: ValueError, KeyError,
TypeError, IndexError, ImportError, AssertionError, AttributeError, RuntimeError.
"""

from ._core import __version__, configure_models, make_pair_text, score_pair

__all__ = ["__version__", "configure_models", "make_pair_text", "score_pair"]
