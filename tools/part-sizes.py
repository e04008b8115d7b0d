#!/usr/bin/python3
"""What a set of Debian packages costs on a fresh Debian: the download and the
disk space apt-get reports for them and all they pull in (no recommends), on
a system holding only the packages of priority required and important and
what those depend on. The package lists of this machine give the sizes.

usage: part-sizes.py NAME=PKG,PKG,... [NAME=...]
prints one line per NAME: NAME DOWNLOAD_MB DISK_MB PACKAGES
"""
import os
import re
import subprocess
import sys
import tempfile


def installed():
    stanzas = {}
    with open("/var/lib/dpkg/status", encoding="utf-8", errors="replace") as f:
        for st in f.read().split("\n\n"):
            m = re.search(r"^Package: (\S+)", st, re.M)
            if m and "Status: install ok installed" in st:
                stanzas[m.group(1)] = st
    return stanzas


def minimal(stanzas):
    """The base system: required, important, essential, and their dependencies."""
    provides = {}
    for name, st in stanzas.items():
        m = re.search(r"^Provides: (.*)$", st, re.M)
        for p in m.group(1).split(",") if m else []:
            provides.setdefault(p.split()[0].split(":")[0], name)

    def deps(st):
        for field in ("Depends", "Pre-Depends"):
            m = re.search(rf"^{field}: (.*)$", st, re.M)
            for alt in m.group(1).split(",") if m else []:
                for a in alt.split("|"):
                    n = a.split()[0].split(":")[0]
                    if n in stanzas or n in provides:
                        yield n if n in stanzas else provides[n]
                        break

    keep = {n for n, st in stanzas.items()
            if re.search(r"^Priority: (required|important)$", st, re.M) or "\nEssential: yes" in st}
    todo = list(keep)
    while todo:
        for d in deps(stanzas[todo.pop()]):
            if d not in keep:
                keep.add(d)
                todo.append(d)
    return "".join(stanzas[n] + "\n\n" for n in sorted(keep))


def sizes(status, packages):
    sim = subprocess.run(["apt-get", "-s", "-qq", "-o", f"Dir::State::status={status}", "install",
                          "--no-install-recommends", *packages], capture_output=True, text=True)
    if sim.returncode != 0:
        sys.exit(f"part-sizes.py: apt-get cannot plan {' '.join(packages)}: {sim.stderr.strip()}")
    names = re.findall(r"^Inst (\S+)", sim.stdout, re.M)
    show = subprocess.run(["apt-cache", "show", "--no-all-versions", *names], capture_output=True, text=True)
    download = sum(int(x) for x in re.findall(r"^Size: (\d+)", show.stdout, re.M))
    disk = sum(int(x) for x in re.findall(r"^Installed-Size: (\d+)", show.stdout, re.M)) * 1024
    return download, disk, len(names)


def main(argv):
    if len(argv) < 2 or argv[1] in ("-h", "--help"):
        print(__doc__.strip(), file=sys.stdout if len(argv) > 1 else sys.stderr)
        return 0 if len(argv) > 1 else 2
    with tempfile.NamedTemporaryFile("w", suffix=".status", delete=False) as f:
        f.write(minimal(installed()))
    try:
        for arg in argv[1:]:
            name, _, pkgs = arg.partition("=")
            d, i, n = sizes(f.name, [p for p in pkgs.split(",") if p])
            print(f"{name} {d / 1e6:.0f} {i / 1e6:.0f} {n}")
    finally:
        os.unlink(f.name)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
