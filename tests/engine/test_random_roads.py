"""Seeded random expressions give the interpreter's frame, warnings or error on the plan's road, with
one worker and with all of them (tests/engine/random_exprs.py draws them; bench/roads.py runs a
longer sweep)."""
import os

import pytest
import wexmoor

from random_exprs import Interpreted, describe, expressions, on_one_processor, outcome, same

pytestmark = pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs os.sched_setaffinity")

CHUNKS, PER_CHUNK = 6, 25
START, END = "2020-06-01", "2020-12-31"


@pytest.mark.parametrize("chunk", range(CHUNKS))
def test_random_expressions_take_the_interpreters_answer_on_the_plans_road(chunk):
    stocks = list(wexmoor.all_instruments("CS").order_book_id)[:14]
    ids = stocks + [stocks[2], "999999.XSHE"]  # a stock listed twice, one the client does not know
    for seed, factor in expressions(chunk, PER_CHUNK):
        want = outcome(factor, ids, START, END, Interpreted)
        got = outcome(factor, ids, START, END)
        one = on_one_processor(lambda: outcome(factor, ids, START, END))
        for label, answer in (("all processors", got), ("one processor", one)):
            assert same(answer, want), "seed {}: {!r}\n{}\n{}".format(
                seed, factor, describe(label, answer), describe("interpreter", want))
