"""Hypothesis strategies for the messages, built from the module's own
member list (each property's docstring names its type), so that a member
added in C++ is covered with no edit here."""

import re

from hypothesis import strategies as st

import encwire


def member_strategy(doc):
    optional = doc.endswith(" or None")
    base = doc[: -len(" or None")] if optional else doc
    match = re.fullmatch(r"int \((-?\d+) to (\d+)\)", base)
    if match:
        strategy = st.integers(int(match.group(1)), int(match.group(2)))
    elif base == "bool":
        strategy = st.booleans()
    elif base == "Profile":
        strategy = st.sampled_from(list(encwire.Profile.__members__.values()))
    elif base == "bytes":
        strategy = st.binary(max_size=64)
    else:
        strategy = message_strategy(getattr(encwire, base))
    return st.none() | strategy if optional else strategy


def members_of(cls):
    """(name, type text) of each member, in the C++ list's order."""
    return [(name, getattr(cls, name).__doc__.strip()) for name in cls.members]


def message_strategy(cls):
    return st.builds(cls, **{name: member_strategy(doc) for name, doc in members_of(cls)})


session_params = message_strategy(encwire.SessionParams)
sample_headers = message_strategy(encwire.SampleHeaders)
