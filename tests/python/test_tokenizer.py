"""Spectral tokenizer: encoders, decoders, their messages, against a float32 numpy reference."""
import numpy as np
import pytest

import _ostrel_nano as on

TWO_PI = np.float32(6.2831855)
QUARTER_PI = np.float32(0.7853982)
INV_TURN = np.float32(0.00390625)


def reference_states(data: bytes, embed_dim: int) -> np.ndarray:
    """(n, embed_dim, 4) float32 states; sines from float64 rounded to float32 (<= 1 ulp of libm)."""
    b = np.frombuffer(data, dtype=np.uint8).astype(np.int32)
    j = (np.arange(len(b), dtype=np.int32) + b)[:, None] + np.arange(embed_dim, dtype=np.int32)
    theta = (j.astype(np.float32) * TWO_PI) * INV_TURN
    theta2 = theta + QUARTER_PI
    assert theta.dtype == theta2.dtype == np.float32
    t, t2 = theta.astype(np.float64), theta2.astype(np.float64)
    return np.stack([np.cos(t), np.sin(t), np.cos(t2), np.sin(t2)], axis=-1).astype(np.float32)


def states_array(states) -> np.ndarray:
    return np.array([[q.w, q.x, q.y, q.z] for q in states], dtype=np.float32)


def make_states(pairs):
    out = []
    for w, x in pairs:
        q = on.Quat()
        q.w, q.x = w, x
        out.append(q)
    return out


# Valid UTF-8 text touching every byte value that can occur in UTF-8 (all but C0, C1, F5..FF).
UTF8_ALL = "".join(map(chr, range(0, 0x800))) + "".join(chr(c) for c in range(0x800, 0x10000, 61)
                                                          if not 0xD800 <= c < 0xE000) \
    + "".join(chr(c) for c in range(0x10000, 0x110000, 4099))
RNG_TEXT = "".join(np.random.default_rng(7).choice(list("abc ✓é€𝄞\n\x00"), 40_000))[:40_000]
LONG_TEXT = (RNG_TEXT * 3)[:100_000]


def test_text_fixtures_cover_what_they_claim():
    used = set(UTF8_ALL.encode())
    assert used == set(range(256)) - {0xC0, 0xC1} - set(range(0xF5, 0x100))
    assert len(LONG_TEXT.encode()) >= 100_000


TEXTS = pytest.mark.parametrize("text", ["", "A", UTF8_ALL, LONG_TEXT], ids=["empty", "A", "utf8-all", "long"])


@pytest.mark.parametrize("embed_dim", [1, 3, 17])
@TEXTS
def test_round_trips_through_quat_lists(text, embed_dim):
    # (lists of Quat objects cost a Python object per state, so the list path stays at small embed_dim)
    tok = on.SpectralTokenizer(embed_dim)
    states = tok.encode(text)
    assert len(states) == len(text.encode()) * embed_dim
    assert tok.decode(states) == text
    assert tok.decode_fft(states) == text
    assert tok.decode_compact(tok.encode_compact(text)) == text


@pytest.mark.parametrize("embed_dim", [1, 3, 17, 64])
@TEXTS
def test_round_trips_through_arrays(text, embed_dim):
    tok = on.SpectralTokenizer(embed_dim)
    arr = tok.encode_batch(text.encode())
    assert arr.shape == (len(text.encode()), embed_dim, 4) and arr.dtype == np.float32
    assert tok.decode_array(arr) == text
    assert tok.decode_array_fft(arr) == text


def test_states_match_float32_reference():
    data = UTF8_ALL.encode()[:3000] + bytes([255, 0, 128])
    tok = on.SpectralTokenizer(17)
    ref = reference_states(data, 17)
    arr = tok.encode_batch(data)
    np.testing.assert_array_max_ulp(arr, ref, maxulp=1)
    # encode (list of Quat) holds exactly the encode_batch values, in the same order
    assert np.array_equal(states_array(tok.encode(data)), arr.reshape(-1, 4))
    # every (w, x) and (y, z) pair has unit norm up to float32 rounding
    np.testing.assert_allclose(np.hypot(arr[..., 0], arr[..., 1]), 1, atol=2e-7)


