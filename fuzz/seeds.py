#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the fuzz targets into fuzz/corpus/.

The action encoding is the one described at the top of fuzz_actions.cpp.
Inputs that a fuzzer found and that were kept live beside these under names
of their own; this script only rewrites the files it names.
"""
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

CALLS = ["write_pmbus_cmd", "SendSP", "SaveDeviceHistory", "Reset", "OpenPort",
         "RefreshStatus", "InitSetting", "get_ttime", "CheckAOReport", "CheckThreshold",
         "DoBatchCheckThreshold", "CheckThresholdBool"]
STATES = [0, 1, 2, 3, 4, 5, 6, 7, 99, 100, 101, 102, 103, 104, 105, 106, 107, 108,
          -1, -2**31, 2**31 - 1]


def refresh():
    return bytes([0])


def frame(length, data=(), status=0):
    data = bytes(data)
    return bytes([1, status]) + struct.pack("<H", length) + bytes([len(data)]) + data


def control(code, inp=None, out=4):
    b = bytes([2])
    b += bytes([code - 96]) if 96 <= code < 112 else bytes([0xF0]) + struct.pack("<i", code)
    b += bytes([0xF8]) if inp is None else bytes([len(inp)]) + bytes(inp)
    b += bytes([out]) if out is not None else bytes([0xF8])
    return b


def setpoint(v):
    return struct.pack("<h", v)


def cache(blob, text=False):
    size = len(blob)
    assert size < 0x80 or size == 81
    return bytes([4 if text else 3, 0x80 if size == 81 else size]) + bytes(blob)


def value(name=b"temperature", index=0):
    return bytes([5, index, len(name)]) + name


def state(s):
    return bytes([6, STATES.index(s)])


def rules(n):
    return bytes([7, n])


def throw(call):
    return bytes([8, CALLS.index(call)])


A42 = [0x00, 0xEB, 0x01, 0x2C, 0xFF, 0xFF]
A47 = [0x00, 0xEB, 0x01, 0x2C, 0x01, 0xC2, 0x00, 0x64, 0xFF, 0xCE, 0x00, 0x09]
A82 = [0x00, 0xFF, 0x5A, 0x4F, 0x74, 0xBE]


def round_(a82=A82):
    return (refresh() + frame(12, A42) + frame(0) + frame(4, [0x5A]) + frame(12, A47)
            + frame(12, a82))


BLOB = bytes((i * 37) & 0xFF for i in range(81))

ACTIONS = {
    "round": bytes([0x0D]) + rules(3) + round_() + round_([0x00, 0xC1, 0x5A, 0x81, 0x00, 0xFF]),
    "short-answers": bytes([0]) + refresh() + frame(11, A42) + refresh() + frame(12, A42)
    + frame(0) + frame(3) + refresh() + frame(12, A42) + frame(0) + frame(4) + frame(11, A47)
    + refresh() + frame(12, A42) + frame(0) + frame(4) + frame(12, A47) + frame(11, A82),
    "control": bytes([0]) + control(106, setpoint(25)) + frame(0, status=5) + control(107)
    + control(100, out=0) + frame(12, status=0) + control(101, out=3) + control(102, out=None)
    + control(106, [0, 0, 0, 0]) + control(106, setpoint(3277)) + control(106, setpoint(-1))
    + control(104) + control(-5) + control(103, out=8) + refresh() + frame(12, A42),
    "cache": bytes([0x06]) + value() + cache(BLOB[:80]) + cache(BLOB) + value(b"x", 3)
    + cache(BLOB, text=True) + cache(b"") + cache(BLOB[:1], text=True),
    "lock": bytes([0x02]) + state(6) + frame(3, [0x03, 0x05]) + frame(4, [0x03, 0x05])
    + state(0) + frame(12, A42) + state(7) + frame(12) + state(-1) + frame(4),
    "host-throws": bytes([0x0F]) + rules(2) + throw("RefreshStatus") + refresh()
    + throw("write_pmbus_cmd") + refresh() + frame(12, A42) + frame(0) + frame(4)
    + frame(12, A47) + throw("CheckThresholdBool") + frame(12, A82) + throw("SaveDeviceHistory")
    + cache(BLOB) + throw("get_ttime") + cache(BLOB) + throw("OpenPort")
    + control(106, setpoint(22)) + throw("Reset") + frame(0, status=1) + control(107),
}

SETTINGS = {
    "mode3": {"appSetting": {"b_mode": "3"}, "thresholdSetting": {
        "glacio8000_7": {"SignalName": "filter", "NMAlarmID": "12017", "ID": "7",
                         "SignalNumber": "1"},
        "VQZ_Glacio8000_0": {"SignalName": "high pressure", "NMAlarmID": "12008"}}},
    "mode3-odd-members": {"appSetting": {"b_mode": " 3x"}, "thresholdSetting": {
        "a": [], "b": {"SignalName": 5, "NMAlarmID": 1.5, "ID": True, "SignalNumber": None},
        "c": "text", "d": {"NMAlarmID": {"x": 1}}}},
    "mode-from-earlier": {"thresholdSetting": {"k": {"SignalName": "n"}}},
    "not-objects": [{"appSetting": {"b_mode": "3"}}],
    "app-not-object": {"appSetting": ["b_mode", "3"], "thresholdSetting": {"k": {}}},
    "threshold-array": {"appSetting": {"b_mode": 3}, "thresholdSetting": [{"SignalName": "x"}]},
    "empty-mode": {"appSetting": {"b_mode": ""}},
}


# A record with readings, NaN and infinity floats, active alarms and a time stamp.
RECORD = bytearray(81)
RECORD[0:4] = struct.pack("<I", 4711)
RECORD[4:16] = struct.pack("<3f", 23.5, 30.0, 6553.5)
RECORD[16] = 0x5A
RECORD[17:41] = struct.pack("<6f", 0.1, float("nan"), float("inf"), -0.0, 1e-40, 12.3)
RECORD[48] = RECORD[54] = RECORD[60] = 1
RECORD[61] = 2
RECORD[72], RECORD[73] = 0x0B, 0x05
RECORD[74:81] = struct.pack("<H", 2024) + bytes([6, 30, 23, 59, 58])
RECORD = bytes(RECORD)
JSON, FILE, STDIN = 1, 2, 4

DECODE = {
    "hex-json": bytes([JSON]) + RECORD.hex().upper().encode(),
    "hex-text-separators": bytes([0]) + ":".join("%02x" % b for b in RECORD).encode(),
    "file-json": bytes([JSON | FILE]) + RECORD,
    "file-text": bytes([FILE]) + bytes(81),
    "file-short": bytes([FILE]) + RECORD[:80],
    "file-long": bytes([JSON | FILE]) + RECORD + b"\n",
    "hex-odd": bytes([0]) + RECORD.hex().encode()[:-1],
    "not-hex": bytes([JSON]) + b"-x \xff\xfe\x01 record",
    "file-two-records": bytes([FILE]) + RECORD + bytes(81),
    "file-hex-text-0x": bytes([JSON | FILE]) + " ".join("0x%02X" % b for b in RECORD).encode() + b"\n",
    "stdin-three-records-json": bytes([JSON | STDIN]) + RECORD * 3,
    "stdin-hex-lines": bytes([STDIN]) + (RECORD.hex() + "\n" + bytes(81).hex() + "\n").encode(),
    "stdin-empty": bytes([STDIN]),
}


def wire_frame(code, data=b"", version=0x21, address=1, device_class=0x60, lower=False):
    body = bytes([version, address, device_class, code]).hex() + struct.pack(">H", len(data)).hex()
    body += bytes(data).hex()
    body = body.lower() if lower else body.upper()
    checksum = (-sum(body.encode())) & 0xFFFF
    tail = "%04x" % checksum if lower else "%04X" % checksum
    return b"~" + (body + tail).encode() + b"\r"


ANSWER_82 = wire_frame(0, bytes([0, 0, 0x5A, 0, 0, 0, 0, 0, 0, 0, 0, 0]))
BAD_SUM = bytearray(ANSWER_82)
BAD_SUM[-2] ^= 1
WIRE = {
    "requests": bytes([0]) + b"".join(wire_frame(c) for c in (0x42, 0x85, 0x43, 0x47, 0x82)),
    "answer-in-noise": bytes([4 << 2]) + b"\x00\xffnoise" + ANSWER_82 + b"\r\r~~" + ANSWER_82,
    "lower-case": bytes([1 << 2]) + wire_frame(0, b"\x01\x02", lower=True),
    "faults": bytes([7 << 2]) + bytes(BAD_SUM) + ANSWER_82[:20] + ANSWER_82 + b"~21016042000G" + b"\r"
    + b"~" + b"0" * 600 + b"\r" + b"~210160420001" + b"\r",
    "encode": bytes([1]) + bytes([0x21, 1, 0x60, 0x49]) + struct.pack("<H", 3) + bytes([0x82, 0, 0xFA])
    + struct.pack("<H", 24),
    "encode-too-small": bytes([1]) + bytes([0x21, 1, 0x60, 0]) + struct.pack("<H", 256) + bytes(256)
    + struct.pack("<H", 500),
}


# Scenario target: the scenario text, a NUL, then line items (see the top of
# fuzz_scenario.cpp). Known requests: 0-4 the round's poll requests, 5-7 the
# control requests (the last with a set-point).
def known(i, setpoint=b""):
    return bytes([3 + 4 * i]) + setpoint


def own(code, data=b""):
    return bytes([1, code, len(data)]) + bytes(data)


def other(version, address, device_class, code, data=b""):
    return bytes([2, version, address, device_class, code, len(data)]) + bytes(data)


def raw(data):
    return bytes([0, len(data)]) + bytes(data)


ROUND = b"".join(known(i) for i in range(5))
CONTROLS = known(5) + known(6) + known(7, b"\x00\xfa") + own(0x45, b"\x33") + own(0x49, b"\x82")
SCENARIO = {
    "healthy": ({}, ROUND + CONTROLS),
    "readings-alarms": ({
        "unit": {"version": 33, "address": 2, "baud": 9600},
        "readings": {"analog_42": [0, 6553.5, 12.3], "byte_43": 255,
                     "analog_47": [1, 2, 3, 4, 5, 6.5], "bits_82_1": 63, "byte_82_2": 90,
                     "bits_82_3": [1, 0, 1, 0, 1, 0, 1, 0], "lock_state": 3, "lock_flags": 7},
        "alarms": ["VQZ_Glacio8000_0", "glacio8000_18", "glacio8000_21"],
    }, ROUND + own(0x42, b"\x01") + other(0x20, 2, 0x60, 0x42) + other(0x21, 2, 0x61, 0x42)
        + other(0x21, 1, 0x60, 0x42) + own(0x99)),
    "faults": ({
        "control": {"accept": False, "refuse_code": 9},
        "faults": {"drop": {"every": 5}, "short": {"every": 2}, "corrupt": {"every": 3},
                   "error": {"every": 7, "code": 2}, "late": {"every": 4, "ms": 300},
                   "bytewise": {"every": 6, "gap_ms": 0}, "garbage": {"every": 2},
                   "silence": {"after": 8, "requests": 2}},
    }, ROUND + CONTROLS + ROUND + raw(b"~21\r\x00\xff~") + ROUND),
    "refused": ({"unit": {"device_class": 1}, "readings": {"lock_state": 256},
                 "faults": {"error": {"code": 0}}}, b""),
}

# The configuration text, then control texts, each after a NUL.
CONFIG = {
    "one-line": ({"lines": [{"port": "/dev/ttyUSB0", "baud": 19200,
                             "units": [{"address": 1, "name": "hall", "settings": "hall.json",
                                        "interval": 1000},
                                       {"address": 2, "name": "store"}]}]},
                 [b"hall:106:-215", b"2:100", b"store:102"]),
    "two-lines": ({"lines": [{"port": "/dev/ttyS0", "units": [{"address": 254}]},
                             {"scenario": "/abs/bench.json",
                              "units": [{"address": 254, "settings": "s/x.json"},
                                        {"address": 1, "name": "a.b-c_9"}]}]},
                  [b"254:100", b"a.b-c_9:106:3276", b"1:106"]),
    "single-unit": ({"lines": [{"units": [{"address": 7, "interval": 0}]}]},
                    [b"106:3277", b"100", b"7:100", b"102:5"]),
    "address-twice": ({"lines": [{"units": [{"address": 3}, {"address": 3}]}]}, []),
    # One character from a duplicate address or name.
    "near-twins": ({"lines": [{"units": [{"address": 254, "name": "ab"}, {"address": 253, "name": "aa"},
                                         {"address": 1, "name": "N" * 31 + "x"}]},
                              {"units": [{"address": 254, "name": "ac"}]}]},
                   [b"253:100", b"ab:102"]),
    "bounds": ({"lines": [{"baud": 4000000, "units": [{"address": 254, "name": "N" * 32,
                                                        "interval": 86400000},
                                                       {"address": 1, "name": "n-32._"}]}]},
               [b"N" * 32 + b":106:-3276", b"n-32._:106:3276"]),
    "name-twice": ({"lines": [{"units": [{"address": 1, "name": "x"}]},
                              {"units": [{"address": 1, "name": "x"}]}]}, []),
    "scenario-with-port": ({"lines": [{"port": "/dev/null", "scenario": "s.json",
                                       "units": [{"address": 1}]}]}, []),
    "odd-baud": ({"lines": [{"baud": 12345, "units": [{"address": 1}]}]}, []),
    "unknown-member": ({"lines": [{"units": [{"address": 1, "adress": 2}]}]}, []),
    "empty-units": ({"lines": [{"units": []}]}, []),
}


# Line operations of fuzz_line.cpp.
def line_frame(code=0, data=b"", flags=0):
    return bytes([0x80, flags, code, len(data)]) + bytes(data)


def line_raw(data):
    out = b""
    for i in range(0, len(data), 64):
        part = data[i:i + 64]
        out += bytes([len(part) - 1]) + part
    return out


LINE_ROUND = (line_frame(0, bytes([0x00, 0xEB, 0x01, 0x2C, 0xFF, 0xFF] + [0] * 6))
              + line_frame(0) + line_frame(0, bytes([0x5A, 0, 0, 0]))
              + line_frame(0, bytes(range(1, 13)))
              + line_frame(0, bytes([0, 0x3F, 0xA5, 0x81, 0x7E, 0xFF] + [0] * 6)))
SILENCE = bytes([0xA0])
LINE = {
    "two-rounds": LINE_ROUND * 2,
    "round-byte-by-byte": bytes([0xC8]) + LINE_ROUND + bytes([0xFF]) + LINE_ROUND,
    "refused-then-answered": (line_raw(b"\x00noise\r~21") + line_frame(0, bytes(12), 1)
                              + line_frame(0, bytes(12), 2) + line_frame(0, bytes(12), 4)
                              + line_frame(0, bytes(12), 8) + line_frame(2, bytes(12))
                              + line_frame(0, bytes(12), 32) + line_frame(5, bytes(12), 16)
                              + LINE_ROUND[1 + 3 + 12:]),
    "raw-answer": line_raw(wire_frame(0, bytes(12), address=1)) + SILENCE * 3,
    "late-answer": SILENCE * 3 + line_frame(0, bytes(12)) + SILENCE * 3 + LINE_ROUND,
    "short-answer": line_frame(0, bytes(4)) + LINE_ROUND,
    "line-fails": bytes([0xC0]) + LINE_ROUND,
    # A control command after each round (the operation comes before the
    # round's last answer): 100 answered, 106 with -215 refused, 102 unanswered.
    "control-commands": (LINE_ROUND[:-16] + bytes([0xC4]) + LINE_ROUND[-16:] + line_frame(0)
                         + LINE_ROUND[:-16] + bytes([0xC6]) + struct.pack("<h", -215)
                         + LINE_ROUND[-16:] + line_frame(5)
                         + LINE_ROUND[:-16] + bytes([0xC5]) + LINE_ROUND[-16:] + SILENCE * 4),
    "answer-and-more": line_raw(wire_frame(0, bytes(12)) + b"~2101" + wire_frame(0)) + SILENCE,
}


# Scripts for the replay target, beside the tool's test scripts copied there.
REPLAY = {
    "bad-line-in-the-middle.jsonl": b'{"op":"refresh"}\r\n \t\n{"op":"frame","data":"00EB012CFFFF","length":12}\n'
                                    b'{"op":"frame","lenght":3}\n{"op":"dump"}\n',
    "throw-and-ioctl.jsonl": b'{"op":"throw","call":"write_pmbus_cmd"}\n{"op":"refresh"}\n'
                             b'{"op":"ioctl","code":106,"in":"2A00","out_size":3}\n'
                             b'{"op":"ioctl","code":107,"out_size":8}\n{"op":"new"}\n'
                             b'{"op":"cache","hex":"' + RECORD.hex().encode() + b'"}',
    "every-op.jsonl": b"\n".join(json.dumps(a).encode() for a in [
        {"op": "settings", "settings": {"appSetting": {"b_mode": "3"}}, "data_id": 4294967295},
        {"op": "thresholds", "levels": {"k": 2}, "values": {"k": 1.5}},
        {"op": "state", "cmd_state": 6}, {"op": "frame", "data": "0B05", "length": 4},
        {"op": "returns", "DoBatchCheckThreshold": True}, {"op": "rules", "count": 100000},
        {"op": "get_value", "index": 3, "name": "x\u00e9\ud83d\ude00"},
        {"op": "state", "cmd_state": -2147483648}, {"op": "frame", "status": 255},
        {"op": "frame", "data": "00" * 256, "length": 65535}, {"op": "dump"}]) + b"\n",
    # The plugin prints threshold keys as they are: quotes, a backslash, a
    # control character, a line feed and a byte that is no UTF-8.
    "settings-keys-the-trace-escapes.jsonl":
        b'{"op":"settings","settings":{"appSetting":{"b_mode":"3"},"thresholdSetting":'
        b'{"a\\"b\\\\c\\u0001\\n\xff":{"SignalName":"s\\"","ID":"1"}}}}\n{"op":"dump"}\n',
    "not-json.jsonl": b'{"op":"refresh"}\n{"op": nope}\n',
    "unknown-op.jsonl": b'\n\n{"op":"reboot"}\n',
}


# run --listen's control requests: a byte choosing the run's units (0 one
# unit, 1 three with one named, 2 one address on two lines), the client's
# token, a NUL, the body.
TOKEN = b"Zq7-run-token"
HTTP = {
    "set-point-one-unit": b"\0" + TOKEN + b'\0{"code":106,"value":25}',
    "reset-by-address": b"\1" + TOKEN + b'\0{"unit":26,"code":100}',
    "by-name": b"\1" + TOKEN + b'\0{"unit":"pump","code":102}',
    "by-label": b"\1" + TOKEN + b'\0{"unit":"1A","code":106,"value":-3276}',
    "named-unit-by-address": b"\1" + TOKEN + b'\0{"unit":2,"code":100}',
    "twins": b"\2" + TOKEN + b'\0{"unit":5,"code":100}',
    "no-such-unit": b"\1" + TOKEN + b'\0{"unit":"boiler","code":100}',
    "set-point-too-large": b"\0" + TOKEN + b'\0{"code":106,"value":3277}',
    "set-point-real": b"\0" + TOKEN + b'\0{"code":106,"value":25.0}',
    "value-without-set-point": b"\0" + TOKEN + b'\0{"code":100,"value":1}',
    "status-code": b"\0" + TOKEN + b'\0{"code":101}',
    "unknown-member": b"\0Zq7-run-toke\0" + b'{"code":100,"force":true}',
    "nested": b"\0" + TOKEN + b"x\0" + b"[" * 40 + b"]" * 40,
    "twice": b"\0\0" + b'{"code":100,"code":102}',
    "too-large": b"\1" + TOKEN + b'\0{"unit":"' + b"a" * 1100 + b'","code":100}',
}


# Wire captures: a header line, then the run's events, one JSON object a line.
def capture_line(event, **members):
    return json.dumps(dict(event=event, **members), separators=(",", ":")).encode() + b"\n"


CAPTURE_HEADER = capture_line(
    "header", format=1, tool="glacio-host", tool_version="1.0.0", plugin="/usr/lib/plugin.so",
    port="/dev/ttyUSB0", baud=19200, framing="8N1", timeout_ms=500, rounds=1,
    start="2026-12-18T17:20:01.123+01:00",
    units=[{"address": 1, "name": "hall", "settings_file": "hall.json",
            "settings": {"appSetting": {"b_mode": "1"}}, "interval_ms": 1000,
            "controls": [{"code": 106, "value": 25, "text": "106:25"}]},
           {"address": 2, "interval_ms": 0}])
T = dict(time="2026-12-18T17:20:01.200+01:00", us=77000)
CAPTURE_ROUND = (
    capture_line("line", result="opened", port="/dev/ttyUSB0", **T)
    + capture_line("tx", unit=1, hex="0121604200A3", **T)
    + capture_line("rx", unit=1, hex="012160", **T)
    + capture_line("request", unit=1, round=1, code="42", result="answered", **T)
    + capture_line("late", unit=1, code="43", ms=700, **T)
    + capture_line("round", unit=1, round=1, result="published", ms=120, record="00" * 81, **T)
    + capture_line("round", unit=2, round=1, result="abandoned", ms=500, code="42", why="timeout", **T)
    + capture_line("control", unit=1, code=106, value=25, text="106:25", sent=True, answered=True,
                   status=1, ms=40, **T)
    + capture_line("unit", unit=2, result="stale", failed_rounds=3, **T)
    + capture_line("line", result="lost", port="/dev/ttyUSB0", why="read: EIO", **T))
CAPTURE = {
    "whole-run": CAPTURE_HEADER + CAPTURE_ROUND + capture_line("end", rounds=2, published=1,
                                                               abandoned=1, **T),
    "cut-short": CAPTURE_HEADER + CAPTURE_ROUND + b'{"event":"end","time":"2026',
    "crlf-and-blank-lines": CAPTURE_HEADER.replace(b"\n", b"\r\n") + b"\n\r\n" + CAPTURE_ROUND,
    "header-only-cut": CAPTURE_HEADER[:-1],
    "other-format": CAPTURE_HEADER.replace(b'"format":1', b'"format":2'),
    "twin-units": CAPTURE_HEADER.replace(b'"address":2', b'"address":1'),
    "record-short": CAPTURE_HEADER + capture_line("round", unit=1, round=1, result="published",
                                                  ms=1, record="00" * 80, **T),
    "odd-hex": CAPTURE_HEADER + capture_line("tx", hex="012", **T),
    "baud-no-line-sets": CAPTURE_HEADER.replace(b'"baud":19200', b'"baud":19201'),
    # The reader took the text before a NUL for the whole line and ran the
    # rest into the next: the last entry vanished as if cut short.
    "nul-in-a-line-hid-the-entry": CAPTURE_HEADER + capture_line("tx", hex="01", **T).replace(
        b'"hex"', b'"hex\0\0"'),
}


# A small history database in the layout glacio-host writes, made by SQLite
# from the layout's own statements in the tool's source; with v1, in the
# layout of version 1 (the tests' copy of it), which glacio-host still reads.
def history_db(rows=True, v1=False):
    import re
    import sqlite3
    import tempfile
    if v1:
        src = open(os.path.join(HERE, "..", "tests", "history", "layout_v1.h")).read()
        schema = re.search(r'kLayoutV1 = R"sql\((.*?)\)sql"', src, re.S).group(1)
        version = "1"
    else:
        src = open(os.path.join(HERE, "..", "host", "history", "db.cpp")).read()
        schema = re.search(r'kSchema = R"sql\((.*?)\)sql"', src, re.S).group(1)
        version = re.search(r"kHistorySchemaVersion = (\d+)",
                            open(os.path.join(HERE, "..", "host", "history", "db.h")).read()).group(1)
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "h.db")
        db = sqlite3.connect(path)
        db.execute("PRAGMA page_size = 512")
        db.executescript(schema)
        db.execute("INSERT INTO schema_version VALUES (?)", (int(version),))
        if rows:
            t = "2026-12-18T17:20:01.123+01:00"
            db.execute("INSERT INTO runs VALUES (1, ?, 1766074801123, 'glacio-host 1.0.0', 'p.so')", (t,))
            rounds = ("INSERT INTO rounds (id, run, time, time_ms, address, name, port, round, outcome,"
                      " ms, request, why) VALUES ")
            db.execute(rounds + "(1, 1, ?, 1766074801123, 1, 'hall', '/dev/ttyUSB0', 1,"
                       " 'published', 120, '', '')", (t,))
            db.execute(rounds + "(2, 1, ?, 1766074802123, 2, '', '/dev/ttyUSB0', 1,"
                       " 'abandoned', 500, '42', 'timeout')", (t,))
            if v1:
                db.execute("INSERT INTO records VALUES (1, 1, 'SendSP', ?)", (bytes(81),))
                db.execute("INSERT INTO records VALUES (1, 2, 'SaveDeviceHistory', ?)", (bytes(range(81)),))
            else:
                db.execute("UPDATE rounds SET published = ?, stored = ? WHERE id = 1",
                           (bytes(81), bytes(range(81))))
                db.execute("INSERT INTO earlier_records VALUES (1, 1, 'SendSP', ?)", (bytes([1]) * 81,))
            db.execute("INSERT INTO alarm_changes VALUES (1, 1, 'temperature', '7', 2, 'High', 'active')")
            db.execute("INSERT INTO unit_events VALUES (1, 1, ?, 1766074803123, 2, '', '/dev/ttyUSB0',"
                       " 'stale', '3 rounds')", (t,))
        db.commit()
        db.close()
        return open(path, "rb").read()


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# The poll loop of fuzz_poller.cpp: units, interval, rounds, reopening, then
# a step per request (0 answered, 10 no answer, 15 the line fails).
POLL_A, POLL_S, POLL_L = 0, 10, 15


def poller(units, interval, rounds, failed_reopens, steps, reopen_ms=1000):
    setup = (units - 1) | (4 if interval else 0)
    reopen = failed_reopens | ((reopen_ms // 100 - 1) << 2)
    return bytes([setup, rounds - 1, reopen] + steps)


POLL_ROUND = [POLL_A] * 5
POLLER = {
    "stale-and-back": poller(1, False, 8, 0, POLL_ROUND + [POLL_S] * 3 + [POLL_A] * 2 + [POLL_S]
                             + POLL_ROUND),
    "stale-at-its-pace": poller(1, True, 20, 0, POLL_ROUND + [POLL_S] * 6 + POLL_ROUND),
    "count-afresh": poller(1, False, 9, 0, [POLL_S, POLL_A, POLL_S] + POLL_ROUND
                           + [POLL_A, POLL_A, POLL_A, POLL_S, POLL_S] + POLL_ROUND + [POLL_S]),
    "three-units-one-silent": poller(3, True, 12, 0, (POLL_ROUND + [POLL_S] + POLL_ROUND) * 3),
    "line-lost-twice": poller(2, True, 10, 2, POLL_ROUND + [POLL_L] + POLL_ROUND * 3 + [POLL_A,
                              POLL_L], reopen_ms=700),
    "line-lost-no-interval": poller(2, False, 10, 3, [POLL_A, POLL_L] + POLL_ROUND * 2 + [POLL_L]),
}


def main():
    for name, data in ACTIONS.items():
        write("actions", name, data)
    for name, settings in SETTINGS.items():
        write("settings", name + ".json", json.dumps(settings, indent=1).encode())
    for name, data in WIRE.items():
        write("wire", name, data)
    for name, data in DECODE.items():
        write("decode", name, data)
    for name, data in REPLAY.items():
        write("replay", name, data)
    for name, data in LINE.items():
        write("line", name, data)
    for name, data in POLLER.items():
        write("poller", name, data)
    for name, (config, controls) in CONFIG.items():
        write("config", name + ".json", b"\0".join([json.dumps(config).encode()] + controls))
    history = history_db()
    write("history", "small.db", history)
    write("history", "empty-layout.db", history_db(rows=False))
    write("history", "version-1.db", history_db(v1=True))
    write("history", "other-version.db", history.replace(b"schema_version", b"schema_versiom"))
    write("history", "cut.db", history[:len(history) // 2])
    for name, data in CAPTURE.items():
        write("capture", name + ".jsonl", data)
    for name, data in HTTP.items():
        write("http", name, data)
    for name, (scenario, line) in SCENARIO.items():
        write("scenario", name, json.dumps(scenario).encode() + b"\0" + line)
    # glacio-sim aborted on this line speed: a whole number beyond any the
    # reader's integer type holds.
    write("scenario", "baud-beyond-64-bits-aborted", b'{"unit":{"baud":18446744073709551615}}')
    write("settings", "comments.json",
          b'// from a controller\n{"appSetting": {"b_mode": "3" /* mode */},\n'
          b' "thresholdSetting": {"\xe5\x91\x8a": {"SignalName": "\\u544a"}}}\n')


if __name__ == "__main__":
    main()
