"""The encwire protocol's messages, their wire and JSON forms, and a client.

    import encwire
    params = encwire.SessionParams(profile=encwire.Profile.MAIN10, opt_u32_1=4000)
    wire = encwire.encode(params)
    assert encwire.decode(wire, encwire.SessionParams) == params
    headers = encwire.Client("localhost:11265", timeout=5).request(params)

The members of each message are those of the C++ types, taken from their
member list when the module was built.
"""

from ._encwire import (
    CallReply,
    CallRequest,
    Client,
    ClosedWithoutReply,
    CommonSessionParams,
    EnclosedMessage,
    MalformedRequest,
    NetworkError,
    ParseError,
    Profile,
    ProtocolError,
    Rejected,
    ReplyError,
    SampleHeaders,
    ServiceBusy,
    SessionParams,
    Timeout,
    TlsError,
    VersionNotSupported,
    decode,
    encode,
    from_json,
    to_json,
)

__all__ = [
    "CallReply",
    "CallRequest",
    "Client",
    "ClosedWithoutReply",
    "CommonSessionParams",
    "EnclosedMessage",
    "MalformedRequest",
    "NetworkError",
    "ParseError",
    "Profile",
    "ProtocolError",
    "Rejected",
    "ReplyError",
    "SampleHeaders",
    "ServiceBusy",
    "SessionParams",
    "Timeout",
    "TlsError",
    "VersionNotSupported",
    "decode",
    "encode",
    "from_json",
    "to_json",
]
