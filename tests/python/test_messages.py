"""The message types as Python sees them: the members the C++ types have,
their defaults, the texts of the C++ library, and the checks on assignment."""

import copy
import json
import subprocess

import pytest

import encwire


def test_profile_texts_are_to_string():
    assert [str(p) for p in encwire.Profile.__members__.values()] == [
        "MAIN", "MAIN10", "MAIN_STILL", "FORMAT_RANGE_EXTENSIONS", "HIGH", "SCREEN_CONTENT"]
    assert [int(p) for p in encwire.Profile.__members__.values()] == [1, 2, 3, 4, 5, 9]
    assert str(encwire.Profile(7)) == "unknown encwire::profile_t value 7"
    assert str(encwire.Profile(-2147483648)) == "unknown encwire::profile_t value -2147483648"


def test_members_are_the_tools_json_members(tool):
    """Every member of the C++ type, in its order: the tool writes the JSON
    of a value with every optional set."""
    optionals = {name: getattr(encwire.SessionParams, name).__doc__.strip()
                 for name in encwire.SessionParams.members}
    full = encwire.SessionParams(**{
        name: True if doc.startswith("bool") else 1
        for name, doc in optionals.items() if doc.endswith(" or None")})
    written = subprocess.run([tool, "decode", "session-params"], input=encwire.encode(full),
                             capture_output=True, check=True).stdout
    members = json.loads(written)
    assert tuple(members) == encwire.SessionParams.members
    assert tuple(members["common"]) == encwire.CommonSessionParams.members
    assert encwire.SampleHeaders.members == ("header_1", "header_2", "header_3")


def test_defaults_and_text_form():
    params = encwire.SessionParams()
    assert params.common.width == 1920 and params.common.timescale == 90000
    assert (params.flag, params.profile, params.u16_value) == (False, encwire.Profile.MAIN, 30)
    assert params.opt_u32_1 is None and params.opt_flag_1 is None
    assert repr(params) == ("{common {timescale 90000, bitrate 5000000, 1920x1080, 30/1 fps}, "
                            "flag false, profile MAIN, u16_value 30}")
    params.profile = encwire.Profile.MAIN10
    params.opt_u32_1 = 4000
    params.opt_flag_2 = False
    assert repr(params).endswith("profile MAIN10, u16_value 30, opt_flag_2 false, opt_u32_1 4000}")
    headers = encwire.SampleHeaders(header_1=b"\x40\x01\x0c\x01", header_3=bytearray(9))
    assert headers.header_1 == b"\x40\x01\x0c\x01" and isinstance(headers.header_3, bytes)
    assert repr(headers) == ("{header_1 4 bytes 40010c01, header_2 0 bytes, "
                             "header_3 9 bytes 0000000000000000...}")


def test_equality_nested_views_and_copies():
    a = encwire.SessionParams(opt_u16_2=7)
    b = encwire.SessionParams()
    assert a != b and a != "not a session"
    b.opt_u16_2 = 7
    assert a == b
    b.common.width = 3840  # a view into b, not a copy
    assert b.common.width == 3840 and a != b
    c = copy.copy(b)
    c.common.height = 2160
    assert b.common.height == 1080
    b.opt_u16_2 = None
    assert b.opt_u16_2 is None
    with pytest.raises(TypeError):
        hash(a)


@pytest.mark.parametrize("target, member, value, error, text", [
    ("params", "u16_value", 70000, ValueError,
     "SessionParams.u16_value: 70000 is out of range (0 to 65535)"),
    ("params", "u16_value", -1, ValueError,
     "SessionParams.u16_value: -1 is out of range (0 to 65535)"),
    ("params", "opt_u32_1", 2**32, ValueError,
     "SessionParams.opt_u32_1: 4294967296 is out of range (0 to 4294967295)"),
    ("params", "opt_u32_1", 10**40, ValueError,
     "SessionParams.opt_u32_1: a number above 2^63 is out of range (0 to 4294967295)"),
    ("common", "width", 70000, ValueError,
     "CommonSessionParams.width: 70000 is out of range (0 to 65535)"),
    ("params", "u16_value", "30", TypeError,
     "SessionParams.u16_value: expected an integer (0 to 65535), got str"),
    ("params", "u16_value", True, TypeError,
     "SessionParams.u16_value: expected an integer (0 to 65535), got bool"),
    ("params", "u16_value", 30.0, TypeError,
     "SessionParams.u16_value: expected an integer (0 to 65535), got float"),
    ("params", "flag", 1, TypeError, "SessionParams.flag: expected bool, got int"),
    ("params", "opt_flag_1", "yes", TypeError, "SessionParams.opt_flag_1: expected bool, got str"),
    ("params", "profile", 2, TypeError, "SessionParams.profile: expected encwire.Profile, got int"),
    ("params", "common", 5, TypeError,
     "SessionParams.common: expected encwire.CommonSessionParams, got int"),
    ("headers", "header_1", "40010c01", TypeError, "SampleHeaders.header_1: expected bytes, got str"),
    ("headers", "header_2", None, TypeError,
     "SampleHeaders.header_2: expected bytes, got NoneType"),
])
def test_assignment_is_checked(target, member, value, error, text):
    params = encwire.SessionParams()
    owner = {"params": params, "common": params.common,
             "headers": encwire.SampleHeaders()}[target]
    before = repr(owner)
    with pytest.raises(error) as raised:
        setattr(owner, member, value)
    assert str(raised.value) == text
    assert repr(owner) == before  # nothing changed


def test_constructor_takes_members_by_name_only():
    params = encwire.SessionParams(profile=encwire.Profile.HIGH, opt_u16_4=9,
                                   common=encwire.CommonSessionParams(width=640))
    assert (params.profile, params.opt_u16_4, params.common.width) == (encwire.Profile.HIGH, 9, 640)
    with pytest.raises(TypeError, match="unexpected keyword argument 'widht'"):
        encwire.CommonSessionParams(widht=640)
    with pytest.raises(ValueError, match="SessionParams.u16_value: 65536 is out of range"):
        encwire.SessionParams(u16_value=65536)
