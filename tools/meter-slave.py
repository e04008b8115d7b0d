#!/usr/bin/python3
"""A stand-in for the three-phase meter on a serial port: a Modbus RTU slave
(Debian's python3-pymodbus with python3-serial-asyncio) at address 1 that
serves input registers 0-73 as IEEE-754 floats, high register first, the way
the node reads its meter.

usage: meter-slave.py PORT [V1 V2 V3 I1 I2 I3]
       meter-slave.py --version
  PORT   the serial device or pty to answer on (9600 8N1)
  V1..I3 the phase voltages and currents (default 230.1 230.2 230.3 5.1 5.2 5.3)
"""
import inspect
import os
import struct
import subprocess
import sys

# pymodbus renamed its parts across 3.x; Debian 12 ships 3.0, newer systems
# and pip a later one. Each name is taken where the installed one has it.
try:
    from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext
    from pymodbus.server import StartSerialServer

    try:
        from pymodbus.datastore import ModbusDeviceContext as DeviceContext  # 3.10 on

        DEVICES = "devices"
    except ImportError:
        from pymodbus.datastore import ModbusSlaveContext as DeviceContext  # 3.0 to 3.9

        DEVICES = "slaves"
    try:
        from pymodbus.framer import FramerType  # 3.7 on

        RTU = FramerType.RTU
    except ImportError:
        from pymodbus.transaction import ModbusRtuFramer as RTU
except ImportError as e:
    PYMODBUS_MISSING = e
else:
    PYMODBUS_MISSING = None


def version():
    """The repository's description, as every program of the tree prints it."""
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    try:
        out = subprocess.run(["git", "-C", top, "describe", "--tags", "--always", "--dirty"],
                             capture_output=True, text=True, check=True).stdout.strip()
        if out:
            return out
    except (OSError, subprocess.CalledProcessError):
        pass
    return "(not a git checkout)"


def registers(values):
    """Input registers 0-73: the six values in 0-11, the rest 0."""
    regs = [0] * 74
    for n, v in enumerate(values):
        regs[2 * n], regs[2 * n + 1] = struct.unpack(">HH", struct.pack(">f", v))
    return regs


def device(regs):
    """Register 0 on the wire is entry 0 of the block: zero_mode where the
    context has it; a context without it adds 1 to every address."""
    if "zero_mode" in inspect.signature(DeviceContext).parameters:
        return DeviceContext(ir=ModbusSequentialDataBlock(0, regs), zero_mode=True)
    return DeviceContext(ir=ModbusSequentialDataBlock(1, regs))


def main(argv):
    if argv[1:] == ["--version"]:
        print(f"meter-slave.py {version()}")
        return 0
    if len(argv) not in (2, 8) or argv[1] in ("-h", "--help"):
        print(__doc__.strip(), file=sys.stderr if len(argv) not in (2, 8) else sys.stdout)
        return 0 if len(argv) > 1 and argv[1] in ("-h", "--help") else 2
    try:
        values = [float(v) for v in argv[2:]] or [230.1, 230.2, 230.3, 5.1, 5.2, 5.3]
    except ValueError as e:
        print(f"meter-slave.py: {e}", file=sys.stderr)
        return 2
    if PYMODBUS_MISSING:
        print(f"meter-slave.py: {PYMODBUS_MISSING}: install python3-pymodbus and python3-serial-asyncio",
              file=sys.stderr)
        return 1
    context = ModbusServerContext(**{DEVICES: {1: device(registers(values))}}, single=False)
    StartSerialServer(context=context, framer=RTU, port=argv[1], baudrate=9600, bytesize=8, parity="N", stopbits=1)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
