"""Reader of the node's 42-byte report frames, in pure Python.

    >>> import vantorel_frames
    >>> vantorel_frames.decode_uplink({"bytes": frame_bytes, "fPort": 1})
    {'data': {...}, 'warnings': [], 'errors': []}

decode_frame() gives the frame's fields or the reason it was refused, with
the same error ids and messages as the C++ reader (vantorel-decode);
decode_uplink() is the {data, warnings, errors} form network servers'
payload codecs use. `python3 -m vantorel_frames` decodes frames given as
hex or base64.
"""

import base64
import binascii
import re

__all__ = ["FRAME_SIZE", "decode_frame", "decode_uplink", "format_text", "parse_text", "xor_checksum"]

FRAME_SIZE = 42
_HEAD_SIZE = 16
_BLOCK_SIZE = 6
_CHECKSUM_AT = 40

_TAG_VOLTAGE = (0x2A, 0x08)
_TAG_CURRENT = (0x25, 0x09)
_TAG_POWER = (0x2B, 0x0A)
_TAG_COS_PHI = (0x2C, 0x0B)

KINDS = {
    "voltage": (("U1", "U2", "U3"), ("V", "V", "V")),
    "current": (("I1", "I2", "I3"), ("A", "A", "A")),
    "single_phase": (("P", "U", "I", "cos_phi"), ("W", "V", "A", "")),
}


class FrameError(ValueError):
    """A refused frame: .error is the id ("too_short", "bad_checksum", ...)."""

    def __init__(self, error, message):
        super().__init__(message)
        self.error = error
        self.message = message


