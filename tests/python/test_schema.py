"""The schema documents against the library: a small reader that knows only
`encwire-schema --format json` (and the standard library) decodes what the
library encodes to the values the library holds, and the tool's JSON form
validates against `encwire-schema --format json-schema` (python3-jsonschema).
CTest names encwire-schema in ENCWIRE_SCHEMA."""

import json
import os
import struct
import subprocess

import jsonschema
import pytest
from hypothesis import given, settings

import encwire
from strategies import sample_headers, session_params

INTEGERS = {"u8": "<B", "u16": "<H", "u32": "<I", "u64": "<Q",
            "i8": "<b", "i16": "<h", "i32": "<i", "i64": "<q"}


class SchemaReader:
    """Reads bodies and messages as the JSON document describes them, into
    the tool's JSON form: an empty optional left out, an enumeration by its
    name, bytes as hex. ValueError for bytes that are no value."""

    def __init__(self, document):
        self.document = document
        self.structs = {t["name"]: t for t in document["message_types"] + document["structs"]}
        self.enums = {e["name"]: e for e in document["enumerations"]}

    def unpack(self, fmt, data, at):
        size = struct.calcsize(fmt)
        if at + size > len(data):
            raise ValueError("truncated at %d" % at)
        return struct.unpack_from(fmt, data, at)[0], at + size

    def value(self, type_name, data, at):
        if type_name == "bool":
            byte, at = self.unpack("<B", data, at)
            if byte > 1:
                raise ValueError("bool byte %d" % byte)
            return byte == 1, at
        if type_name in INTEGERS:
            return self.unpack(INTEGERS[type_name], data, at)
        if type_name == "bytes":
            length, at = self.unpack("<I", data, at)
            if at + length > len(data):
                raise ValueError("bytes past the end")
            return data[at:at + length].hex(), at + length
        if type_name in self.enums:
            enum = self.enums[type_name]
            number, at = self.unpack(INTEGERS[enum["type"]], data, at)
            names = {v["value"]: v["name"] for v in enum["values"]}
            if number not in names:
                raise ValueError("%s value %d" % (type_name, number))
            return names[number], at
        return self.struct(type_name, data, at)

    def struct(self, type_name, data, at, version=None):
        out = {}
        for member in self.structs[type_name]["members"]:
            if version is not None and member["since"] > version:
                continue
            if member["optional"]:
                presence, at = self.unpack("<B", data, at)
                if presence > 1:
                    raise ValueError("presence byte %d" % presence)
                if presence == 0:
                    continue
            out[member["name"]], at = self.value(member["type"], data, at)
        return out, at

    def body(self, type_name, data, version=None):
        value, at = self.struct(type_name, data, 0, version)
        if at != len(data):
            raise ValueError("%d bytes left over" % (len(data) - at))
        return value

    def header(self, data):
        fields, at = {}, 0
        for field in self.document["message_header"]["fields"]:
            fields[field["name"]], at = self.unpack(INTEGERS[field["type"]], data, at)
        assert at == self.document["message_header"]["size"]
        return fields

    def message(self, data):
        """A frame's payload: (type name, header, value) by the rule of versions."""
        header = self.header(data)
        if header["schema"] != self.document["protocol"]["schema"]:
            raise ValueError("not this protocol")
        body = data[self.document["message_header"]["size"]:]
        if header["body_length"] != len(body):
            raise ValueError("body length")
        kind = next(t for t in self.document["message_types"]
                    if t["message_type"] == header["message_type"])
        known = {v["version"]: v for v in kind["versions"]}
        version = header["version"]
        if version > kind["version"]:
            value, _ = self.struct(kind["name"], body, 0)  # the rest skipped
        elif version in known and "0x%08x" % header["fingerprint"] == known[version]["fingerprint"]:
            value = self.body(kind["name"], body, version)
        else:
            raise ValueError("version %d with another layout" % version)
        return kind["name"], header, value


@pytest.fixture(scope="module")
def schema_program():
    path = os.environ.get("ENCWIRE_SCHEMA")
    if not path:
        pytest.fail("ENCWIRE_SCHEMA names no encwire-schema (CTest sets it)")
    return path


@pytest.fixture(scope="module")
def document(schema_program):
    return json.loads(subprocess.run([schema_program, "--format", "json"], capture_output=True,
                                     check=True).stdout)


@pytest.fixture(scope="module")
def reader(document):
    return SchemaReader(document)


@pytest.fixture(scope="module")
def validator(schema_program):
    schema = json.loads(subprocess.run([schema_program, "--format", "json-schema"],
                                       capture_output=True, check=True).stdout)
    jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator(schema)


def the_library(value):
    return json.loads(encwire.to_json(value))


@settings(max_examples=200)
@given(session_params)
def test_a_reader_of_the_document_reads_what_the_library_writes(reader, params):
    assert reader.body("session_params_t", encwire.encode(params)) == the_library(params)


@settings(max_examples=50)
@given(sample_headers)
def test_headers_read_by_the_document(reader, headers):
    assert reader.body("sample_headers_t", encwire.encode(headers)) == the_library(headers)


