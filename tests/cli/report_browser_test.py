#!/usr/bin/env python3
"""The faithfulness HTML report in headless Chromium.

Writes the report of the bundled RAG example and of the FRANK validation set with the
llm-metrics tool, loads each in headless Chromium and checks that the page loads without a
console message, shows one record section per record and a histogram over all of them, that
every record shows its question and context (each context written out once) and the
worst-first index links every record lowest score first, that clicking a sentence opens its
attributed pieces, that each sentence has its best evidence beside it, that the index's
entries never overlap and nothing is wider than the window (at 1400 and 800 pixels), and that
following a piece's link opens the folded context it leads into. FRANK's page must stay under
3 MB.

Exits 77 (skipped for ctest) only when no Chromium is installed.
"""
import argparse
import csv
import html
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77

# Run in the page after load: opens the first sentence by a click, as a user would, and records
# what the layout then is in attributes that --dump-dom shows.
PROBE = """<script>
(function () {
  const d = document.querySelector('details.sentence');
  const pieces = d.querySelector('.pieces');
  const closedHeight = pieces.getBoundingClientRect().height;
  d.querySelector('summary').click();
  const openHeight = pieces.getBoundingClientRect().height;
  // Each sentence has its best evidence beside it: on its row, to its right.
  let beside = 'true';
  for (const tr of [...document.querySelectorAll('table.response tr')].slice(1, 200)) {
    const cells = tr.querySelectorAll('td');
    if (cells.length != 3) continue;
    const a = cells[0].querySelector('summary').getBoundingClientRect();
    const e = cells[2].getBoundingClientRect();
    if (!(Math.abs(a.top - e.top) < 8 && e.left >= a.right)) beside = 'false';
  }
  // The index's cells never overlap: each one's id and score stay inside it.
  let overlap = 'none';
  const items = [...document.querySelectorAll('ol.index li')];
  const boxes = items.map(li => li.getBoundingClientRect());
  items.forEach((li, i) => {
    for (const part of li.children) {
      const r = part.getBoundingClientRect();
      if (r.right > boxes[i].right + 0.5 || r.left < boxes[i].left - 0.5) overlap = 'part of ' + li.title;
    }
    for (let j = i + 1; j < boxes.length && j < i + 8; ++j) {
      const a = boxes[i], b = boxes[j];
      if (a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5)
        overlap = li.title + ' / ' + items[j].title;
    }
  });
  // Nothing runs past the window's right edge.
  const wide = String(document.documentElement.scrollWidth <= window.innerWidth);
  // A piece's link leads into its record's folded context: following it opens the fold.
  const link = d.querySelector('.pieces a');
  const target = document.getElementById(link.getAttribute('href').slice(1));
  const fold = target.closest('details');
  const foldWasOpen = fold.open;
  location.hash = link.getAttribute('href');
  const b = document.body.dataset;
  b.probeFoldOpened = String(!foldWasOpen && fold.open);
  b.probeOpen = String(d.open);
  b.probeClosedHeight = String(closedHeight);
  b.probeOpenHeight = String(openHeight);
  b.probeBeside = beside;
  b.probeOverlap = overlap;
  b.probeFits = wide;
})();
</script>"""


def chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


def dump_dom(browser, page, profile, width=None):
    args = [browser, "--headless", "--disable-gpu", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + profile, "--enable-logging=stderr", "--v=0",
            "--virtual-time-budget=5000", "--dump-dom", "file://" + page]
    if width is not None:
        args.insert(1, f"--window-size={width},1000")
    if os.getuid() == 0:
        args.insert(1, "--no-sandbox")  # Chromium refuses to run as root with its sandbox
    proc = subprocess.run(args, capture_output=True, text=True, timeout=120)
    return proc.returncode, proc.stdout, proc.stderr


class Failures:
    def __init__(self):
        self.messages = []

    def check(self, ok, message):
        if not ok:
            self.messages.append(message)
        return ok


def strip_tags(markup):
    return html.unescape(re.sub(r"<[^>]+>", "", markup))


