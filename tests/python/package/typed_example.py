"""A typed user of the installed package: mypy --strict checks it against the stubs, and it
runs as a script."""

from typing import Optional

import llm_metrics
from llm_metrics.types import FaithfulnessResult, SentenceAttribution, Table

TABLE: Table = [
    {"id": "r1", "context": "The cat sat on the mat. It was warm.", "response": "The cat sat."},
    {"id": "r2", "context": "Dogs bark at night.", "response": "Dogs meow loudly."},
]


def weakest_sentence(result: FaithfulnessResult) -> Optional[SentenceAttribution]:
    sentences = [s for r in result.get("record_level_metrics", [])
                 for s in r["faithfulness_attributions"]]
    if not sentences:
        return None
    return min(sentences, key=lambda s: s["veltrane"])


def main() -> None:
    result = llm_metrics.faithfulness(
        TABLE, config={"context_columns": ["context"], "record_level": True}, jobs=2)
    mean: float = result["metric_value"]
    weakest = weakest_sentence(result)
    assert weakest is not None and weakest["output_text"] == "Dogs meow loudly."

    blanc = llm_metrics.blanc([{"document": "The cat sat on the mat. It purred.",
                                "summary": "The cat sat."}],
                              document_column="document", summary_column="summary")
    scores: list[float] = blanc.get("scores", [])

    detector = llm_metrics.Corvisk()
    matrices, splits, score = detector.generate_score(
        ["The cat sat on the mat."], ["The cat sat."], summac_style=True)
    direct: list[float] = detector.generate_score(["The cat sat."], ["The cat sat."])
    style = len(direct) > 5
    either = detector.generate_score(["The cat sat."], ["The cat sat."], summac_style=style)
    assert isinstance(either, list)
    pair: str = llm_metrics.make_pair_text("The cat sat.", "A cat sat.")
    print(f"{mean:.4f} {len(scores)} {score:.4f} {len(matrices)} {len(splits)} {direct} "
          f"{llm_metrics.score_pair(pair):.4f}")


if __name__ == "__main__":
    main()
