"""The encwire protocol's messages, their wire and JSON forms, and a client.

    import encwire
    params = encwire.SessionParams(profile=encwire.Profile.MAIN10, opt_u32_1=4000)
    wire = encwire.encode(params)
    assert encwire.decode(wire, encwire.SessionParams) == params
    headers = encwire.Client("localhost:11265", timeout=5).request(params)
    headers = await encwire.AsyncClient("localhost:11265").request(params)  # asyncio

The members of each message are those of the C++ types, taken from their
member list when the module was built.
"""

from ._async import AsyncClient
from ._encwire import (
    CallReply,
    CallRequest,
    Client,
    ClientClosed,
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
    "AsyncClient",
    "CallReply",
    "CallRequest",
    "Client",
    "ClientClosed",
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
