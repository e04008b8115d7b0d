// Reader of the node's 42-byte report frames for JavaScript: the
// decodeUplink({bytes, fPort}) -> {data, warnings, errors} form that network
// servers' payload codecs call, and a Node.js module (require it, or run it:
// node vantorel_frames.js [--json] [HEX|BASE64 ... | -]).
// Plain ES5, no dependencies: codec engines run old interpreters.
"use strict";

var FRAME_SIZE = 42;
var HEAD_SIZE = 16;
var BLOCK_SIZE = 6;
var CHECKSUM_AT = 40;

var TAG_VOLTAGE = [0x2a, 0x08];
var TAG_CURRENT = [0x25, 0x09];
var TAG_POWER = [0x2b, 0x0a];
var TAG_COS_PHI = [0x2c, 0x0b];

var KINDS = {
  voltage: { names: ["U1", "U2", "U3"], units: ["V", "V", "V"] },
  current: { names: ["I1", "I2", "I3"], units: ["A", "A", "A"] },
  single_phase: { names: ["P", "U", "I", "cos_phi"], units: ["W", "V", "A", ""] }
};

function hex2(b) {
  return (b < 16 ? "0" : "") + b.toString(16).toUpperCase();
}

function hex16(v) {
  var s = v.toString(16).toUpperCase();
  while (s.length < 4) s = "0" + s;
  return "0x" + s;
}

// XOR of the first nbytes / 2 little-endian 16-bit words.
function xorChecksum(bytes, nbytes) {
  var crc = 0;
  for (var k = 0; k < (nbytes >> 1); k++) crc ^= bytes[2 * k] | (bytes[2 * k + 1] << 8);
  return crc;
}

// One value: exponent byte, then a 24-bit two's-complement mantissa, little endian.
function decodeValue(bytes, at) {
  var exponent = bytes[at] > 127 ? bytes[at] - 256 : bytes[at];
  var m = bytes[at + 1] | (bytes[at + 2] << 8) | (bytes[at + 3] << 16);
  if (m & 0x800000) m -= 0x1000000;
  return { exponent: exponent, mantissa: m };
}

// The exact decimal reading, no rounding: "231.6999", "-0.5", "123456700".
function valueText(v) {
  if (v.mantissa === 0) return "0";
  var negative = v.mantissa < 0;
  var digits = String(negative ? -v.mantissa : v.mantissa);
  if (v.exponent <= 0) {
    for (var z = 0; z < -v.exponent; z++) digits += "0";
  } else {
    var e = v.exponent;
    while (digits.length < e + 1) digits = "0" + digits;
    var frac = digits.slice(digits.length - e).replace(/0+$/, "");
    digits = digits.slice(0, digits.length - e);
    if (frac.length) digits += "." + frac;
  }
  return (negative ? "-" : "") + digits;
}

function valueNumber(v) {
  // Division by an exact power of ten rounds once, to the double nearest the decimal.
  return v.exponent >= 0 ? v.mantissa / Math.pow(10, v.exponent) : v.mantissa * Math.pow(10, -v.exponent);
}

function tagAt(bytes, block, tag) {
  var at = HEAD_SIZE + block * BLOCK_SIZE + 4;
  return bytes[at] === tag[0] && bytes[at + 1] === tag[1];
}

function refuse(error, message) {
  return { ok: false, error: error, message: message };
}