def check_inputs_and_index(name, dom, table, question_column, context_columns, failures):
    """Every record shows its question and context (each context written out once on the
    page), and the worst-first index links every record, lowest score first."""
    sections = re.findall(r'<section class="record" id="([^"]+)" data-score="([^"]*)">(.*?)</section>',
                          dom, re.S)
    by_anchor = {anchor: (i, score, body) for i, (anchor, score, body) in enumerate(sections)}
    shown = {}  # context text -> its anchor
    for anchor, body in re.findall(r'<div class="context" id="(c\d+)">(.*?)</div>', dom, re.S):
        text = strip_tags(body).split(": ", 1)[1]
        failures.check(text not in shown, f"{name}: a context is written out twice")
        shown[text] = anchor
    for (anchor, _, body), row in zip(sections, table):
        folded = re.search(r'<details class="inputs"><summary>question and context</summary>(.*?)</details>',
                           body, re.S)
        if not failures.check(folded is not None, f"{name}: {anchor} shows no question and context"):
            return
        text = strip_tags(folded.group(1))
        if question_column and row[question_column]:
            failures.check(row[question_column] in text, f"{name}: {anchor} lacks its question")
        for column in context_columns:
            context = row[column]
            if not context:
                continue
            failures.check(context in shown,
                           f"{name}: the context of {anchor} ({column}) is not on the page")
            failures.check(context in text or f'href="#{shown.get(context)}"' in folded.group(1),
                           f"{name}: {anchor} neither shows nor links its {column} context")

    index = re.search(r'<ol class="index">(.*?)</ol>', dom, re.S)
    if not failures.check(index is not None, f"{name}: no worst-first index"):
        return
    links = re.findall(r'<a href="#([^"]+)">', index.group(1))
    failures.check(sorted(links) == sorted(by_anchor),
                   f"{name}: the index does not link every record once")
    scores = [float(by_anchor[a][1]) if by_anchor[a][1] not in ("", "NaN") else float("inf")
              for a in links if a in by_anchor]
    failures.check(scores == sorted(scores), f"{name}: the index is not worst first")
    # data-score has 4 decimals: records equal at that precision may still differ, and the
    # index orders them by the full score, so the first link is one of the lowest shown.
    lowest = min(sections, key=lambda s: float(s[1]) if s[1] not in ("", "NaN") else float("inf"))
    failures.check(bool(links) and by_anchor.get(links[0], (0, None))[1] == lowest[1],
                   f"{name}: the index starts at {links[:1]}, not at a worst record "
                   f"(score {lowest[1]}, e.g. {lowest[0]})")


def check_report(browser, tool, name, command, expected_records, work, failures, inputs=None):
    page = os.path.join(work, name + ".html")
    proc = subprocess.run([tool] + command + ["--report", page, "--progress", "never"],
                          capture_output=True, text=True, timeout=300)
    if not failures.check(proc.returncode == 0, f"{name}: llm-metrics failed: {proc.stderr}"):
        return
    result = json.loads(proc.stdout)
    failures.check(result.get("total_records") == expected_records,
                   f"{name}: total_records {result.get('total_records')}, expected {expected_records}")
    text = open(page, encoding="utf-8").read()
    size = os.path.getsize(page)
    # Pages of thousands of records must stay a file a browser opens at once.
    # The best piece's text beside every sentence takes about 0.8 MB of FRANK's page.
    failures.check(size < 3_000_000 or expected_records < 671,
                   f"{name}: the page is {size} bytes, over 3 MB")
    print(f"{name}: {expected_records} records, {size} bytes")
    failures.check(not re.search(r"""(src|href)\s*=\s*["']?(https?:)?//""", text),
                   f"{name}: the page refers to something on the network")

    code, dom, log = dump_dom(browser, page, tempfile.mkdtemp(dir=work))
    if not failures.check(code == 0 and "</html>" in dom,
                          f"{name}: Chromium failed ({code}) or dumped no DOM:\n{log[-2000:]}"):
        return
    console = [line for line in log.splitlines() if ":CONSOLE" in line]
    failures.check(not console, f"{name}: console messages:\n" + "\n".join(console))
    records = len(re.findall(r'<section class="record"', dom))
    failures.check(records == expected_records,
                   f"{name}: {records} record sections in the page, expected {expected_records}")
    bins = [int(m) for m in re.findall(r"<title>[0-9.]+ to [0-9.]+: (\d+) record\(s\)</title>", dom)]
    failures.check(len(bins) == 10 and sum(bins) == expected_records,
                   f"{name}: histogram bins {bins} do not hold {expected_records} records")
    sentences = len(re.findall(r'<details class="sentence"', dom))
    failures.check(sentences >= expected_records, f"{name}: only {sentences} sentences shown")
    if inputs is not None:
        check_inputs_and_index(name, dom, *inputs, failures)

    # The page after a click on its first sentence, in a wide and a narrow window.
    probe_page = os.path.join(work, name + "-probe.html")
    with open(probe_page, "w", encoding="utf-8") as f:
        f.write(text.replace("</body>", PROBE + "</body>"))
    for width in (1400, 800):
        code, dom, log = dump_dom(browser, probe_page, tempfile.mkdtemp(dir=work), width)
        if not failures.check(code == 0 and "data-probe-open" in dom,
                              f"{name}: the probe did not run:\n{log[-2000:]}"):
            return
        check_probe(f"{name} at {width} px", dom, failures)


