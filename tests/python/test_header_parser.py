"""The weight-file header parser against the official safetensors package's reading."""
import struct

import numpy as np
import pytest
import safetensors
from safetensors import safe_open

F32 = '"dtype":"F32"'


def file_bytes(header, data):
    header = header.encode() if isinstance(header, str) else header
    return struct.pack("<Q", len(header)) + header + data


# Valid headers that a text scanner misreads. Every one describes a[2, 3] F32 at bytes 0..24 and
# b[6] F32 at 24..48 (some also hold metadata); the data region holds 12 distinct floats.
A = f'{F32},"shape":[2,3],"data_offsets":[0,24]'
B = f'{F32},"shape":[6],"data_offsets":[24,48]'
TRICKY = {
    "nested_copies": '{"a":{"x":{"dtype":"F16","shape":[12],"data_offsets":[24,48]},' + A + '},"b":{' + B + '}}',
    "nested_copies_after": '{"a":{' + A + ',"y":[{"data_offsets":[24,48]}]},"b":{' + B + '}}',
    "metadata_brace": '{"__metadata__":{"cfg":"{\\"lr\\": {"},"a":{' + A + '},"b":{' + B + '}}',
    "metadata_null": '{"__metadata__":null,"a":{' + A + '},"b":{' + B + '}}',
    "metadata_close": '{"__metadata__":{"x":"}, "},"a":{' + A + '},"b":{' + B + '}}',
    "metadata_last": '{"a":{' + A + '},"b":{' + B + '},"__metadata__":{"k":"v","j":"[1, {\\"dtype\\": 2}]"}}',
    "escaped_names": '{"a\\"b":{' + A + '},"\\u00e9\\ud83d\\ude00":{' + B + '}}',
    "carriage_returns": '{\r"a":\r{"dtype":\r"F32",\r"shape":\r[2,3],"data_offsets":\r[0,24]\r},"b":{' + B + '}\r}',
    "key_order": '{"b":{"data_offsets":[24,48],"shape":[6],"dtype":"F32"},"a":{"shape":[2,3],'
                 '"data_offsets":[0,24],"dtype":"F32"}}',
    "escaped_keys": '{"a":{"dt\\u0079pe":"F32","sh\\u0061pe":[2,3],"data_offsets":[0,24]},"b":{' + B + '}}',
}
DATA = np.arange(12, dtype=np.float32).tobytes()


def official(raw):
    """Names to (dtype, shape, bytes) as the safetensors package reads them."""
    return {name: (t["dtype"], list(t["shape"]), bytes(t["data"])) for name, t in safetensors.deserialize(raw)}


@pytest.mark.parametrize("label", sorted(TRICKY))
def test_tricky_headers_read_as_the_official_package_reads_them(on, tmp_path, label):
    header = TRICKY[label]
    raw = file_bytes(header, DATA)
    expected = official(raw)
    entries, metadata = on._parse_safetensors_header(header.encode())
    got = {name: (dtype, shape, DATA[begin:end]) for name, dtype, shape, begin, end in entries}
    assert got == expected
    path = tmp_path / "t.safetensors"
    path.write_bytes(raw)
    with safe_open(str(path), "np") as f:
        assert metadata == f.metadata()
    s = on.Safetensors(str(path))
    assert sorted(s.tensor_names()) == sorted(expected)
    for name, (dtype, shape, data) in expected.items():
        assert s.tensor_shape(name) == shape
        assert np.array(s.to_float(name), dtype=np.float32).tobytes() == data


def test_entries_keep_header_order_and_exact_values(on):
    header = ('{"z":{"dtype":"BF16","shape":[0,18446744073709551615],"data_offsets":[0,0]},'
              '"__metadata__":{"a":"1","a":"2"},"y":{"dtype":"Q9","shape":[],"data_offsets":[0,7],"n":null}}')
    entries, metadata = on._parse_safetensors_header(header.encode())
    assert entries == [("z", "BF16", [0, 2**64 - 1], 0, 0), ("y", "Q9", [], 0, 7)]
    assert metadata == {"a": "2"}
    assert on._parse_safetensors_header(b" {} ") == ([], None)


# Headers the official package refuses (or, for a repeated name, reads one of two entries).
REFUSED = [
    ("{", "not valid JSON at byte 1"),
    ('{"a":{' + A + '}} x', "not valid JSON at byte 58: trailing characters"),
    ('{"a":{' + A + '}}\0', "not valid JSON at byte 57: trailing characters"),
    ("[]", "the top level is not an object"),
    (b'{"\xc3":1}', "not valid UTF-8 at byte 2"),
    ('{"\\udc00":1}', "not valid JSON at byte 8: lone low surrogate escape"),
    ('{"a":{' + A + '},"a":{' + A + '}}', 'tensor "a" named twice'),
    ('{"a":1}', 'entry "a" is not an object'),
    ('{"a":{"shape":[1],"data_offsets":[0,4]}}', 'entry "a" has no "dtype"'),
    ('{"a":{"dtype":null,"shape":[1],"data_offsets":[0,4]}}', 'entry "a": "dtype" is not a string'),
    ('{"a":{"dtype":"F32","dtype":"F32","shape":[1],"data_offsets":[0,4]}}', 'entry "a" gives "dtype" twice'),
    ('{"a":{"dtype":"F32","data_offsets":[0,4]}}', 'entry "a" has no "shape"'),
    ('{"a":{"dtype":"F32","shape":[1e0],"data_offsets":[0,4]}}', 'entry "a": "shape" is not a list of integers'),
    ('{"a":{"dtype":"F32","shape":[-0],"data_offsets":[0,0]}}', 'entry "a": "shape" is not a list of non-negative integers'),
    ('{"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4,4]}}', 'entry "a": "data_offsets" is not two non-negative integers'),
    ('{"a":{"dtype":"F32","shape":[1],"data_offsets":[0,18446744073709551616]}}',
     'entry "a": "data_offsets" is not two non-negative integers'),
    ('{"a":{"dtype":"F32","shape":[1]}}', 'entry "a" has no "data_offsets"'),
    ('{"__metadata__":{"n":1}}', '"__metadata__" is not an object of strings'),
    ('{"__metadata__":[]}', '"__metadata__" is not an object of strings'),
    ('{"__metadata__":{},"__metadata__":{}}', '"__metadata__" given twice'),
]


@pytest.mark.parametrize("header, reason", REFUSED)
def test_refused_headers(on, header, reason):
    header = header.encode() if isinstance(header, str) else header
    with pytest.raises(ValueError) as info:
        on._parse_safetensors_header(header)
    assert str(info.value).startswith("Safetensors: invalid header: " + reason)
    if b'"a":{' + A.encode() + b'},"a"' not in header:
        with pytest.raises(Exception, match="Error while deserializing"):
            safetensors.deserialize(file_bytes(header, b"\0" * 4))


def test_only_bytes_accepted(on):
    with pytest.raises(TypeError):
        on._parse_safetensors_header("{}")