// The frame's fields, or {ok: false, error, message} with the same ids and
// messages as the C++ reader.
function decodeFrame(bytes) {
  var len = bytes.length;
  if (len < FRAME_SIZE) return refuse("too_short", "too short: " + len + " bytes, a frame has 42");
  if (len > FRAME_SIZE) return refuse("too_long", "too long: " + len + " bytes, a frame has 42");
  var covered, nvalues;
  if (bytes[14] === 0x00 && bytes[15] === 0x04) {
    covered = 38;
    nvalues = 3;
  } else if (bytes[14] === 0x00 && bytes[15] === 0x05) {
    covered = 40;
    nvalues = 4;
  } else {
    return refuse("unknown_kind", "unknown kind: format bytes " + hex2(bytes[14]) + " " + hex2(bytes[15]));
  }
  var stored = bytes[CHECKSUM_AT] | (bytes[CHECKSUM_AT + 1] << 8);
  var computed = xorChecksum(bytes, covered);
  if (stored !== computed) {
    return refuse("bad_checksum", "bad checksum: frame carries " + hex16(stored) + ", bytes 0-" + (covered - 1) +
      " give " + hex16(computed));
  }
  var kind;
  if (nvalues === 4) {
    if (!(tagAt(bytes, 0, TAG_POWER) && tagAt(bytes, 1, TAG_VOLTAGE) && tagAt(bytes, 2, TAG_CURRENT) &&
          tagAt(bytes, 3, TAG_COS_PHI))) {
      return refuse("unknown_kind", "unknown kind: single-phase format with unexpected tag bytes");
    }
    kind = "single_phase";
  } else if (tagAt(bytes, 0, TAG_VOLTAGE) && tagAt(bytes, 1, TAG_VOLTAGE) && tagAt(bytes, 2, TAG_VOLTAGE)) {
    kind = "voltage";
  } else if (tagAt(bytes, 0, TAG_CURRENT) && tagAt(bytes, 1, TAG_CURRENT) && tagAt(bytes, 2, TAG_CURRENT)) {
    kind = "current";
  } else {
    return refuse("unknown_kind", "unknown kind: tag bytes " + hex2(bytes[20]) + " " + hex2(bytes[21]) +
      " of neither a voltage nor a current frame");
  }
  var uid = "";
  for (var i = 0; i < 12; i++) uid += hex2(bytes[i]);
  var raw = [];
  for (var n = 0; n < nvalues; n++) raw.push(decodeValue(bytes, HEAD_SIZE + n * BLOCK_SIZE));
  // Slot 0 of a voltage or single-phase frame carries the meter's error
  // code, with every other slot zero (which tells it from a reading of 10 kW).
  var meter = "ok";
  if (kind !== "current") {
    var restZero = true;
    for (var r = 1; r < nvalues; r++) restZero = restZero && raw[r].mantissa === 0;
    var v0 = valueNumber(raw[0]);
    if (restZero && v0 === 10000) meter = "no answer from meter";
    if (restZero && v0 === 10001) meter = "meter answer failed CRC";
  }
  return {
    ok: true,
    kind: kind,
    uid: uid,
    sequence: bytes[12] | (bytes[13] << 8),
    checksum: hex16(stored),
    meter: meter,
    raw: raw
  };
}

// The C++ decoder's line for a frame, after its "source: ".
function formatText(f) {
  if (!f.ok) return "error: " + f.message;
  var line = f.kind + " uid " + f.uid + " seq " + f.sequence + ":";
  if (f.meter !== "ok") return line + " " + f.meter + " (code " + valueText(f.raw[0]) + ")";
  var k = KINDS[f.kind];
  for (var n = 0; n < f.raw.length; n++) line += " " + k.names[n] + "=" + valueText(f.raw[n]) + k.units[n];
  return line;
}

// The codec form: fPort is not used (the node speaks no LoRaWAN; any port
// is accepted).
function decodeUplink(input) {
  var bytes = input && input.bytes;
  if (!bytes || typeof bytes.length !== "number") {
    return { errors: ["bytes: expected an array of byte values"], warnings: [] };
  }
  for (var i = 0; i < bytes.length; i++) {
    if (typeof bytes[i] !== "number" || bytes[i] < 0 || bytes[i] > 255 || bytes[i] !== Math.floor(bytes[i])) {
      return { errors: ["bytes: element " + i + " is not a byte (0-255)"], warnings: [] };
    }
  }
  var f = decodeFrame(bytes);
  if (!f.ok) return { errors: [f.message], warnings: [] };
  var k = KINDS[f.kind];
  var values = {};
  var text = {};
  for (var n = 0; n < f.raw.length; n++) {
    values[k.names[n]] = valueNumber(f.raw[n]);
    text[k.names[n]] = valueText(f.raw[n]);
  }
  var data = { kind: f.kind, uid: f.uid, sequence: f.sequence, checksum: f.checksum, meter: f.meter };
  var warnings = [];
  if (f.meter !== "ok") {
    data.error_code = valueNumber(f.raw[0]);
    warnings.push(f.meter + " (code " + valueText(f.raw[0]) + ")");
  } else {
    data.values = values;
    data.text = text;
  }
  return { data: data, warnings: warnings, errors: [] };
}

