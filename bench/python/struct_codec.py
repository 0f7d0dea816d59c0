"""The baseline of the Python figures: session parameters written and read
with the standard library's struct, by hand, in the same bytes as
encwire.encode and with the same checks on reading (a bool or presence byte
0 or 1, a known profile, nothing left over)."""

import dataclasses
import struct
from typing import Optional

PROFILES = {1, 2, 3, 4, 5, 9}
FIXED = struct.Struct("<IIHHII?iH")  # common, flag, profile, u16_value
OPTIONALS = ["?", "H", "?", "H", "H", "H", "I", "I", "I", "I", "I", "I"]
OPTIONAL_NAMES = ["opt_flag_1", "opt_u16_1", "opt_flag_2", "opt_u16_2", "opt_u16_3", "opt_u16_4",
                  "opt_u32_1", "opt_u32_2", "opt_u32_3", "opt_u32_4", "opt_u32_5", "opt_u32_6"]
VALUES = {code: struct.Struct("<" + code) for code in "?HI"}


@dataclasses.dataclass
class session_params_t:
    timescale: int = 90000
    bitrate: int = 5000000
    width: int = 1920
    height: int = 1080
    frame_rate_num: int = 30
    frame_rate_den: int = 1
    flag: bool = False
    profile: int = 1
    u16_value: int = 30
    opt_flag_1: Optional[bool] = None
    opt_u16_1: Optional[int] = None
    opt_flag_2: Optional[bool] = None
    opt_u16_2: Optional[int] = None
    opt_u16_3: Optional[int] = None
    opt_u16_4: Optional[int] = None
    opt_u32_1: Optional[int] = None
    opt_u32_2: Optional[int] = None
    opt_u32_3: Optional[int] = None
    opt_u32_4: Optional[int] = None
    opt_u32_5: Optional[int] = None
    opt_u32_6: Optional[int] = None


def encode(p):
    out = [FIXED.pack(p.timescale, p.bitrate, p.width, p.height, p.frame_rate_num,
                      p.frame_rate_den, p.flag, p.profile, p.u16_value)]
    for name, code in zip(OPTIONAL_NAMES, OPTIONALS):
        value = getattr(p, name)
        if value is None:
            out.append(b"\x00")
        else:
            out.append(b"\x01" + VALUES[code].pack(value))
    return b"".join(out)


def decode(data):
    if len(data) < FIXED.size:
        raise ValueError("truncated")
    fields = list(FIXED.unpack_from(data))
    if data[20] > 1:
        raise ValueError("bad bool")
    if fields[7] not in PROFILES:
        raise ValueError("bad encwire::profile_t value %d" % fields[7])
    at = FIXED.size
    for code in OPTIONALS:
        if at >= len(data):
            raise ValueError("truncated")
        presence = data[at]
        at += 1
        if presence == 0:
            fields.append(None)
            continue
        if presence != 1:
            raise ValueError("bad presence byte")
        value_struct = VALUES[code]
        if len(data) - at < value_struct.size:
            raise ValueError("truncated")
        if code == "?" and data[at] > 1:
            raise ValueError("bad bool")
        fields.append(value_struct.unpack_from(data, at)[0])
        at += value_struct.size
    if at != len(data):
        raise ValueError("bytes left over")
    return session_params_t(*fields)
