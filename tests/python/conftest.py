"""Common fixtures: the built command line, the bundled labelled sets, and a comparison that reads
the Python result the way the command line prints it (NaN as JSON null)."""

import json
import math
import os
import subprocess
from pathlib import Path

import pytest

BINARY_DIR = Path(os.environ.get("LLM_METRICS_BINARY_DIR", "build"))
# The labelled sets ship with the repository; the tests read nothing outside it.
EVAL_DIR = Path(__file__).resolve().parents[2] / "data" / "eval"
FRANK = EVAL_DIR / "frank_valid.csv"
DAILYNEWS = EVAL_DIR / "dailynews_300.csv"

# The two faithfulness modes, with per-record results so that every record is compared.
RECORD_SCORING = {"context_columns": ["context"], "record_level": True}
ROW_SCORING = {"context_columns": ["context"], "record_level": True,
               "rag": {"faithfulness": {"use_nlp_model": True}}}


def read_csv(path):
    """A CSV file as the command line reads it: every cell text, an empty field missing."""
    pd = pytest.importorskip("pandas")
    return pd.read_csv(path, dtype=str, keep_default_na=False, na_values=[""])


def as_printed(value):
    """`value` as the command line's JSON output reads back: NaN becomes None."""
    if isinstance(value, float) and math.isnan(value):
        return None
    if isinstance(value, dict):
        return {k: as_printed(v) for k, v in value.items()}
    if isinstance(value, list):
        return [as_printed(v) for v in value]
    return value


def same_as_printed(result, printed):
    """Equal values and the same key order at every level."""
    got = as_printed(result)
    assert got == printed
    assert json.dumps(got) == json.dumps(printed)


@pytest.fixture(scope="session")
def cli(tmp_path_factory):
    """Runs `llm-metrics <args>` and returns its result map."""
    binary = BINARY_DIR / "bin" / "llm-metrics"
    if not binary.exists():
        pytest.skip(f"{binary} not built")
    scratch = tmp_path_factory.mktemp("cli")

    def run(command, *args, config=None):
        argv = [str(binary), command, *map(str, args), "--progress", "never"]
        if config is not None:
            path = scratch / f"config{len(list(scratch.iterdir()))}.json"
            path.write_text(json.dumps(config))
            argv += ["--config", str(path)]
        done = subprocess.run(argv, capture_output=True, text=True, check=False)
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout)

    return run


@pytest.fixture(scope="session")
def frank():
    return read_csv(FRANK)


@pytest.fixture(scope="session")
def dailynews():
    return read_csv(DAILYNEWS)
