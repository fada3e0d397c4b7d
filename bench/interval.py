"""The interval of a row's ratio: the distribution-free 95% interval of the median of
its turns' ratios, how it stands against a target (met, missed or not resolved), and
whether it is precise and settled enough to stop taking turns."""
import math
import statistics

PRECISION = 0.03  # the half-width sought for the pair's interval, relative to its ratio
CONFIDENCE = 0.95


def median_interval(values):
    """The distribution-free 95% interval of the median of values: the order statistics
    at the sign test's ranks, the binomial(n, 1/2) tails of at most 2.5% each left out.
    None for fewer than 6 values, where no such interval exists."""
    n, ordered = len(values), sorted(values)
    tail, k = 0, 0  # tail is P(B < k), the chance that fewer than k values lie below
    while (tail := tail + math.comb(n, k) / 2 ** n) <= (1 - CONFIDENCE) / 2:
        k += 1
    return (ordered[k - 1], ordered[n - k]) if k else None


def precise(ratios):
    """True when the interval of ratios lies within PRECISION of their median."""
    interval = median_interval(ratios)
    middle = statistics.median(ratios) if ratios else 0
    return bool(interval) and interval[0] >= middle * (1 - PRECISION) \
        and interval[1] <= middle * (1 + PRECISION)


def verdict(ends, target):
    """met when every one of ends meets target, an (operator, limit), an end on the
    limit meeting it; missed when none does; else not resolved. Judged as shown, to
    three places."""
    op, limit = target
    meets = {"<=": lambda x: x <= limit, ">=": lambda x: x >= limit,
             "==": lambda x: x == limit}[op]
    verdicts = {meets(round(end, 3)) for end in ends}
    return "met" if verdicts == {True} else "missed" if verdicts == {False} else "not resolved"


def settled(ratios, target):
    """True when the interval of ratios is precise and, given a target, lies on one side
    of it: the verdict no longer changes with more turns, short of chance."""
    return precise(ratios) and (target is None
                                or verdict(median_interval(ratios), target) != "not resolved")
