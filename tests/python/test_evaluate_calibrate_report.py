"""llm_metrics.evaluate, calibrate and report against the command line's evaluate, calibrate
and --report on the same tables."""

import json
import subprocess

import pytest

import llm_metrics
from conftest import BINARY_DIR, DAILYNEWS, FRANK, read_csv

pd = pytest.importorskip("pandas")

CONTEXT = {"context_columns": ["context"]}


@pytest.mark.parametrize("path,flags,kwargs", [
    (FRANK, ["--config", "{config}"], dict(config=CONTEXT)),
    (FRANK, ["--config", "{config}", "--threshold", "0.7", "--labels", "binary", "--seed", "7"],
     dict(config=CONTEXT, threshold=0.7, labels="binary", seed=7)),
    (DAILYNEWS, ["--document-column", "document", "--summary-column", "summary"],
     dict(metric="blanc", document_column="document", summary_column="summary")),
], ids=["faithfulness", "faithfulness-options", "blanc-numeric"])
def test_evaluate_gives_the_command_lines_figures(cli, tmp_path, path, flags, kwargs):
    rows = read_csv(path).head(60 if path == FRANK else 20)
    csv = tmp_path / "rows.csv"
    rows.to_csv(csv, index=False)
    (tmp_path / "config.json").write_text(json.dumps(CONTEXT))
    metric = kwargs.get("metric", "faithfulness")
    label = "label" if path == FRANK else "human_score"
    printed = cli("evaluate", metric, "--input", csv, "--label-column", label,
                  "--resamples", "50",
                  *[f.format(config=tmp_path / "config.json") for f in flags])
    got = llm_metrics.evaluate(rows, label_column=label, resamples=50, **kwargs)
    assert json.dumps(got) == json.dumps(printed)


def test_evaluate_writes_its_page_and_names_bad_labels(frank, tmp_path):
    rows = frank.head(30).copy()
    page = tmp_path / "evaluation.html"
    figures = llm_metrics.evaluate(rows, label_column="label", config=CONTEXT, resamples=0,
                                   report=str(page))
    assert figures["skipped"] == {"missing_label": 0, "missing_score": 0}
    assert page.read_text().startswith("<!DOCTYPE html>")
    rows.loc[rows.index[3], "label"] = "yes"
    with pytest.raises(ValueError, match=r"label column 'label', row 4 \(record '.+'\): "
                                         r"'yes' is not a number"):
        llm_metrics.evaluate(rows, label_column="label", config=CONTEXT)
    with pytest.raises(KeyError, match="label column 'verdict' not in the table"):
        llm_metrics.evaluate(rows, label_column="verdict", config=CONTEXT)


def test_evaluate_leaves_out_the_rows_on_bad_row_skips(frank):
    rows = frank.head(40).copy()
    rows.loc[rows.index[5], "response"] = None
    figures = llm_metrics.evaluate(rows, label_column="label", config=CONTEXT, resamples=0,
                                   on_bad_row="skip")
    assert figures["records"] == 39
    assert figures == llm_metrics.evaluate(rows.drop(index=rows.index[5]), label_column="label",
                                           config=CONTEXT, resamples=0)


@pytest.mark.parametrize("flags,kwargs", [
    ([], {}),
    (["--split", "all"], dict(split="all")),
    (["--fraction", "0.6", "--seed", "3", "--group-column", "doc"],
     dict(fraction=0.6, seed=3, group_column="doc")),
], ids=["dev-split", "all", "groups"])
def test_calibrate_fits_the_command_lines_map(tmp_path, flags, kwargs):
    binary = BINARY_DIR / "bin" / "llm-metrics"
    if not binary.exists():
        pytest.skip(f"{binary} not built")
    scores = pd.DataFrame({
        "faithfulness": [round((i * 37 % 100) / 100, 2) for i in range(80)],
        "label": [int((i * 37 % 100) > 40 or i % 7 == 0) for i in range(80)],
        "doc": [f"d{i // 4}" for i in range(80)]})
    csv = tmp_path / "scores.csv"
    scores.to_csv(csv, index=False)
    out = tmp_path / "map.json"
    done = subprocess.run([str(binary), "calibrate", "--scores", str(csv), "--label-column",
                           "label", "--output", str(out), *flags],
                          capture_output=True, text=True, check=False)
    assert done.returncode == 0, done.stderr
    written = json.loads(out.read_text())
    fitted = llm_metrics.calibrate(scores, label_column="label", **kwargs)
    assert fitted["fitted_on"].pop("file") == "the table"
    written["fitted_on"].pop("file")
    assert json.dumps(fitted) == json.dumps(written)


def test_calibrate_names_what_it_cannot_use():
    with pytest.raises(KeyError, match="column 'label' is not in the table"):
        llm_metrics.calibrate([{"faithfulness": 0.5}], label_column="label")
    with pytest.raises(ValueError, match="split must be 'dev' or 'all'"):
        llm_metrics.calibrate([{"faithfulness": 0.5, "label": 1}], label_column="label",
                              split="half")


def test_report_is_the_command_lines_page(frank, tmp_path):
    binary = BINARY_DIR / "bin" / "llm-metrics"
    if not binary.exists():
        pytest.skip(f"{binary} not built")
    rows = frank.head(12)
    csv = tmp_path / "rows.csv"
    rows.to_csv(csv, index=False)
    (tmp_path / "config.json").write_text(json.dumps(CONTEXT))
    page = tmp_path / "cli.html"
    done = subprocess.run([str(binary), "faithfulness", "--input", str(csv), "--config",
                           str(tmp_path / "config.json"), "--report", str(page),
                           "--output", str(tmp_path / "out.json"), "--progress", "never"],
                          capture_output=True, text=True, check=False)
    assert done.returncode == 0, done.stderr
    written = tmp_path / "py.html"
    html = llm_metrics.report(rows, config=CONTEXT, path=str(written))
    assert written.read_text() == html
    assert html == page.read_text().replace(f"input: {csv}", "input: the table")
    with pytest.raises(ValueError, match="metric 'blanc' has no report"):
        llm_metrics.report(rows, metric="blanc", document_column="context",
                           summary_column="response")


@pytest.mark.parametrize("flip,positive", [
    (lambda y: 1 - y, 0),                                         # 1 means hallucinated
    (lambda y: y.map({1: "supported", 0: "unsupported"}), "supported"),
    (lambda y: y.astype(bool), True),
], ids=["inverted", "text", "flags"])
def test_positive_label_names_the_supported_label(cli, frank, tmp_path, flip, positive):
    rows = frank.head(60).copy()
    labels = rows["label"].astype(int)
    expected = llm_metrics.evaluate(rows, label_column="label", config=CONTEXT, resamples=0)
    rows["label"] = flip(labels)
    got = llm_metrics.evaluate(rows, label_column="label", config=CONTEXT, resamples=0,
                               positive_label=positive)
    assert got == expected
    frame = llm_metrics.faithfulness_frame(rows, **CONTEXT)
    assert llm_metrics.calibrate(frame, label_column="label", positive_label=positive) == \
        llm_metrics.calibrate(frame.assign(label=labels.values), label_column="label")
