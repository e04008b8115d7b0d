#!/usr/bin/python3
"""The node's configuration: Kconfig, a defconfig and fragments in, the
generated header and the image's note text out.

  kconfig.py configure --out DIR [--defconfig FILE] [--fragment FILE]...
      merges the defaults, the defconfig and the fragments (later files win,
      as prj.conf overlays do), refuses any value out of range, any setting
      whose dependencies are not met, any name Kconfig does not know and the
      combinations the node cannot run, and writes DIR/.config,
      DIR/autoconf.h, DIR/config_note.h and DIR/variant.txt.
  kconfig.py savedefconfig [--defconfig FILE] [--fragment FILE]... [--out FILE]
      the settings of the merged configuration that differ from the
      defaults (a defconfig), on stdout or into --out.
  kconfig.py menuconfig --defconfig FILE [--fragment FILE]... --out FILE
      edits the merged configuration in the terminal and writes what differs
      from the defconfig to --out, as a fragment.
  kconfig.py show [--defconfig FILE] [--fragment FILE]... [--summary]
      the merged settings and the link's figures (time on air, duty cycle).

Exit status: 0 done, 1 refused or failed, 2 bad usage.
"""

import argparse
import math
import os
import re
import sys

try:
    import kconfiglib
except ImportError:
    sys.exit("kconfig.py: the Python module kconfiglib is missing "
             "(Debian: apt-get install python3-kconfiglib)")

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KCONFIG = os.path.join(TOP, "firmware", "Kconfig")

# What the node puts on the air and on the meter line; fixed by the frame
# format and the register map, not by the configuration.
FRAME_BYTES = 42
ANSWER_BYTES = 153
REQUEST_BYTES = 8
BITS_PER_CHAR = 10  # 8N1
# The meter needs a little time before it answers; a time-out that leaves it
# none would drop good answers.
METER_TURNAROUND_MS = 50
WATCHDOG_MS = 32768
# Start-up, console lines and radio commands of one cycle, generously.
CYCLE_OVERHEAD_MS = 500

ASSIGN = re.compile(r"^\s*(CONFIG_\w+)\s*=\s*(.*?)\s*$")
UNSET = re.compile(r"^\s*#\s*(CONFIG_\w+) is not set\s*$")


class Refused(Exception):
    pass


def load_kconfig():
    old = os.getcwd()
    os.chdir(TOP)  # 'source' lines and messages relative to the tree
    try:
        kconf = kconfiglib.Kconfig(KCONFIG, warn_to_stderr=False, suppress_traceback=True)
    finally:
        os.chdir(old)
    kconf.warn_assign_override = False  # a fragment is there to override
    kconf.warn_assign_redun = False
    kconf.warn_assign_undef = True  # a misspelt name must not pass unnoticed
    return kconf


def origins(paths):
    """CONFIG_NAME -> (file, line, text) of its last assignment."""
    where = {}
    for path in paths:
        with open(path, encoding="utf-8") as f:
            for n, line in enumerate(f, 1):
                m = ASSIGN.match(line) or UNSET.match(line)
                if m:
                    where[m.group(1)] = (path, n, line.strip())
    return where


def shown(path):
    rel = os.path.relpath(path)
    return path if rel.startswith("..") else rel


def merge(defconfig, fragments):
    """The configuration from the defaults, the defconfig and the fragments."""
    kconf = load_kconfig()
    files = ([defconfig] if defconfig else []) + list(fragments)
    for path in files:
        if not os.path.isfile(path):
            raise Refused("no such configuration file: " + path)
    for i, path in enumerate(files):
        kconf.load_config(path, replace=(i == 0))
    where = origins(files)
    problems = []
    for w in kconf.warnings:
        # kconfiglib names the file and line itself; its wording is kept.
        problems.append(w.replace("warning: ", "", 1))
    for name, (path, line, text) in sorted(where.items(), key=lambda kv: (kv[1][0], kv[1][1])):
        sym = kconf.syms.get(name[len("CONFIG_"):])
        if sym is None or sym.user_value is None:
            continue  # undefined names and malformed values: kconfiglib said so
        problem = refusal(kconf, sym)
        if problem:
            problems.append("{}:{}: {}: {}".format(shown(path), line, text, problem))
    if problems:
        raise Refused("\n".join(problems))
    cross_checks(kconf, where)
    return kconf


