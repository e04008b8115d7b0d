#!/usr/bin/python3
"""A stand-in for the three-phase meter on a serial port: a Modbus RTU slave
(Debian's python3-pymodbus with python3-serial-asyncio) at address 1 that
serves input registers 0-73 as IEEE-754 floats, high register first, the way
the node reads its meter.

usage: meter-slave.py PORT [V1 V2 V3 I1 I2 I3]
  PORT   the serial device or pty to answer on (9600 8N1)
  V1..I3 the phase voltages and currents (default 230.1 230.2 230.3 5.1 5.2 5.3)
"""
import struct
import sys

try:
    from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
    from pymodbus.server import StartSerialServer
    from pymodbus.transaction import ModbusRtuFramer
except ImportError as e:
    sys.exit(f"meter-slave.py: {e}: install python3-pymodbus and python3-serial-asyncio")


def registers(values):
    """Input registers 0-73: the six values in 0-11, the rest 0."""
    regs = [0] * 74
    for n, v in enumerate(values):
        regs[2 * n], regs[2 * n + 1] = struct.unpack(">HH", struct.pack(">f", v))
    return regs


def main(argv):
    if len(argv) not in (2, 8) or argv[1] in ("-h", "--help"):
        print(__doc__.strip(), file=sys.stderr if len(argv) not in (2, 8) else sys.stdout)
        return 0 if len(argv) > 1 and argv[1] in ("-h", "--help") else 2
    try:
        values = [float(v) for v in argv[2:]] or [230.1, 230.2, 230.3, 5.1, 5.2, 5.3]
    except ValueError as e:
        print(f"meter-slave.py: {e}", file=sys.stderr)
        return 2
    # zero_mode: register 0 on the wire is entry 0 of the block.
    slave = ModbusSlaveContext(ir=ModbusSequentialDataBlock(0, registers(values)), zero_mode=True)
    StartSerialServer(context=ModbusServerContext(slaves={1: slave}, single=False), framer=ModbusRtuFramer,
                      port=argv[1], baudrate=9600, bytesize=8, parity="N", stopbits=1)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
