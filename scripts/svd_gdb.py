"""`svd`: the microcontroller's peripherals by name in gdb-multiarch, from ST's register
description of the STM32F103 (tests/data/STM32F103.svd), the way an IDE's peripheral view
shows them.

    svd                      the peripherals and their base addresses
    svd TIM2                 every register of TIM2, its value and its fields by name
    svd TIM2 CR1             one register, a field a line with its description

The values are read through the debugger, which on the virtual device reads a register
without the side effects a core's read has (no flag cleared). Where the SVD is wrong and the
reference manual is right, the address is taken from tests/data/svd-allowed.txt, the
differences the bench's own check allows.
"""
import os
import xml.etree.ElementTree as ET

import gdb

HERE = os.path.dirname(os.path.abspath(globals().get("__file__", "scripts/svd_gdb.py")))
DATA = os.path.join(HERE, "..", "tests", "data")


def _int(text, default=0):
    return int(text.strip(), 0) if text is not None and text.strip() else default


class Field:
    def __init__(self, node, access):
        self.name = node.findtext("name")
        self.description = " ".join((node.findtext("description") or "").split())
        self.offset = _int(node.findtext("bitOffset"))
        self.width = _int(node.findtext("bitWidth"), 1)
        self.access = node.findtext("access") or access

    def value(self, reg):
        return (reg >> self.offset) & ((1 << self.width) - 1)

    def bits(self):
        if self.width == 1:
            return "[%d]" % self.offset
        return "[%d:%d]" % (self.offset + self.width - 1, self.offset)


class Register:
    def __init__(self, node, base, size, access):
        self.name = node.findtext("name")
        self.description = " ".join((node.findtext("description") or "").split())
        self.address = base + _int(node.findtext("addressOffset"))
        self.size = _int(node.findtext("size"), size)
        self.access = node.findtext("access") or access
        fields = node.find("fields")
        self.fields = [] if fields is None else [Field(f, self.access) for f in fields]
        self.fields.sort(key=lambda f: -f.offset)


class Device:
    def __init__(self, path, allowed):
        root = ET.parse(path).getroot()
        size = _int(root.findtext("size"), 32)
        nodes = {p.findtext("name"): p for p in root.find("peripherals")}
        self.peripherals = {}
        for name, node in nodes.items():
            base = _int(node.findtext("baseAddress"))
            source = node
            if node.get("derivedFrom") and node.find("registers") is None:
                source = nodes[node.get("derivedFrom")]
            regs = source.find("registers")
            registers = [] if regs is None else [
                Register(r, base, size, "read-write") for r in regs if r.tag == "register"]
            for r in registers:
                r.address = allowed.get("%s_%s.address" % (name, r.name), r.address)
            self.peripherals[name.upper()] = (name, base, registers)


def _allowed(path):
    """NAME.address model=VALUE rows: the manual's address where the SVD's is wrong."""
    out = {}
    try:
        with open(path) as f:
            for line in f:
                words = line.split()
                if len(words) >= 3 and not line.startswith("#") and words[0].endswith(".address"):
                    model = dict(w.split("=", 1) for w in words[1:3] if "=" in w).get("model")
                    if model:
                        out[words[0]] = int(model, 0)
    except OSError:
        pass
    return out


_device = None


def device():
    global _device
    if _device is None:
        _device = Device(os.path.join(DATA, "STM32F103.svd"),
                         _allowed(os.path.join(DATA, "svd-allowed.txt")))
    return _device


def read(register):
    """The register's value, or None where the target has nothing there."""
    if register.access == "write-only":
        return None
    nbytes = max(1, register.size // 8)
    try:
        data = gdb.selected_inferior().read_memory(register.address, nbytes)
    except gdb.MemoryError:
        return None
    return int.from_bytes(bytes(data), "little")


class SvdCommand(gdb.Command):
    """Show a peripheral's registers with their fields decoded, from ST's SVD.
Usage: svd | svd PERIPHERAL | svd PERIPHERAL REGISTER"""

    def __init__(self):
        super().__init__("svd", gdb.COMMAND_DATA)

    def invoke(self, argument, from_tty):
        words = gdb.string_to_argv(argument)
        dev = device()
        if not words:
            for key in sorted(dev.peripherals, key=lambda k: dev.peripherals[k][1]):
                name, base, regs = dev.peripherals[key]
                gdb.write("%-12s 0x%08X  %d registers\n" % (name, base, len(regs)))
            return
        entry = dev.peripherals.get(words[0].upper())
        if entry is None:
            raise gdb.GdbError("svd: no peripheral %s (svd lists them)" % words[0])
        name, base, regs = entry
        if len(words) > 1:
            want = words[1].upper()
            regs = [r for r in regs if r.name.upper() == want or r.name.upper().startswith(want + "_")]
            if not regs:
                raise gdb.GdbError("svd: %s has no register %s" % (name, words[1]))
        for r in regs:
            value = read(r)
            shown = "(write-only)" if r.access == "write-only" else (
                "(not readable)" if value is None else "0x%0*X" % (max(1, r.size // 4), value))
            gdb.write("%s_%s @ 0x%08X = %s  %s\n" % (name, r.name, r.address, shown, r.description))
            if value is None:
                continue
            if len(words) > 1:
                for f in r.fields:
                    gdb.write("  %-10s %-7s = %-6s %s\n" % (f.name, f.bits(), hex(f.value(value)) if f.width > 3 else f.value(value), f.description))
            else:
                gdb.write("  " + " ".join("%s=%s" % (f.name, f.value(value)) for f in r.fields) + "\n")


SvdCommand()