def check_probe(name, dom, failures):
    probe = dict(re.findall(r'data-probe-([a-z-]+)="([^"]*)"', dom))
    failures.check(probe.get("open") == "true", f"{name}: a click did not open the sentence")
    failures.check(float(probe.get("closed-height", "1")) == 0.0,
                   f"{name}: a closed sentence shows its pieces ({probe})")
    failures.check(float(probe.get("open-height", "0")) > 0.0,
                   f"{name}: an opened sentence shows no pieces ({probe})")
    failures.check(probe.get("fold-opened") == "true",
                   f"{name}: following a piece's link did not open its folded context ({probe})")
    failures.check(probe.get("beside") == "true",
                   f"{name}: a sentence's best evidence is not beside it ({probe})")
    failures.check(probe.get("overlap") == "none",
                   f"{name}: index entries overlap: {probe.get('overlap')}")
    failures.check(probe.get("fits") == "true",
                   f"{name}: the page is wider than the window ({probe})")
    first = re.search(r'<details class="sentence"[^>]*>.*?</details>', dom, re.S)
    failures.check(first is not None and html.unescape(first.group(0)).count("<li") >= 2,
                   f"{name}: the first sentence lists no attributed pieces")


def read_table(path):
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--data-dir", required=True)
    args = parser.parse_args()

    browser = chromium()
    if browser is None:
        print("SKIP: no chromium on PATH (Debian package: chromium)")
        return SKIP

    examples = os.path.join(args.source_dir, "examples")
    frank = os.path.join(args.data_dir, "frank_valid.csv")
    failures = Failures()
    with tempfile.TemporaryDirectory(prefix="llm-metrics-report-") as work:
        frank_config = os.path.join(work, "frank.json")
        with open(frank_config, "w") as f:
            json.dump({"context_columns": ["context"],
                       "rag": {"faithfulness": {"use_nlp_model": True}}}, f)
        rag = os.path.join(examples, "rag.csv")
        check_report(browser, args.tool, "rag",
                     ["faithfulness", "--input", rag,
                      "--config", os.path.join(examples, "rag_config.json")],
                     4, work, failures, inputs=(read_table(rag), "question", ["retrieved", "wiki"]))
        check_report(browser, args.tool, "frank",
                     ["faithfulness", "--input", frank, "--config", frank_config, "--jobs", "2"],
                     671, work, failures, inputs=(read_table(frank), None, ["context"]))
    for m in failures.messages:
        print("FAIL:", m)
    if not failures.messages:
        print("OK: both reports load in", browser, "and show every record")
    return 1 if failures.messages else 0


if __name__ == "__main__":
    sys.exit(main())