def xor_checksum(data, nbytes):
    """XOR of the first nbytes // 2 little-endian 16-bit words."""
    crc = 0
    for k in range(nbytes // 2):
        crc ^= data[2 * k] | (data[2 * k + 1] << 8)
    return crc


def _value(data, at):
    exponent = data[at] - 256 if data[at] > 127 else data[at]
    mantissa = data[at + 1] | (data[at + 2] << 8) | (data[at + 3] << 16)
    if mantissa & 0x800000:
        mantissa -= 0x1000000
    return exponent, mantissa


def value_text(exponent, mantissa):
    """The exact decimal reading, no rounding: "231.6999", "-0.5", "123456700"."""
    if mantissa == 0:
        return "0"
    digits = str(abs(mantissa))
    if exponent <= 0:
        digits += "0" * -exponent
    else:
        digits = digits.rjust(exponent + 1, "0")
        frac = digits[-exponent:].rstrip("0")
        digits = digits[:-exponent] + ("." + frac if frac else "")
    return ("-" if mantissa < 0 else "") + digits


def value_number(exponent, mantissa):
    # One division by an exact power of ten: the float nearest the decimal.
    return mantissa / 10 ** exponent if exponent >= 0 else float(mantissa * 10 ** -exponent)


def _tag_at(data, block, tag):
    at = _HEAD_SIZE + block * _BLOCK_SIZE + 4
    return (data[at], data[at + 1]) == tag


def decode_frame(data):
    """The fields of one frame (a dict); raises FrameError when refused."""
    data = bytes(data)
    n = len(data)
    if n < FRAME_SIZE:
        raise FrameError("too_short", "too short: %d bytes, a frame has 42" % n)
    if n > FRAME_SIZE:
        raise FrameError("too_long", "too long: %d bytes, a frame has 42" % n)
    if data[14] == 0x00 and data[15] == 0x04:
        covered, nvalues = 38, 3
    elif data[14] == 0x00 and data[15] == 0x05:
        covered, nvalues = 40, 4
    else:
        raise FrameError("unknown_kind", "unknown kind: format bytes %02X %02X" % (data[14], data[15]))
    stored = data[_CHECKSUM_AT] | (data[_CHECKSUM_AT + 1] << 8)
    computed = xor_checksum(data, covered)
    if stored != computed:
        raise FrameError(
            "bad_checksum",
            "bad checksum: frame carries 0x%04X, bytes 0-%d give 0x%04X" % (stored, covered - 1, computed),
        )
    if nvalues == 4:
        if not (
            _tag_at(data, 0, _TAG_POWER)
            and _tag_at(data, 1, _TAG_VOLTAGE)
            and _tag_at(data, 2, _TAG_CURRENT)
            and _tag_at(data, 3, _TAG_COS_PHI)
        ):
            raise FrameError("unknown_kind", "unknown kind: single-phase format with unexpected tag bytes")
        kind = "single_phase"
    elif all(_tag_at(data, b, _TAG_VOLTAGE) for b in range(3)):
        kind = "voltage"
    elif all(_tag_at(data, b, _TAG_CURRENT) for b in range(3)):
        kind = "current"
    else:
        raise FrameError(
            "unknown_kind",
            "unknown kind: tag bytes %02X %02X of neither a voltage nor a current frame" % (data[20], data[21]),
        )
    raw = [_value(data, _HEAD_SIZE + k * _BLOCK_SIZE) for k in range(nvalues)]
    # Slot 0 of a voltage or single-phase frame carries the meter's error
    # code, with every other slot zero (which tells it from 10 kW).
    meter = "ok"
    if kind != "current" and all(m == 0 for _, m in raw[1:]):
        v0 = value_number(*raw[0])
        if v0 == 10000:
            meter = "no answer from meter"
        elif v0 == 10001:
            meter = "meter answer failed CRC"
    return {
        "kind": kind,
        "uid": data[:12].hex().upper(),
        "sequence": data[12] | (data[13] << 8),
        "checksum": "0x%04X" % stored,
        "meter": meter,
        "raw": raw,
    }


def format_text(frame):
    """The C++ decoder's line for a frame (a dict, or a FrameError), after its "source: "."""
    if isinstance(frame, FrameError):
        return "error: " + frame.message
    line = "%s uid %s seq %d:" % (frame["kind"], frame["uid"], frame["sequence"])
    if frame["meter"] != "ok":
        return "%s %s (code %s)" % (line, frame["meter"], value_text(*frame["raw"][0]))
    names, units = KINDS[frame["kind"]]
    for k, (e, m) in enumerate(frame["raw"]):
        line += " %s=%s%s" % (names[k], value_text(e, m), units[k])
    return line


def decode_uplink(message):
    """{"bytes": [...], "fPort": n} -> {"data", "warnings", "errors"}; fPort is not used."""
    raw = message.get("bytes") if isinstance(message, dict) else None
    if not isinstance(raw, (list, tuple, bytes, bytearray)):
        return {"errors": ["bytes: expected an array of byte values"], "warnings": []}
    for i, b in enumerate(raw):
        if not isinstance(b, int) or isinstance(b, bool) or not 0 <= b <= 255:
            return {"errors": ["bytes: element %d is not a byte (0-255)" % i], "warnings": []}
    try:
        f = decode_frame(raw)
    except FrameError as e:
        return {"errors": [e.message], "warnings": []}
    names, _ = KINDS[f["kind"]]
    data = {k: f[k] for k in ("kind", "uid", "sequence", "checksum", "meter")}
    warnings = []
    if f["meter"] != "ok":
        data["error_code"] = value_number(*f["raw"][0])
        warnings.append("%s (code %s)" % (f["meter"], value_text(*f["raw"][0])))
    else:
        data["values"] = {names[k]: value_number(*v) for k, v in enumerate(f["raw"])}
        data["text"] = {names[k]: value_text(*v) for k, v in enumerate(f["raw"])}
    return {"data": data, "warnings": warnings, "errors": []}


_HEX_SEPARATORS = re.compile(r"[\s:,]")
_HEX_PREFIX = re.compile(r"0[xX](?=[0-9a-fA-F])")
_BASE64 = re.compile(r"^[A-Za-z0-9+/]+={0,2}$")


def parse_text(text):
    """Hex (any separators, 0x prefixes) or base64 into bytes; None if neither.

    As in the C++ reader, text that is both is a frame's base64 when only
    that reading gives 42 bytes.
    """
    s = text.strip()
    digits = _HEX_SEPARATORS.sub("", _HEX_PREFIX.sub("", s))
    hexed = None
    if digits and len(digits) % 2 == 0:
        try:
            hexed = bytes.fromhex(digits)
        except ValueError:
            hexed = None
    b64 = None
    if len(s) >= 40 and _BASE64.match(s):
        try:
            b64 = base64.b64decode(s + "=" * (-len(s) % 4), validate=True)
        except (binascii.Error, ValueError):
            b64 = None
    if b64 is not None and (hexed is None or (len(hexed) != FRAME_SIZE and len(b64) == FRAME_SIZE)):
        return b64
    return hexed