// Hex (any separators, 0x prefixes) or base64 text into bytes; null if
// neither. As in the C++ reader, 56 characters that are both are a frame's
// base64 rather than 28 bytes of hex.
function parseText(s) {
  s = s.trim();
  var digits = s.replace(/0[xX]([0-9a-fA-F])/g, "$1").replace(/[\s:,]/g, "");
  var hex = null;
  if (/^([0-9a-fA-F]{2})+$/.test(digits)) {
    hex = [];
    for (var i = 0; i < digits.length; i += 2) hex.push(parseInt(digits.substr(i, 2), 16));
  }
  var b64 = null;
  if (/^[A-Za-z0-9+/]+={0,2}$/.test(s) && s.length >= 40 && typeof Buffer !== "undefined") {
    b64 = Array.prototype.slice.call(Buffer.from(s, "base64"));
  }
  if (b64 && (!hex || (hex.length !== FRAME_SIZE && b64.length === FRAME_SIZE))) return b64;
  return hex;
}

function main(argv) {
  var json = false;
  var inputs = [];
  for (var i = 0; i < argv.length; i++) {
    if (argv[i] === "--json") json = true;
    else if (argv[i] === "-h" || argv[i] === "--help") {
      process.stdout.write("usage: node vantorel_frames.js [--json] [HEX|BASE64 ... | -]\n" +
        "  one frame per argument, or per line of stdin (-, or no argument)\n" +
        "  --json  the decodeUplink result of each frame, one JSON object per line\n" +
        "Exit status: 0 every frame good; 1 a frame bad or none found; 2 bad usage.\n");
      return 0;
    } else if (argv[i].charAt(0) === "-" && argv[i] !== "-") {
      process.stderr.write("vantorel_frames.js: unknown option '" + argv[i] + "'\n");
      return 2;
    } else inputs.push(argv[i]);
  }
  var items = [];
  if (!inputs.length) inputs = ["-"];
  inputs.forEach(function (a, n) {
    if (a !== "-") {
      items.push({ source: "arg " + (n + 1), text: a });
      return;
    }
    var lines = require("fs").readFileSync(0, "utf8").split("\n");
    lines.forEach(function (l, k) {
      var t = l.trim();
      if (t && t.charAt(0) !== "#") items.push({ source: "line " + (k + 1), text: t });
    });
  });
  var bad = 0;
  var out = [];
  items.forEach(function (it) {
    var bytes = parseText(it.text);
    var line;
    if (json) {
      var r = bytes ? decodeUplink({ bytes: bytes, fPort: 1 }) : { errors: ["not hex or base64"], warnings: [] };
      if (r.errors.length) bad++;
      r.source = it.source;
      line = JSON.stringify(r);
    } else {
      var f = bytes ? decodeFrame(bytes) : refuse("bad_input", "not hex or base64");
      if (!f.ok) bad++;
      line = it.source + ": " + formatText(f);
    }
    out.push(line);
  });
  try {
    // Written at once and checked: a full disk or a closed pipe loses the
    // decoded frames, which is a failure, not a stack trace.
    var fs = require("fs");
    var buf = Buffer.from(out.join("\n") + (out.length ? "\n" : ""));
    for (var off = 0; off < buf.length;) {
      try {
        off += fs.writeSync(1, buf, off, buf.length - off);
      } catch (e) {
        if (e.code !== "EAGAIN") throw e;  // a pipe Node made non-blocking: wait for the reader
      }
    }
  } catch (e) {
    process.stderr.write("vantorel_frames.js: cannot write the output: " + e.message + "\n");
    return 1;
  }
  if (!items.length) {
    process.stderr.write("vantorel_frames.js: no frames in the input\n");
    return 1;
  }
  return bad ? 1 : 0;
}

if (typeof module !== "undefined" && module.exports) {
  module.exports = {
    decodeUplink: decodeUplink,
    decodeFrame: decodeFrame,
    formatText: formatText,
    xorChecksum: xorChecksum
  };
  if (typeof require !== "undefined" && require.main === module) process.exitCode = main(process.argv.slice(2));
}