def refusal(kconf, sym):
    """Why the value given to sym did not take, or None when it did."""
    user = sym.user_value
    if not any(node.prompt for node in sym.nodes):
        # Derived (a full .config lists these too): only its own value passes.
        if (kconfiglib.TRI_TO_STR[user] if isinstance(user, int) else user) == sym.str_value:
            return None
        return "cannot be set: it follows from other settings (it is {} here)".format(sym.str_value)
    if sym.orig_type in (kconfiglib.BOOL, kconfiglib.TRISTATE):
        want = kconfiglib.TRI_TO_STR[user]
        if want == sym.str_value:
            return None
        if want == "y" and sym.choice is not None and sym.visibility == 0:
            return "not available: it depends on " + dep_str(sym)
        if want == "y" and sym.visibility == 0:
            return "cannot be set: it depends on " + dep_str(sym)
        if want == "n" and sym.choice is not None:
            return None  # leaving a choice's entry out is how a choice is written
        return "cannot be {}: {} makes it {}".format(want, expr_of_select(sym), sym.str_value)
    if sym.visibility == 0:
        return "has no effect: it depends on " + dep_str(sym)
    if sym.orig_type in (kconfiglib.INT, kconfiglib.HEX):
        base = 16 if sym.orig_type == kconfiglib.HEX else 10
        try:
            value = int(user, base)
        except ValueError:
            return "not a number"
        for low, high, cond in sym.ranges:
            if kconfiglib.expr_value(cond):
                lo, hi = int(low.str_value, base), int(high.str_value, base)
                if not lo <= value <= hi:
                    return "out of range {} to {}{}".format(lo, hi, range_reason(low, high))
                break
    if user != sym.str_value:
        return "not taken (the value is {})".format(sym.str_value)
    return None


def dep_str(sym):
    """The conditions a setting depends on, without the choice it sits in."""
    dep = sym.direct_dep
    if sym.choice is not None and isinstance(dep, tuple) and dep[0] == kconfiglib.AND and dep[2] is sym.choice:
        dep = dep[1]
    return kconfiglib.expr_str(dep, lambda sc: (sc.kconfig.config_prefix + sc.name) if sc.name and not sc.is_constant else kconfiglib.standard_sc_expr_str(sc))


def range_reason(low, high):
    """Why a range whose end is another symbol ends there."""
    for end in (low, high):
        if not end.is_constant and end.nodes:
            return " (with {}{}={})".format(end.kconfig.config_prefix, end.name, end.str_value)
    return ""


def expr_of_select(sym):
    return kconfiglib.expr_str(sym.rev_dep) if sym.rev_dep is not sym.kconfig.n else "the configuration"


def value(kconf, name, default=0):
    sym = kconf.syms[name]
    if sym.orig_type in (kconfiglib.BOOL, kconfiglib.TRISTATE):
        return sym.tri_value == 2
    if sym.str_value == "":
        return default
    if sym.orig_type in (kconfiglib.INT, kconfiglib.HEX):
        return int(sym.str_value, 16 if sym.orig_type == kconfiglib.HEX else 10)
    return sym.str_value


def airtime_ms(sf, bw_hz, cr_den, preamble, payload=FRAME_BYTES):
    """Time on air of one packet: explicit header, CRC on, no low data rate
    optimisation (the node never sets it), by the radio's published formula."""
    if sf >= 7:
        num = 8 * payload - 4 * sf + 28 + 16
        den = 4 * sf
        extra = 0
    else:
        num = 8 * payload - 4 * sf + 16 + 20
        den = 4 * sf
        extra = 2
    blocks = max(0, math.ceil(num / den))
    symbols = preamble + 4.25 + 8 + extra + blocks * (cr_den - 4 + 4)
    return symbols * (2 ** sf) / bw_hz * 1000.0


def figures(kconf):
    """The link's figures: time on air, frames per cycle, shortest cycle, duty."""
    three = value(kconf, "PROFILE_THREE_PHASE")
    air = airtime_ms(value(kconf, "LORA_SPREADING_FACTOR"), value(kconf, "LORA_BANDWIDTH"),
                     value(kconf, "LORA_CODINGRATE"), value(kconf, "LORA_PREAMBLE_LENGTH"))
    baud = value(kconf, "SENSOR_BAUD_RATE")
    request = REQUEST_BYTES * BITS_PER_CHAR * 1000.0 / baud
    answer = ANSWER_BYTES * BITS_PER_CHAR * 1000.0 / baud
    gap = value(kconf, "FRAME_GAP_MS") if three else 0
    frames = 2 if three else 1
    # No cycle is shorter than its waits and its line traffic.
    shortest = value(kconf, "REST_MS") + gap + request + answer
    return {
        "airtime_ms": air,
        "frames_per_cycle": frames,
        "shortest_cycle_ms": shortest,
        "duty_cycle": frames * air / shortest,
        # Cycles that can start within one hour, counting one cut by the
        # hour's edge: the hourly share of time on air at its worst.
        "airtime_per_hour_s": (math.floor(3600e3 / shortest) + 1) * frames * air / 1000.0,
        "answer_ms": answer,
        "request_ms": request,
    }