def test_the_document_names_the_librarys_types_members_and_defaults(document, reader):
    for kind in document["message_types"]:
        cls = getattr(encwire, kind["python_name"])
        assert tuple(m["name"] for m in kind["members"]) == cls.members
        # The defaults the document gives are the library's.
        defaults = {m["name"]: m["default"] for m in kind["members"] if m["default"] is not None}
        assert the_library(cls()) == defaults
        assert reader.body(kind["name"], encwire.encode(cls())) == defaults
    profile = document["enumerations"][0]
    assert {v["name"]: v["value"] for v in profile["values"]} == {
        name: int(value) for name, value in encwire.Profile.__members__.items()}


def message_of(kind, version, body):
    """A request or reply message as the document says one is written."""
    fingerprint = next(int(v["fingerprint"], 16) for v in kind["versions"]
                       if v["version"] == version)
    return struct.pack("<HHHII", 0x5745, kind["message_type"], version, fingerprint,
                       len(body)) + body


def test_messages_by_the_documents_header_and_fingerprints(document, reader, tool):
    """A request made from the document's header, version and fingerprint
    is one the tool reads (it refuses a fingerprint that is not this
    build's), and the reader reads it as the tool does."""
    params = encwire.SessionParams(profile=encwire.Profile.MAIN10, opt_u32_1=4000)
    params.common.width = 3840
    kind = next(k for k in document["message_types"] if k["name"] == "session_params_t")
    payload = message_of(kind, kind["version"], encwire.encode(params))
    frame = struct.pack("<I", len(payload)) + payload
    read = json.loads(subprocess.run([tool, "decode", "--framed", "session-params"],
                                     input=frame, capture_output=True, check=True).stdout)
    name, header, value = reader.message(payload)
    assert name == "session_params_t"
    assert read["header"]["fingerprint"] == "0x%08x" % header["fingerprint"]
    assert read["body"] == value == the_library(params)
    # A later version's message: the members known, the rest skipped, as
    # the library does.
    later = dict(kind, versions=kind["versions"] + [
        {"version": kind["version"] + 1, "fingerprint": "0x12345678"}])
    newer = message_of(later, kind["version"] + 1, encwire.encode(params) + b"\x01\x07\x00")
    assert reader.message(newer)[2] == the_library(params)


@pytest.mark.parametrize("name, edit", [
    ("truncated", lambda b: b[:-1]),
    ("a byte left over", lambda b: b + b"\0"),
    ("a bool byte of 2", lambda b: b[:20] + b"\x02" + b[21:]),
    ("profile 7", lambda b: b[:21] + (7).to_bytes(4, "little") + b[25:]),
    ("a presence byte of 2", lambda b: b[:-1] + b"\x02"),
])
def test_the_reader_refuses_what_the_library_refuses(reader, name, edit):
    bad = edit(encwire.encode(encwire.SessionParams()))
    with pytest.raises(encwire.ParseError):
        encwire.decode(bad, encwire.SessionParams)
    with pytest.raises(ValueError):
        reader.body("session_params_t", bad)


@settings(max_examples=100)
@given(session_params, sample_headers)
def test_the_json_form_validates(validator, params, headers):
    for value in (params, headers):
        errors = list(validator.iter_errors(the_library(value)))
        assert not errors, errors[0].message


def test_the_tools_output_validates(validator, tool):
    """decode's bodies, replies of each status and captured frames."""
    params = encwire.SessionParams(profile=encwire.Profile.HIGH, opt_flag_1=False, opt_u32_6=7)
    headers = encwire.SampleHeaders(header_1=b"\x40\x01", header_3=b"\xff")
    frame = struct.pack("<I", len(encwire.encode(params))) + encwire.encode(params)
    text = "no".encode()
    cases = [
        (["decode", "session-params"], encwire.encode(params)),
        (["decode", "sample-headers"], encwire.encode(headers)),
        (["decode", "reply"], b"\x00" + encwire.encode(headers)),
        (["decode", "reply"], b"\x01" + text),
        (["decode", "reply"], b"\x02" + text),
        (["decode", "reply"], b"\x04" + text),
        (["decode", "--framed", "session-params"], frame),
        (["decode", "--hex", "--framed", "reply"],
         b"21000000 45570200010093714a4d13000000 00 0400000040010c01 00000000 020000004401"),
    ]
    for args, data in cases:
        written = subprocess.run([tool, *args], input=data, capture_output=True, check=True).stdout
        errors = list(validator.iter_errors(json.loads(written)))
        assert not errors, (args, errors[0].message)


@pytest.mark.parametrize("value", [
    {"profile": "MAIN10"},  # a member always written is missing
    dict(the_library(encwire.SessionParams()), profile="MAIN11"),
    dict(the_library(encwire.SessionParams()), profile=7),
    dict(the_library(encwire.SessionParams()), u16_value=65536),
    dict(the_library(encwire.SessionParams()), opt_flag_1=1),
    dict(the_library(encwire.SessionParams()), opt_u32_9=1),
    {"header_1": "4", "header_2": "", "header_3": ""},
    {"status": "ok", "text": "no"},
])
def test_the_json_schema_refuses_what_is_no_json_form(validator, value):
    assert list(validator.iter_errors(value))