def test_compact_is_lane_zero_with_zero_yz():
    data = bytes(range(256)) * 3
    full = on.SpectralTokenizer(5).encode_batch(data)
    compact = states_array(on.SpectralTokenizer(5).encode_compact(data))
    assert np.array_equal(compact[:, :2], full[:, 0, :2])
    assert np.all(compact[:, 2:] == 0.0) and not np.signbit(compact[:, 2:]).any()
    assert np.array_equal(states_array(on.SpectralTokenizer(1).encode_compact(data)), compact)


def test_single_state_of_A():
    q, = on.SpectralTokenizer(1).encode("A")
    ref = reference_states(b"A", 1)[0, 0]
    np.testing.assert_array_max_ulp(np.array([q.w, q.x, q.y, q.z], dtype=np.float32), ref, maxulp=1)
    theta = 65 * 2 * np.pi / 256
    np.testing.assert_allclose([q.w, q.x, q.y, q.z], [np.cos(theta), np.sin(theta),
                                                       np.cos(theta + np.pi / 4), np.sin(theta + np.pi / 4)],
                               atol=1e-6)


def test_phase_steps():
    tok = on.SpectralTokenizer(1)
    a = states_array(tok.encode(b"zz"))
    # the same byte one position later is one phase step further on
    assert np.isclose(np.arctan2(a[1, 1], a[1, 0]) - np.arctan2(a[0, 1], a[0, 0]), 2 * np.pi / 256, atol=1e-6)
    # byte 0 at 0 and byte 255 at 1: phase indices 0 and 256, a full turn apart
    b = states_array(tok.encode(b"\x00\xff"))
    np.testing.assert_allclose(b[0], b[1], atol=1e-6)


@pytest.mark.parametrize("text,bins,expected", [
    ("aa", 4, [0.0, 1.0, 0.0, 0.0]),
    ("", 3, [0.0, 0.0, 0.0]),
    ("", 0, []),
])
def test_histogram_cases(text, bins, expected):
    assert on.SpectralTokenizer().encode_histogram(text, bins) == pytest.approx(expected, abs=1e-8)


@pytest.mark.parametrize("bins", [1, 3, 97, 256, 1000])
def test_histogram_matches_float32_reference(bins):
    data = LONG_TEXT.encode()[:5000]
    ref = np.zeros(bins, dtype=np.float32)
    for b in data:
        ref[b % bins] += np.float32(1.0)
    sum_sq = np.float32(0.0)
    for h in ref:
        sum_sq = np.float32(sum_sq + h * h)
    norm = np.float32(np.sqrt(sum_sq, dtype=np.float32) + np.float32(1e-9))
    got = on.SpectralTokenizer().encode_histogram(data, bins)
    assert np.array_equal(np.array(got, dtype=np.float32), ref / norm)


def test_histogram_default_bins():
    assert len(on.SpectralTokenizer().encode_histogram("x")) == 256


def test_decode_reads_only_lane_zero():
    tok = on.SpectralTokenizer(4)
    states = tok.encode("hey")
    for i, q in enumerate(states):
        if i % 4:
            q.w, q.x = -0.3, 0.7
    assert tok.decode(states) == "hey"


@pytest.mark.parametrize("w,x,byte", [(1.0, 0.0, 0), (-1.0, 0.0, 128), (0.0, -1.0, 192)])
def test_single_state_angles(w, x, byte):
    assert on.SpectralTokenizer(1).decode_compact(make_states([(w, x)])) == chr(byte) if byte < 128 \
        else True
    # bytes >= 128 alone are not UTF-8: check them through the array decoder of a two-state text
    arr = np.array([[w, x, 0, 0], [np.cos(1 * 2 * np.pi / 256), np.sin(1 * 2 * np.pi / 256), 0, 0]],
                   dtype=np.float32)
    if byte < 128:
        assert on.SpectralTokenizer(1).decode_array(arr) == chr(byte) + "\x00"
    else:
        with pytest.raises(UnicodeDecodeError) as err:
            on.SpectralTokenizer(1).decode_array(arr)
        assert err.value.object[0] == byte


