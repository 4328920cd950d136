"""A small writer of the binary encoding that pickling, `__getstate__` and `Circuit.to_bytes` carry,
written from the layout description so tests can build encodings field by field: a valid one
(checked against the bytes the extension itself writes) and forged ones that differ from it in one
field. Only the forms the tests need are here."""

import struct

MAGIC = b"\x89OVK"
VERSION = 1
CIRCUIT, NOISE_CHANNEL, NOISE_CHANNEL2, RESULT = 1, 2, 3, 4
# Result kinds, in the order of the engine's result variant.
SV_F32, SV_F64, DM_F32, DM_F64, MPS_F64, MPS_F32, SPARSE = range(7)


def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def header(obj):
    return MAGIC + struct.pack("<HB", VERSION, obj)


def f64(x):
    return struct.pack("<d", x)


def complexes(values, single=False):
    if isinstance(values, (bytes, bytearray)):  # already encoded
        return bytes(values)
    fmt = "<ff" if single else "<dd"
    return b"".join(struct.pack(fmt, complex(z).real, complex(z).imag) for z in values)


def text(s):
    b = s.encode()
    return varint(len(b)) + b


def flag(b):
    return b"\x01" if b else b"\x00"


def counts(c):
    out = varint(len(c))
    for key in sorted(c):
        out += text(key) + varint(c[key])
    return out


def result(kind, layout_version, body):
    return header(RESULT) + bytes([kind, layout_version]) + body


def dense_result(kind, n, amps, c, single=False):
    return result(kind, 1, varint(n) + complexes(amps, single) + counts(c))


def sparse_result(c, dense=None, state=None, nnz=0, peak=0):
    """dense: (n, amplitudes) or None; state: (n, max_entries, peak, [(key, amplitude)]) or None."""
    body = counts(c) + flag(dense is not None)
    if dense is not None:
        body += varint(dense[0]) + complexes(dense[1])
    body += flag(state is not None)
    if state is not None:
        n, max_entries, state_peak, entries = state
        body += varint(n) + varint(max_entries) + varint(state_peak) + varint(len(entries))
        for key, amp in entries:
            body += varint(key & (2**64 - 1)) + varint(key >> 64) + complexes([amp])
    return result(SPARSE, 2, body + varint(nnz) + varint(peak))


def mps_state(n, max_bond, threshold, error_sum, center, sites, single=False):
    """sites: [(left, right, data)] with len(data) == left*2*right."""
    out = varint(n) + varint(max_bond) + f64(threshold) + f64(error_sum) + flag(center is not None)
    if center is not None:
        out += varint(center)
    for left, right, data in sites:
        out += varint(left) + varint(right) + complexes(data, single)
    return out


def mps_result(c, amps=None, max_bond=4, threshold=0.0, norm_sq=1.0, error_sum=0.0, observed=1, state=None,
               single=False):
    """amps: (n, amplitudes) or None; state: the bytes of mps_state or None."""
    body = counts(c) + flag(amps is not None)
    if amps is not None:
        body += varint(amps[0]) + complexes(amps[1], single)
    body += varint(max_bond) + f64(threshold) + f64(norm_sq) + f64(error_sum) + varint(observed)
    body += flag(state is not None) + (state or b"")
    return result(MPS_F32 if single else MPS_F64, 2, body)


def product_sites(n, single_site=(1, 0)):
    """The sites of |0...0> (or of another product state) with bond dimension 1."""
    return [(1, 1, list(single_site)) for _ in range(n)]