def cross_checks(kconf, where):
    """Combinations each setting allows alone but the node cannot run."""
    def named(*names):
        parts = []
        for n in names:
            full = "CONFIG_" + n
            origin = where.get(full)
            parts.append("{}={}{}".format(full, kconf.syms[n].str_value,
                                          " ({}:{})".format(shown(origin[0]), origin[1]) if origin else ""))
        return ", ".join(parts)

    f = figures(kconf)
    problems = []
    timeout = value(kconf, "SENSOR_TIMEOUT")
    least = math.ceil(f["answer_ms"]) + METER_TURNAROUND_MS
    if timeout < least:
        problems.append(
            "{}: the meter's 153-byte answer takes {:.1f} ms at this rate; "
            "CONFIG_SENSOR_TIMEOUT must be at least {} ms".format(
                named("SENSOR_TIMEOUT", "SENSOR_BAUD_RATE"), f["answer_ms"], least))
    air = f["airtime_ms"]
    link = ("LORA_SPREADING_FACTOR", "LORA_BANDWIDTH", "LORA_CODINGRATE", "LORA_PREAMBLE_LENGTH")
    if value(kconf, "PROFILE_THREE_PHASE") and value(kconf, "FRAME_GAP_MS") <= air:
        problems.append(
            "{}: a frame is {:.1f} ms on air with {}; the second frame would cut the first "
            "short: CONFIG_FRAME_GAP_MS must be longer".format(named("FRAME_GAP_MS"), air, named(*link)))
    if value(kconf, "REST_MS") <= air:
        problems.append(
            "{}: a frame is {:.1f} ms on air with {}; the next cycle's frame would cut it "
            "short: CONFIG_REST_MS must be longer".format(named("REST_MS"), air, named(*link)))
    # Three unanswered requests, each after up to one whole answer and the
    # quiet after it of waiting for a busy line (as the firmware bounds it),
    # then the frames and the rest.
    quiet = math.ceil(35 * 11 * 100 / value(kconf, "SENSOR_BAUD_RATE"))
    line_wait = math.ceil(f["answer_ms"]) + quiet + 1
    longest = (3 * (line_wait + f["request_ms"] + timeout + 1) + value(kconf, "REST_MS") +
               (value(kconf, "FRAME_GAP_MS") if value(kconf, "PROFILE_THREE_PHASE") else 0) +
               CYCLE_OVERHEAD_MS)
    if longest >= WATCHDOG_MS:
        problems.append(
            "{}: the longest cycle would take {:.0f} ms, and the watchdog resets the node "
            "{} ms after its last refresh".format(
                named("REST_MS", "SENSOR_TIMEOUT", "FRAME_GAP_MS")
                if value(kconf, "PROFILE_THREE_PHASE") else named("REST_MS", "SENSOR_TIMEOUT"),
                longest, WATCHDOG_MS))
    if problems:
        raise Refused("\n".join(problems))


def variant(kconf):
    return "{}-{}".format("3p" if value(kconf, "PROFILE_THREE_PHASE") else "1p",
                          "tcxo" if value(kconf, "BOARD_TCXO") else "notcxo")


def note_text(kconf):
    """The image's note: the variant line the tools have always read, then
    every setting, one 'CONFIG_NAME=value' a line."""
    v = variant(kconf)
    lines = ["variant={} profile={} board={}".format(
        v, "three_phase" if v.startswith("3p") else "single_phase",
        "tcxo" if v.endswith("-tcxo") else "no_tcxo")]
    for sym in kconf.unique_defined_syms:
        if sym.str_value == "" or sym.type == kconfiglib.UNKNOWN:
            continue
        if sym.choice is not None and sym.tri_value == 0:
            continue  # the chosen entry says it
        val = sym.str_value
        if sym.orig_type == kconfiglib.STRING:
            val = '"' + val.replace("\\", "\\\\").replace('"', '\\"') + '"'
        lines.append("{}{}={}".format(kconf.config_prefix, sym.name, val))
    return "\n".join(lines) + "\n"


def c_string(text):
    out = []
    for ch in text:
        if ch == "\n":
            out.append("\\n")
        elif ch in "\\\"":
            out.append("\\" + ch)
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def configure(args):
    kconf = merge(args.defconfig, args.fragment)
    os.makedirs(args.out, exist_ok=True)
    kconf.write_config(os.path.join(args.out, ".config"), header="# Generated: the build's whole configuration\n")
    kconf.write_autoconf(os.path.join(args.out, "autoconf.h"))
    write_if_changed(os.path.join(args.out, "config_note.h"),
                     "/* Generated: the text of the image's note. */\n#define VANTOREL_CONFIG_NOTE " +
                     c_string(note_text(kconf)) + "\n")
    write_if_changed(os.path.join(args.out, "variant.txt"), variant(kconf) + "\n")


