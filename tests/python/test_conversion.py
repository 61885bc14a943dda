"""Argument and result conversion rules of the binding layer (also run under numpy 1.x)."""
import numpy as np
import pytest

import _ostrel_nano as on


def test_int_parameters_reject_floats():
    with pytest.raises(TypeError):
        on.SpectralTokenizer(3.0)
    with pytest.raises(TypeError):
        on.SpectralTokenizer().encode_histogram("a", 4.0)
    # objects with __index__ are ints
    assert on.SpectralTokenizer(np.int64(5)).embed_dim == 5
    assert len(on.SpectralTokenizer().encode_histogram("a", np.int32(7))) == 7


def test_float_parameters_take_ints():
    q = on.Quat()
    q.w = 3
    assert q.w == 3.0


@pytest.mark.parametrize("text", ["héllo", b"h\xc3\xa9llo", bytearray(b"h\xc3\xa9llo")],
                         ids=["str", "bytes", "bytearray"])
def test_str_parameters_take_bytes(text):
    tok = on.SpectralTokenizer(2)
    assert tok.decode(tok.encode(text)) == "héllo"
    assert tok.encode_histogram(text, 8) == tok.encode_histogram("héllo", 8)


def test_bytes_parameter_must_be_bytes():
    tok = on.SpectralTokenizer(2)
    for bad in ["abc", bytearray(b"abc"), [97, 98]]:
        with pytest.raises(TypeError):
            tok.encode_batch(bad)


def test_strict_utf8_results():
    tok = on.SpectralTokenizer(3)
    for decode, encode in [(tok.decode, tok.encode), (tok.decode_compact, tok.encode_compact)]:
        with pytest.raises(UnicodeDecodeError):
            decode(encode(b"\xc3\x28"))
    with pytest.raises(UnicodeDecodeError):
        tok.decode_array(tok.encode_batch(b"\xc3\x28"))


def test_array_parameters_are_cast_and_made_contiguous():
    tok = on.SpectralTokenizer(4)
    arr = tok.encode_batch(b"abcdef")
    expected = tok.decode_array(arr)
    flipped = arr[::-1].copy()          # reversed copy, then a reversed view of it = arr's values
    view = flipped[::-1]
    assert view.strides[0] < 0
    assert tok.decode_array(view) == expected
    assert tok.decode_array(arr.astype(np.float64)) == expected
    assert tok.decode_array(arr.reshape(-1, 4).T.copy().T) == expected          # Fortran order
    assert tok.decode_array(arr.reshape(-1).tolist()) == expected               # plain list
    strided = np.zeros((arr.size, 2), np.float32)
    strided[:, 0] = arr.reshape(-1)
    assert tok.decode_array(strided[:, 0]) == expected                          # non-unit stride


def test_int_arrays_are_cast():
    tok = on.SpectralTokenizer(1)
    # (1, 0) decodes to byte 0 at index 0; int arrays are cast to float32
    assert tok.decode_array(np.array([1, 0, 0, 0], dtype=np.int64)) == "\x00"


def test_result_array_is_owned_float32():
    arr = on.SpectralTokenizer(2).encode_batch(b"ab")
    assert arr.dtype == np.float32 and arr.flags.c_contiguous and arr.flags.owndata and arr.flags.writeable
