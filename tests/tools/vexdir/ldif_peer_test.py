#!/usr/bin/python3
"""vexdir's LDIF reader and writer against python-ldap's LDIF reader.

Each file under ldif/ (RFC 2849's examples and edge cases), in LF and in
CRLF form, plus change and content records generated here with folded
lines, base64 values and DNs, ":<" file URLs, comments and version lines:
- *.content.ldif: records without changetype, read by ldif.LDIFRecordList
  and by vexdir as adds; what vexdir writes of them again must read back
  the same through LDIFRecordList.
- *.changes.ldif: change records, read by LDIFParser.parse_change_records
  (which hands over modify records only, and counts the others) and by
  vexdir's change reader.
- *.refused.ldif: records vexdir does not apply (modrdn, controls, a DN alone,
  an add without attributes):
  python-ldap reads them, vexdir must refuse them with a line number.

usage: ldif_peer_test.py CANON_PROGRAM DATA_DIR WORK_DIR
"""
import os
import random
import subprocess
import sys
from base64 import b64encode

import ldif  # Debian's python3-ldap

failures = []


def hexv(b):
    return "x" + b.hex()


def canon_content(path):
    with open(path, "rb") as f:
        p = ldif.LDIFRecordList(f, process_url_schemes=["file"])
        p.parse()
    out = []
    for dn, entry in p.all_records:
        out.append("record add " + hexv(dn.encode("utf-8")))
        for attr, values in entry.items():
            out.append("attr " + attr)
            out.extend("value " + hexv(v) for v in values)
    return out


def canon_changes(path):
    """python-ldap's modify records in full, and how many of each type."""
    with open(path, "rb") as f:
        p = ldif.LDIFRecordList(f, process_url_schemes=["file"])
        p.parse_change_records()
    out = []
    for dn, modops, _controls in p.all_modify_changes:
        out.append("record modify " + hexv(dn.encode("utf-8")))
        for op, attr, values in modops:
            out.append("mod %s %s" % (("add", "delete", "replace")[op], attr))
            out.extend("value " + hexv(v) for v in values or [])
    counts = {t: n for t, n in p.changetype_counter.items() if n}
    return out, counts