def savedefconfig(args):
    kconf = merge(args.defconfig, args.fragment)
    text = min_config_text(kconf)
    if args.out:
        write_if_changed(args.out, text)
    else:
        sys.stdout.write(text)


def min_config_text(kconf):
    import tempfile
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "defconfig")
        kconf.write_min_config(path, header="")
        with open(path, encoding="utf-8") as f:
            return f.read()


def fragment_text(base, edited):
    """The settings of edited that differ from base, as a fragment."""
    out = []
    for sym in edited.unique_defined_syms:
        if not any(node.prompt for node in sym.nodes) or sym.visibility == 0:
            continue  # derived or unavailable: nothing a fragment can set
        if sym.choice is not None and sym.tri_value == 0:
            continue  # the chosen entry says it
        if sym.str_value != base.syms[sym.name].str_value:
            out.append(sym.config_string)
    return "".join(out)


def menuconfig(args):
    import curses
    import tempfile
    import menuconfig as mc
    base = merge(args.defconfig, [])
    start = merge(args.defconfig, [f for f in args.fragment if os.path.exists(f)])
    with tempfile.TemporaryDirectory() as d:
        full = os.path.join(d, ".config")
        start.write_config(full, header="")
        os.environ["KCONFIG_CONFIG"] = full
        kconf = load_kconfig()
        kconf.load_config(full)
        try:
            mc.menuconfig(kconf)
        except curses.error as e:
            raise Refused("menuconfig needs a terminal ({})".format(e))
        # Saved or not, what is in the file now is the result; it must still
        # pass the checks the menus cannot make.
        edited = merge(None, [full])
        text = fragment_text(base, edited)
    write_if_changed(args.out, text)
    print("kconfig.py: {} settings over {} in {}".format(
        text.count("\n"), shown(args.defconfig) if args.defconfig else "the defaults", args.out), file=sys.stderr)


def summary(kconf):
    f = figures(kconf)
    return ("{} {:.3f} MHz SF{} {:g} kHz 4/{} {:+d} dBm: {:.3f} ms on air per frame, shortest cycle {:.0f} ms, "
            "at most {:.1f} s on air in any hour ({:.3f} %)").format(
                variant(kconf), value(kconf, "RF_FREQUENCY") / 1e6, value(kconf, "LORA_SPREADING_FACTOR"),
                value(kconf, "LORA_BANDWIDTH") / 1e3, value(kconf, "LORA_CODINGRATE"),
                value(kconf, "TX_OUTPUT_POWER"), f["airtime_ms"], f["shortest_cycle_ms"], f["airtime_per_hour_s"],
                f["airtime_per_hour_s"] / 36.0)


def show(args):
    kconf = merge(args.defconfig, args.fragment)
    if args.summary:
        print(summary(kconf))
        return
    sys.stdout.write(note_text(kconf))
    f = figures(kconf)
    print("# time on air {:.3f} ms per frame, {} frame(s) per cycle, shortest cycle {:.0f} ms, "
          "duty cycle {:.3f} %, at most {:.1f} s on air in any hour".format(
              f["airtime_ms"], f["frames_per_cycle"], f["shortest_cycle_ms"], 100 * f["duty_cycle"],
              f["airtime_per_hour_s"]))


def main(argv):
    p = argparse.ArgumentParser(prog="kconfig.py", description=__doc__.split("\n")[0])
    sub = p.add_subparsers(dest="cmd", required=True)
    c = sub.add_parser("configure")
    c.add_argument("--out", required=True)
    c.add_argument("--defconfig")
    c.add_argument("--fragment", action="append", default=[])
    s = sub.add_parser("savedefconfig")
    s.add_argument("--defconfig")
    s.add_argument("--fragment", action="append", default=[])
    s.add_argument("--out")
    m = sub.add_parser("menuconfig")
    m.add_argument("--defconfig")
    m.add_argument("--fragment", action="append", default=[])
    m.add_argument("--out", required=True)
    w = sub.add_parser("show")
    w.add_argument("--defconfig")
    w.add_argument("--fragment", action="append", default=[])
    w.add_argument("--summary", action="store_true")
    args = p.parse_args(argv)
    try:
        {"configure": configure, "savedefconfig": savedefconfig, "menuconfig": menuconfig, "show": show}[args.cmd](args)
    except Refused as e:
        print("configuration refused:\n" + str(e), file=sys.stderr)
        return 1
    except (OSError, kconfiglib.KconfigError) as e:
        print("kconfig.py: " + str(e), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