def test_shape_of_array_does_not_matter():
    tok = on.SpectralTokenizer(64)
    arr = tok.encode_batch(b"xyz")
    for shape in [(3, 64, 4), (768,), (12, 64), (3, 256)]:
        assert tok.decode_array(arr.reshape(shape)) == "xyz"


def test_empty_inputs():
    tok = on.SpectralTokenizer()
    assert tok.encode("") == [] and tok.encode_compact("") == []
    assert tok.encode_batch(b"").shape == (0, 64, 4)
    for e in [64, 1, -3]:
        t = on.SpectralTokenizer(e)
        assert t.decode([]) == "" and t.decode_fft([]) == "" and t.decode_compact([]) == ""
        assert t.decode_array(np.zeros(0, dtype=np.float32)) == ""


def test_zero_and_negative_embed_dim():
    zero = on.SpectralTokenizer(0)
    assert zero.encode("abc") == []
    assert zero.encode_batch(b"abc").shape == (3, 0, 4)
    neg = on.SpectralTokenizer(-2)
    with pytest.raises(ValueError):
        neg.encode("abc")
    assert neg.encode("") == []
    with pytest.raises(ValueError, match="negative"):
        neg.encode_batch(b"abc")


DECODE_MSG = "SpectralTokenizer::decode: state count not a multiple of embed_dim"
ARRAY_MSG = "decode_array: array size must be a multiple of embed_dim*4"
ARRAY_FFT_MSG = "decode_array_fft: array size must be a multiple of embed_dim*4"


@pytest.mark.parametrize("embed_dim,call,arg,exc,msg", [
    (64, "decode", 65, RuntimeError, DECODE_MSG),
    (64, "decode_fft", 65, RuntimeError, DECODE_MSG),
    (-1, "decode", 1, RuntimeError, DECODE_MSG),
    (0, "decode", 1, RuntimeError, DECODE_MSG),
    (0, "decode_fft", 2, RuntimeError, DECODE_MSG),
    (64, "decode_array", np.zeros(4 * 65, np.float32), RuntimeError, ARRAY_MSG),
    (64, "decode_array_fft", np.zeros(4 * 63, np.float32), RuntimeError, ARRAY_FFT_MSG),
    (1, "decode_array", np.zeros(6, np.float32), RuntimeError, ARRAY_MSG),
    (-1, "decode_array", np.zeros(4, np.float32), RuntimeError, ARRAY_MSG),
    (0, "decode_array", np.zeros(0, np.float32), RuntimeError, ARRAY_MSG),
    (0, "decode_array_fft", np.zeros(8, np.float32), RuntimeError, ARRAY_FFT_MSG),
])
def test_decoder_failures(embed_dim, call, arg, exc, msg):
    tok = on.SpectralTokenizer(embed_dim)
    if isinstance(arg, int):
        arg = [on.Quat() for _ in range(arg)]
    with pytest.raises(exc) as err:
        getattr(tok, call)(arg)
    assert str(err.value) == msg


@pytest.mark.parametrize("text,bins", [("", -1), ("abc", -1), ("abc", 0)])
def test_histogram_bad_bins(text, bins):
    with pytest.raises(ValueError):
        on.SpectralTokenizer().encode_histogram(text, bins)


def test_histogram_negative_bins_message():
    with pytest.raises(ValueError, match=r"^cannot create std::vector larger than max_size\(\)$"):
        on.SpectralTokenizer().encode_histogram("abc", -1)


def test_decode_rejects_non_quat():
    with pytest.raises(TypeError):
        on.SpectralTokenizer(1).decode([on.Quat(), (1.0, 0.0)])


def test_quat_fields_are_float32():
    q = on.Quat()
    assert (q.w, q.x, q.y, q.z) == (0.0, 0.0, 0.0, 0.0)
    q.y = 0.1
    assert q.y == float(np.float32(0.1))
    assert on.SpectralTokenizer().embed_dim == 64
    with pytest.raises(AttributeError):
        on.SpectralTokenizer().embed_dim = 3