def run_canon(program, mode, path):
    r = subprocess.run([program, mode, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    if r.stderr:
        failures.append("%s %s: stderr: %s" % (mode, path, r.stderr.decode(errors="replace")[:2000]))
    return r.returncode, r.stdout


def compare(what, mine, theirs):
    if mine == theirs:
        return
    for i, (a, b) in enumerate(zip(mine, theirs)):
        if a != b:
            failures.append("%s: line %d: vexdir %r, python-ldap %r" % (what, i + 1, a, b))
            return
    failures.append("%s: vexdir read %d lines, python-ldap %d" % (what, len(mine), len(theirs)))


def check_content(program, path, work):
    theirs = canon_content(path)
    rc, out = run_canon(program, "read", path)
    if rc != 0:
        failures.append("%s: vexdir refused: %s" % (path, out.decode(errors="replace").strip()))
        return
    compare(path, out.decode().splitlines(), theirs)
    # What vexdir writes must read back the same.
    rc, written = run_canon(program, "rewrite", path)
    back = os.path.join(work, os.path.basename(path) + ".written")
    with open(back, "wb") as f:
        f.write(written)
    compare(path + " as vexdir wrote it", canon_content(back), theirs)


def check_changes(program, path):
    theirs, counts = canon_changes(path)
    rc, out = run_canon(program, "changes", path)
    if rc != 0:
        failures.append("%s: vexdir refused: %s" % (path, out.decode(errors="replace").strip()))
        return
    lines = out.decode().splitlines()
    mine, my_counts, modify = [], {}, False
    for line in lines:
        if line.startswith("record "):
            kind = line.split()[1]
            my_counts[kind] = my_counts.get(kind, 0) + 1
            modify = kind == "modify"
        if modify:
            mine.append(line)
    compare(path, mine, theirs)
    if my_counts != counts:
        failures.append("%s: records by type: vexdir %r, python-ldap %r" % (path, my_counts, counts))


def check_refused(program, path):
    canon_changes(path)  # python-ldap reads it
    rc, out = run_canon(program, "changes", path)
    text = out.decode(errors="replace")
    if rc != 1 or not text.startswith("error: line "):
        failures.append("%s: vexdir should refuse with a line number: %r" % (path, text))


# Generated records. Every value and DN is written in one of the ways
# RFC 2849 allows, chosen at random; lines fold at random places.

ATTRS = ["cn", "description", "objectClass", "mail", "userPassword", "jpegPhoto", "cn;lang-ja", "x-attr-1"]
DN_CHARS = ["a", "b", "Z", "0", "9", " ", "-", ".", "\\,", "\\+", "\\\\", "\\\"", "\\=", "\u00e9", "\u55b6", "\U0001f600"]


def gen_dn(rnd):
    rdns = []
    for _ in range(rnd.randint(1, 4)):
        body = "".join(rnd.choice(DN_CHARS) for _ in range(rnd.randint(1, 12))).strip() or "x"
        rdns.append(rnd.choice(["cn", "ou", "dc", "uid"]) + "=" + body)
    return ",".join(rdns).encode("utf-8")


def gen_value(rnd):
    kind = rnd.randrange(5)
    if kind == 0:
        return b""
    if kind == 1:
        return bytes(rnd.randrange(256) for _ in range(rnd.randint(1, 200)))
    if kind == 2:
        return "".join(rnd.choice(["a", " ", ":", "<", "#", "-", "\u00e9"]) for _ in range(rnd.randint(1, 20))).encode()
    return bytes(rnd.choice(b"abcxyz 0189:,=<>-") for _ in range(rnd.randint(1, 150)))


def safe(v):
    # RFC 2849 SAFE-STRING
    return all(0 < c < 0x80 and c not in (10, 13) for c in v) and (not v or v[0] not in b" :<")


class Writer:
    def __init__(self, rnd, work, crlf):
        self.rnd, self.work, self.crlf = rnd, work, crlf
        self.lines = []
        self.files = 0

    def physical(self, line):
        # Fold at random places; a continuation starts with one space.
        rnd = self.rnd
        while len(line) > 1 and rnd.random() < 0.3:
            cut = rnd.randint(1, len(line) - 1)
            self.lines.append(line[:cut])
            line = b" " + line[cut:]
            if rnd.random() < 0.5:
                break
        self.lines.append(line)
        if rnd.random() < 0.05:
            self.physical(b"# a comment: " + bytes(rnd.choice(b"abc: ") for _ in range(rnd.randint(0, 90))))

    def attr(self, name, value):
        rnd = self.rnd
        name = name.encode()
        way = rnd.randrange(4)
        if way == 0 and safe(value):
            self.physical(name + b": " + value)
        elif way == 1 and safe(value) and value and value[0:1] != b" ":
            self.physical(name + b":" + value)
        elif way == 2 and name != b"dn":
            self.files += 1
            path = os.path.join(self.work, "value-%d-%d" % (id(self), self.files))
            with open(path, "wb") as f:
                f.write(value)
            self.physical(name + b":< file://" + path.encode())
        else:
            self.physical(name + b":: " + b64encode(value))

    def end_record(self):
        for _ in range(self.rnd.choice([1, 1, 1, 2])):
            self.lines.append(b"")

    def text(self):
        sep = b"\r\n" if self.crlf else b"\n"
        return sep.join(self.lines) + sep


def gen_file(rnd, work, name, changes):
    w = Writer(rnd, work, rnd.random() < 0.5)
    if rnd.random() < 0.5:
        w.physical(b"version: 1")
    for _ in range(rnd.randint(1, 30)):
        w.attr("dn", gen_dn(rnd))
        kind = rnd.choice(["add", "modify", "modify", "delete"]) if changes else None
        if kind:
            w.physical(b"changetype: " + kind.encode())
        if kind == "modify":
            for _ in range(rnd.randint(1, 4)):
                op = rnd.choice(["add", "delete", "replace"])
                attr = rnd.choice(ATTRS)
                w.physical(op.encode() + b": " + attr.encode())
                for _ in range(rnd.randint(0 if op != "add" else 1, 3)):
                    w.attr(attr, gen_value(rnd))
                w.physical(b"-")
        elif kind != "delete":
            for _ in range(rnd.randint(1, 8)):
                w.attr(rnd.choice(ATTRS), gen_value(rnd))
        w.end_record()
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        f.write(w.text())
    return path


def main():
    program, data, work = sys.argv[1:4]
    os.makedirs(work, exist_ok=True)
    files = []
    for name in sorted(os.listdir(data)):
        if not name.endswith(".ldif"):
            continue
        with open(os.path.join(data, name), "rb") as f:
            text = f.read().replace(b"@DATA@", os.path.abspath(data).encode())
        for form, body in (("lf", text), ("crlf", text.replace(b"\n", b"\r\n"))):
            path = os.path.join(work, "%s.%s" % (form, name))
            with open(path, "wb") as f:
                f.write(body)
            files.append(path)
    rnd = random.Random(2849)
    for i in range(40):
        files.append(gen_file(rnd, work, "gen-%02d.content.ldif" % i, False))
        files.append(gen_file(rnd, work, "gen-%02d.changes.ldif" % i, True))
    for path in files:
        try:
            if path.endswith(".content.ldif"):
                check_content(program, path, work)
            elif path.endswith(".changes.ldif"):
                check_changes(program, path)
            elif path.endswith(".refused.ldif"):
                check_refused(program, path)
        except Exception as e:  # python-ldap refusing a file is a fault of the file
            failures.append("%s: python-ldap: %r" % (path, e))
    for f in failures:
        print("FAIL", f)
    print("%d files, %d failures" % (len(files), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
