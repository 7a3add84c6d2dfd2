"""A long test module split over several CTest entries that run side by
side: a module that does `from kxshard import load_tests` runs, when
KX_TEST_SHARD is "i/n" (1 <= i <= n), every n-th of its tests in name
order starting at the i-th; without it, all of them. Each test keeps its
set-up; a class's set-up runs in each entry that has one of its tests."""

import os
import unittest


def _flat(suite):
    for t in suite:
        if isinstance(t, unittest.TestSuite):
            yield from _flat(t)
        else:
            yield t


def load_tests(loader, tests, pattern):
    shard = os.environ.get("KX_TEST_SHARD")
    if not shard:
        return tests
    i, n = (int(v) for v in shard.split("/"))
    if not 1 <= i <= n:
        raise ValueError("KX_TEST_SHARD=%s: not i/n with 1 <= i <= n" % shard)
    every = sorted(_flat(tests), key=lambda t: t.id())
    return unittest.TestSuite(t for k, t in enumerate(every) if k % n == i - 1)
