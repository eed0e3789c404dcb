#!/usr/bin/env python3
# Writes the hand-made seeds of fuzz_lpool: python3 fuzz/lpool/seeds.py fuzz/lpool/corpus
# Input layout: see fuzz_lpool.cpp.
import os, sys
out = sys.argv[1]

def ln(n):
    if n < 128: return bytes([n])
    b = n.to_bytes((n.bit_length()+7)//8, 'big'); return bytes([0x80|len(b)]) + b
def tlv(t, c): return bytes([t]) + ln(len(c)) + c
def octs(s): return tlv(0x04, s if isinstance(s, bytes) else s.encode())
def integer(t, v):
    b = v.to_bytes(max(1,(v.bit_length()+8)//8), 'big', signed=True); return tlv(t, b)
def msg(i, op): return tlv(0x30, integer(0x02, i) + op)
def result(tag, code, matched='', diag='', refs=None):
    c = integer(0x0a, code) + octs(matched) + octs(diag)
    if refs: c += tlv(0xa3, b''.join(octs(u) for u in refs))
    return tlv(tag, c)
def entry(dn, attrs):
    al = b''.join(tlv(0x30, octs(a) + tlv(0x31, b''.join(octs(v) for v in vs))) for a, vs in attrs)
    return tlv(0x64, octs(dn) + tlv(0x30, al))
def sref(urls): return tlv(0x73, b''.join(octs(u) for u in urls))
HOST = "127.0.0.1"
seeds = {}
# The pool reads what is there and drops what follows an answer it acted on
# before its next request, so a seed cuts its reads where a real server
# would have waited for the next request: one size per segment.
def add(name, op, segs, binds=False, sizes=None):
    if sizes is None:
        sizes = [len(x) for x in segs[:-1]] + [0]
        assert all(n < 256 for n in sizes)
        sizes = (sizes + [0, 0, 0, 0])[:4]
    hdr = bytes([op | (0x80 if binds else 0)]) + bytes(sizes)
    seeds[name] = hdr + b''.join(segs)
bindok = msg(1, result(0x61, 0))
e1 = entry('uid=a,o=test', [('cn', ['a']), ('mail', ['a@example.com', 'a2@example.com']), ('objectClass', ['top', 'person'])])
e2 = entry('uid=b,o=test', [('cn', ['b']), ('jpegPhoto', [bytes(range(256))])])
e3 = entry('uid=c,ou=people,o=test', [('cn', ['c'])])
add('search_two', 0, [msg(1, e1) + msg(1, e2) + msg(1, result(0x65, 0))])
add('search_two_bytewise', 0, [msg(1, e1) + msg(1, e2) + msg(1, result(0x65, 0))], sizes=[1, 1, 1, 1])
add('search_split_12', 0, [msg(1, e1) + msg(1, e2) + msg(1, result(0x65, 0))], sizes=[12, 3, 200, 7])
add('search_bound', 0, [bindok, msg(2, e1) + msg(2, result(0x65, 0))], True)
add('search_bind_refused', 0, [msg(1, result(0x61, 49, '', 'invalid credentials'))], True)
add('search_attrs', 1, [msg(1, e1) + msg(1, result(0x65, 0))], sizes=[0, 5, 0, 5])
add('search_empty', 2, [msg(1, result(0x65, 0))])
add('search_nosuch', 2, [msg(1, result(0x65, 32, 'o=test', 'no such object'))])
add('search_sizelimit', 0, [msg(1, e1) + msg(1, result(0x65, 4))])
big = entry('uid=big,o=test', [('description', ['v'*5000])])
add('search_big', 0, [msg(1, big) + msg(1, result(0x65, 0))])
ref = f'ldap://{HOST}/ou=people,o=test??sub'
add('search_continuation', 0, [msg(1, e1) + msg(1, sref([ref])) + msg(1, result(0x65, 0)), msg(2, e3) + msg(2, result(0x65, 0))])
add('search_continuation_bound', 0, [bindok, msg(2, e1) + msg(2, sref([ref])) + msg(2, result(0x65, 0)), msg(3, e3) + msg(3, result(0x65, 0))], True)
add('search_continuation_elsewhere', 0, [msg(1, e1) + msg(1, sref(['ldap://elsewhere.invalid/o=x'])) + msg(1, result(0x65, 0))])
add('search_referral', 0, [msg(1, result(0x65, 10, '', '', [f'ldap://{HOST}/o=other??sub?(cn=*)'])), msg(2, e3) + msg(2, result(0x65, 0))])
loop = msg(1, result(0x65, 10, '', '', [f'ldap://{HOST}/o=test']))
add('search_referral_loop', 0, [b''.join(msg(i, result(0x65, 10, '', '', [f'ldap://{HOST}/o=test'])) for i in range(1, 9))], sizes=[len(loop)] * 4)
add('auth_ok', 3, [msg(1, result(0x61, 0))])
add('auth_refused', 3, [msg(1, result(0x61, 49, '', 'invalid credentials'))])
add('auth_referral', 3, [msg(1, result(0x61, 10, '', '', [f'ldap://{HOST}/uid=a,o=test'])), msg(2, result(0x61, 0))])
for op, tag, name in ((4, 0x67, 'modify'), (5, 0x69, 'add'), (6, 0x6b, 'delete')):
    add(name + '_ok', op, [bindok, msg(2, result(tag, 0))], True)
    add(name + '_refused', op, [bindok, msg(2, result(tag, 50, '', 'insufficient access'))], True)
    add(name + '_referral', op, [bindok, msg(2, result(tag, 10, '', '', [f'ldap://{HOST}/uid=a,o=test'])), msg(3, result(tag, 0))], True)
    add(name + '_anonymous', op, [msg(1, result(tag, 0))])
add('notice_of_disconnection', 0, [msg(0, tlv(0x78, integer(0x0a, 52) + octs('') + octs('shutting down') + tlv(0x8a, b'1.3.6.1.4.1.1466.20036')))])
os.makedirs(out, exist_ok=True)
for k, v in seeds.items():
    open(os.path.join(out, k), 'wb').write(v)
print(len(seeds))
