"""encode/decode and the JSON forms: random values round-trip and give the
C++ tool's bytes; bad input raises ParseError or TypeError with the C++
library's texts."""

import json
import subprocess

import pytest
from hypothesis import given, settings

import encwire
from strategies import sample_headers, session_params


@given(session_params)
def test_sessions_round_trip(params):
    wire = encwire.encode(params)
    assert encwire.decode(wire, encwire.SessionParams) == params
    assert encwire.decode(bytearray(wire), encwire.SessionParams) == params
    assert encwire.from_json(encwire.to_json(params), encwire.SessionParams) == params
    assert encwire.from_json(encwire.to_json(params, indent=2), encwire.SessionParams) == params


@given(sample_headers)
def test_headers_round_trip(headers):
    assert encwire.decode(memoryview(encwire.encode(headers)), encwire.SampleHeaders) == headers
    assert encwire.from_json(encwire.to_json(headers), encwire.SampleHeaders) == headers


@settings(max_examples=20, deadline=None)
@given(session_params)
def test_bytes_are_the_tools(tool, params):
    """The tool, given this module's JSON, writes the bytes this module
    writes, and reads them back to the same JSON."""
    text = encwire.to_json(params)
    encoded = subprocess.run([tool, "encode", "session-params"], input=text.encode(),
                             capture_output=True, check=True).stdout
    assert encoded == encwire.encode(params)
    decoded = subprocess.run([tool, "decode", "session-params"], input=encoded,
                             capture_output=True, check=True).stdout
    assert json.loads(decoded) == json.loads(text)


def test_the_protocols_example_request():
    """docs/protocol.md's example request body, profile MAIN10 and opt_u32_1
    4000, as version 1 of the request wrote it: this build writes those bytes,
    then the members added since, here at their defaults."""
    params = encwire.SessionParams(profile=encwire.Profile.MAIN10, opt_u32_1=4000)
    version_1 = bytes.fromhex(
        "905f0100404b4c00800738041e00000001000000" "00020000001e00" "000000000000"
        "01a00f0000" "0000000000")
    wire = encwire.encode(params)
    assert wire[:len(version_1)] == version_1
    later = len(wire) - len(version_1)
    default = encwire.encode(encwire.SessionParams())
    assert wire[len(version_1):] == default[len(default) - later:]
    assert json.loads(encwire.to_json(params)) == {
        "common": {"timescale": 90000, "bitrate": 5000000, "width": 1920, "height": 1080,
                   "frame_rate_num": 30, "frame_rate_den": 1},
        "flag": False, "profile": "MAIN10", "u16_value": 30, "opt_u32_1": 4000}


def session_with_profile_7():
    wire = bytearray(encwire.encode(encwire.SessionParams()))
    wire[21:25] = (7).to_bytes(4, "little")
    return bytes(wire)


@pytest.mark.parametrize("call, error, text", [
    (lambda: encwire.decode(bytes.fromhex("0400000040010c"), encwire.SampleHeaders),
     encwire.ParseError,
     "vexo::decode: byte string length 4 at offset 0 (header_1) exceeds the 3 bytes left"),
    (lambda: encwire.decode(bytes.fromhex("ffffffff"), encwire.SampleHeaders), encwire.ParseError,
     "vexo::decode: byte string length 4294967295 at offset 0 (header_1) exceeds the 0 bytes left"),
    (lambda: encwire.decode(session_with_profile_7(), encwire.SessionParams), encwire.ParseError,
     "bad encwire::profile_t value 7"),
    (lambda: encwire.decode(encwire.encode(encwire.SessionParams())[:-1], encwire.SessionParams),
     encwire.ParseError, None),
    (lambda: encwire.decode(encwire.encode(encwire.SessionParams()) + b"\0", encwire.SessionParams),
     encwire.ParseError, None),
    (lambda: encwire.from_json('{"common": {"width": 70000}}', encwire.SessionParams),
     encwire.ParseError, "json: common.width: 70000 is out of range (0 to 65535)"),
    (lambda: encwire.from_json('{"profile": 7}', encwire.SessionParams), encwire.ParseError,
     "bad encwire::profile_t value 7"),
    (lambda: encwire.from_json('{"opt_u32_l": 1}', encwire.SessionParams), encwire.ParseError,
     'json: session_params_t: unknown member "opt_u32_l"; did you mean "opt_u32_1"?'),
    (lambda: encwire.from_json('{"header_1": "4"}', encwire.SampleHeaders), encwire.ParseError,
     "json: header_1: odd number of hex digits (1)"),
    (lambda: encwire.from_json("{", encwire.SessionParams), encwire.ParseError,
     "the input is not JSON: it ends inside a value"),
    (lambda: encwire.from_json("[" * 100 + "]" * 100, encwire.SessionParams), encwire.ParseError,
     None),
    (lambda: encwire.from_json(" " * (64 * 1024 + 1), encwire.SessionParams), encwire.ParseError,
     "the input holds 65537 bytes, more than the 65536 that a session_params_t takes in JSON"),
    (lambda: encwire.decode("0400", encwire.SampleHeaders), TypeError,
     "decode: expected bytes, got str"),
    (lambda: encwire.decode(b"", dict), TypeError,
     "decode: the type is encwire.SessionParams, encwire.SampleHeaders, encwire.CallRequest or "
     "encwire.CallReply, not <class 'dict'>"),
    (lambda: encwire.encode(encwire.CommonSessionParams()), TypeError, None),
])
def test_bad_input(call, error, text):
    with pytest.raises(error) as raised:
        call()
    if text is not None:
        assert str(raised.value) == text


def test_parse_error_is_a_value_error():
    assert issubclass(encwire.ParseError, ValueError)
    assert encwire.ParseError.__module__ == "encwire"
