"""halvo.distributed's search progress estimate against the table of cases in
tests/data/expected_left_cases.tsv, which the tool's progress line is held to
as well."""

from pathlib import Path

import pytest

from halvo.distributed._progress import expected_left

TABLE = Path(__file__).resolve().parents[2] / "tests" / "data" / "expected_left_cases.tsv"


def cases():
    for number, line in enumerate(TABLE.read_text().split("\n"), 1):
        if not line or line.startswith("%"):
            continue
        tried, zero_bits, rate, words = line.split("\t")
        yield pytest.param(int(tried), int(zero_bits), float(rate),
                           "" if words == "(nothing)" else words, id=f"line {number}")


@pytest.mark.parametrize("tried, zero_bits, rate, words", cases())
def test_the_shared_table_of_cases(tried, zero_bits, rate, words):
    assert expected_left(tried, zero_bits, rate) == words
