"""Many sequences decoding together, each with its own key/value cache (CausalModel.new_cache,
prefill_cache, step_caches), and the last hidden states (hidden_states).

The reference for a batch is the engine's own cache run on one sequence at a time (reset,
prefill of the prompt, then one-token prefills): every sequence's logits in a batched step must
be the same bits, whatever sequences share the step, in whatever order, at any thread count and
on every instruction-set path. Hidden states are checked against an independent numpy float32
implementation of the layer.
"""
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import _ostrel_nano
import ostrel_nano
from ostrel_nano import Model
from test_model import (LONG_PASS, close_to, interrupt_after,
                        long_model,  # noqa: F401 (a fixture)
                        reference_logits, write_checkpoint)

f32 = np.float32
DIMS = dict(H=72, heads=4, kv=2, I=120, V=200)

# eight prompts of different lengths, each followed by four tokens fed one step at a time
RNG = np.random.default_rng(5)
PROMPTS = [RNG.integers(0, 200, n).astype(np.int32) for n in (5, 1, 12, 3, 20, 7, 2, 9)]
FORCED = [RNG.integers(0, 200, 4).astype(np.int32) for _ in PROMPTS]


def same_bits(a, b):
    return a.shape == b.shape and a.dtype == b.dtype and np.array_equal(
        np.ascontiguousarray(a).view(np.uint32), np.ascontiguousarray(b).view(np.uint32))


@pytest.fixture(scope="module", params=[("F32", "standard"), ("BF16", "standard"),
                                        ("F32", "top16")], ids=lambda p: "-".join(p))
def model(request, tmp_path_factory):
    dtype, attention = request.param
    folder = tmp_path_factory.mktemp(f"batch_{dtype}")
    write_checkpoint(folder, dtype, bias=True, lm_head=True, **DIMS)
    return Model.from_pretrained(folder, attention=attention)


def alone(native, k):
    """Logits of sequence k through the engine's own cache: the prompt's last row, then one row
    per forced token."""
    native.reset()
    rows = [native.prefill(PROMPTS[k], False)]
    rows += [native.prefill(FORCED[k][i:i + 1], False) for i in range(len(FORCED[k]))]
    return np.stack(rows)


@pytest.fixture(scope="module")
def alone_logits(model):
    return [alone(model._native, k) for k in range(len(PROMPTS))]


def run_batch(native, members):
    """The sequences `members` (indices, in this slot order) prefilled each into its cache, then
    stepped together through their forced tokens; per member, its rows like alone()'s."""
    caches = [native.new_cache() for _ in members]
    rows = [[native.prefill_cache(c, PROMPTS[k])] for c, k in zip(caches, members)]
    for i in range(len(FORCED[0])):
        step = native.step_caches(caches, np.array([FORCED[k][i] for k in members], np.int32))
        assert step.shape == (len(members), 200) and step.dtype == np.float32
        for slot in range(len(members)):
            rows[slot].append(step[slot])
    for c, k in zip(caches, members):
        assert c.length == len(PROMPTS[k]) + len(FORCED[k])
    return [np.stack(r) for r in rows]


@pytest.mark.parametrize("members", [
    [0], [1], [0, 1], [1, 0], [4, 2], list(range(8)), list(range(7, -1, -1)), [2, 5, 0, 7, 1],
], ids=str)
def test_every_sequence_of_a_batch_gets_its_logits_alone(model, alone_logits, members):
    for k, got in zip(members, run_batch(model._native, members)):
        assert same_bits(got, alone_logits[k]), (members, k)


def test_sequences_join_and_leave_the_running_batch(model, alone_logits):
    """Continuous batching: each step takes whichever sequences are running, in any order."""
    native = model._native
    caches = {k: native.new_cache() for k in range(8)}
    rows = {k: [] for k in range(8)}
    fed = {k: 0 for k in range(8)}
    # step s: the sequences that join (prefilled before it) and those stepped, in slot order
    schedule = [([0], [0]), ([1, 2], [2, 0, 1]), ([], [1, 2]), ([3, 4, 5, 6, 7], [7, 3, 1, 0, 6, 5, 4, 2]),
                ([], [3, 4, 5, 6, 7, 0, 1, 2]), ([], [5, 7]), ([], [6, 5, 4, 3, 7]), ([], [4, 6, 3])]
    for join, step in schedule:
        for k in join:
            rows[k].append(native.prefill_cache(caches[k], PROMPTS[k]))
        ids = np.array([FORCED[k][fed[k]] for k in step], np.int32)
        out = native.step_caches([caches[k] for k in step], ids)
        for slot, k in enumerate(step):
            rows[k].append(out[slot])
            fed[k] += 1
    assert all(n == 4 for n in fed.values())
    for k in range(8):
        assert same_bits(np.stack(rows[k]), alone_logits[k]), k


def test_prefill_in_pieces_equals_the_engines_prefill(model):
    native = model._native
    ids = np.concatenate(PROMPTS[:3])
    split = (3, 1, 9, 5)
    native.reset()
    mine, theirs, at = [], [], 0
    cache = native.new_cache()
    for n in split:
        theirs.append(native.prefill(ids[at:at + n], True))
        mine.append(native.prefill_cache(cache, ids[at:at + n], True))
        at += n
    assert same_bits(np.concatenate(mine), np.concatenate(theirs))
    assert cache.length == len(ids)
    native.reset()
    whole = native.prefill(ids, True)
    last = native.prefill_cache(native.new_cache(), ids, False)
    assert last.shape == (200,) and same_bits(last, whole[-1])
    if model.attention == "standard":  # causal: any split gives the bits of one pass
        assert same_bits(np.concatenate(mine), whole)


def test_cache_grows_with_its_positions_and_resets(model, alone_logits):
    native = model._native
    cache = native.new_cache()
    assert (cache.length, cache.nbytes) == (0, 0)
    floats_per_position = 2 * 2 * (DIMS["kv"] * DIMS["H"] // DIMS["heads"])  # layers * (k, v)
    sizes = []
    for n in (1, 50, 200, 400):
        native.prefill_cache(cache, np.arange(n - cache.length, dtype=np.int32) % 200)
        assert cache.length == n
        assert cache.nbytes >= 4 * floats_per_position * n
        # room to grow, but not a doubling
        assert cache.nbytes <= 4 * floats_per_position * max(64, n + n // 4 + 64)
        sizes.append(cache.nbytes)
    assert sizes == sorted(sizes) and sizes[0] < sizes[-1]
    cache.reset()
    assert (cache.length, cache.nbytes) == (0, 0)
    # a reset cache serves a new sequence as a new cache does
    assert same_bits(run_with(native, cache, 0), alone_logits[0])


def run_with(native, cache, k):
    rows = [native.prefill_cache(cache, PROMPTS[k])]
    rows += [native.step_caches([cache], FORCED[k][i:i + 1])[0] for i in range(4)]
    return np.stack(rows)


def test_caches_leave_the_engines_own_cache_alone(model):
    native = model._native
    native.reset()
    native.prefill(PROMPTS[0], False)
    cache = native.new_cache()
    native.prefill_cache(cache, PROMPTS[1])
    native.step_caches([cache], FORCED[1][:1])
    native.hidden_states(PROMPTS[2])
    assert native.cache_len == len(PROMPTS[0])
    assert cache.length == len(PROMPTS[1]) + 1


def test_empty_calls(model):
    native = model._native
    cache = native.new_cache()
    assert native.step_caches([], np.zeros(0, np.int32)).shape == (0, 200)
    assert native.prefill_cache(cache, np.zeros(0, np.int32)).shape == (0, 200)
    assert native.hidden_states(np.zeros(0, np.int32)).shape == (0, 72)
    assert cache.length == 0


# ------------------------------------------------------------------ refusals

@pytest.fixture(scope="module")
def small_context(tmp_path_factory):
    """A model whose caches hold at most 12 positions, and another model of the same files."""
    folder = tmp_path_factory.mktemp("ctx")
    write_checkpoint(folder, "F32", bias=True, lm_head=True, **DIMS)
    cfg = ostrel_nano.load_config(folder)
    files = [str(folder / "model.safetensors")]
    return (_ostrel_nano.CausalModel(cfg, files, "standard", max_positions=12),
            _ostrel_nano.CausalModel(cfg, files, "standard"))


def call_refused(native, other, case):
    """Caches a (10 positions), b (3), c (12, full) and a cache of the other model; the call of
    `case` on them."""
    a, b, c = native.new_cache(), native.new_cache(), native.new_cache()
    native.prefill_cache(a, np.arange(10, dtype=np.int32))
    native.prefill_cache(b, np.arange(3, dtype=np.int32))
    native.prefill_cache(c, np.arange(12, dtype=np.int32))
    foreign = other.new_cache()
    ids2 = np.array([1, 2], np.int32)
    calls = {
        "foreign in a step": lambda: native.step_caches([a, foreign], ids2),
        "foreign prefill": lambda: native.prefill_cache(foreign, ids2),
        "same cache twice": lambda: native.step_caches([a, b, a], np.array([1, 2, 3], np.int32)),
        "fewer ids than caches": lambda: native.step_caches([a, b], ids2[:1]),
        "more ids than caches": lambda: native.step_caches([a], ids2),
        "ids of two dimensions": lambda: native.step_caches([a, b], ids2[None]),
        "None for a cache": lambda: native.step_caches([a, None], ids2),
        "a full cache in a step": lambda: native.step_caches([b, c], ids2),
        "a prefill past the limit": lambda: native.prefill_cache(a, np.arange(3, dtype=np.int32)),
        "token id out of range": lambda: native.step_caches([a, b], np.array([1, 200], np.int32)),
        "negative token id": lambda: native.prefill_cache(b, np.array([4, -1], np.int32)),
    }
    try:
        calls[case]()
    finally:
        assert (a.length, b.length, c.length) == (10, 3, 12), case  # no cache advanced
    return a, b


@pytest.mark.parametrize("case,exc,match", [
    ("foreign in a step", ValueError, "belongs to another engine"),
    ("foreign prefill", ValueError, "belongs to another engine"),
    ("same cache twice", ValueError, "the same cache twice"),
    ("fewer ids than caches", ValueError, r"one token id per cache \(got 1 ids for 2 caches\)"),
    ("more ids than caches", ValueError, r"got 2 ids for 1 caches"),
    ("ids of two dimensions", ValueError, "one-dimensional"),
    ("None for a cache", ValueError, "None"),
    ("a full cache in a step", ValueError, r"a cache of 12 positions cannot take 1 more \(at most 12"),
    ("a prefill past the limit", ValueError, r"a cache of 10 positions cannot take 3 more"),
    ("token id out of range", IndexError, r"token id 200 out of range \[0, 200\)"),
    ("negative token id", IndexError, "token id -1"),
])
def test_refused_calls_change_no_cache(small_context, case, exc, match):
    native, other = small_context
    with pytest.raises(exc, match=match):
        call_refused(native, other, case)


def test_limit_is_reached_exactly_and_caches_stay_usable(small_context):
    native, other = small_context
    assert (native.max_positions, other.max_positions) == (12, 2**31 - 1)
    ids = np.arange(12, dtype=np.int32) * 5 % 200
    want = other.prefill_cache(other.new_cache(), ids, True)
    cache = native.new_cache()
    got = [native.prefill_cache(cache, ids[:10], True)]
    with pytest.raises(ValueError, match="at most 12 positions"):
        native.prefill_cache(cache, ids[:3])
    got += [native.step_caches([cache], ids[i:i + 1]) for i in (10, 11)]
    assert cache.length == 12
    assert same_bits(np.concatenate(got), want)
    with pytest.raises(ValueError, match="at most 12 positions"):
        native.step_caches([cache], ids[:1])


def test_negative_max_positions_is_refused(tmp_path):
    write_checkpoint(tmp_path, "F32", **DIMS)
    with pytest.raises(ValueError, match="max_positions must be >= 0"):
        _ostrel_nano.CausalModel(ostrel_nano.load_config(tmp_path),
                                 [str(tmp_path / "model.safetensors")], "standard",
                                 max_positions=-1)


# ------------------------------------------------------------------ long passes

def test_interrupted_prefill_leaves_the_cache_as_it_was(long_model):
    folder, cfg = long_model
    native = Model.from_pretrained(folder)._native
    ids = np.arange(LONG_PASS, dtype=np.int32) % cfg["vocab_size"]
    cache = native.new_cache()
    first = native.prefill_cache(cache, ids[:5], True)
    killer = interrupt_after(0.05)
    with pytest.raises(KeyboardInterrupt):
        native.prefill_cache(cache, ids[5:], True)
        time.sleep(5)
    killer.wait()
    assert cache.length == 5
    rest = native.step_caches([cache], ids[5:6])
    native.reset()
    assert same_bits(np.concatenate([first, rest]), native.prefill(ids[:6], True))


def test_length_and_size_are_read_while_a_pass_runs(long_model):
    """A pass releases the interpreter lock, and a cache's length and size do not wait for it:
    they keep the values of the last pass that ended."""
    folder, cfg = long_model
    native = Model.from_pretrained(folder)._native
    ids = np.arange(LONG_PASS, dtype=np.int32) % cfg["vocab_size"]
    cache = native.new_cache()
    native.prefill_cache(cache, ids[:4])
    before = cache.nbytes
    worker = threading.Thread(target=native.prefill_cache, args=(cache, ids[4:]))
    worker.start()
    time.sleep(0.05)  # the pass is under way, holding the model's lock (it lasts much longer)
    reads = {}
    while worker.is_alive():
        pair = (cache.length, cache.nbytes)
        reads[pair] = reads.get(pair, 0) + 1
    worker.join()
    # only the values before and after the pass, and the old ones read during the pass (a read
    # that waited for the pass would return once it had ended, with the new ones); the two are
    # separate reads, so a pair read as the pass ends may mix old and new
    assert {length for length, _ in reads} <= {4, LONG_PASS}, reads
    assert {size for _, size in reads} <= {before, cache.nbytes}, reads
    assert reads.get((4, before), 0) >= 1, reads
    assert cache.length == LONG_PASS and cache.nbytes > before


# ------------------------------------------------------------------ hidden states

@pytest.mark.parametrize("dtype,lm_head", [("F32", True), ("BF16", False)])
def test_hidden_states_match_numpy_reference(tmp_path, dtype, lm_head):
    w, cfg = write_checkpoint(tmp_path, dtype, bias=True, lm_head=lm_head, **DIMS)
    ids = np.concatenate(PROMPTS[:2])
    # the reference's logits through an identity output matrix are its normalised last states
    eye = {**w, "lm_head.weight": np.eye(DIMS["H"], dtype=f32)}
    want = reference_logits(eye, cfg, ids)
    got = Model.from_pretrained(tmp_path)._native.hidden_states(ids)
    assert got.shape == (len(ids), DIMS["H"])
    close_to(got, want, 2e-5)


def test_hidden_states_of_a_prefix_are_the_first_rows(model):
    if model.attention != "standard":
        pytest.skip("without a causal mask every row sees the whole block")
    native = model._native
    ids = np.concatenate(PROMPTS)
    whole = native.hidden_states(ids)
    for n in (1, 7, 30):
        assert same_bits(native.hidden_states(ids[:n]), whole[:n]), n
    with pytest.raises(IndexError, match="token id 200"):
        native.hidden_states(np.array([3, 200], np.int32))


# ------------------------------------------------------------------ threads, instruction sets

RUN_PATHS = """
import sys, numpy as np, _ostrel_nano, ostrel_nano
sys.path.insert(0, sys.argv[3])
import test_model_batch as t
model = ostrel_nano.Model.from_pretrained(sys.argv[1])
native = model._native
members = [3, 0, 7, 1, 6, 2, 5, 4]
batch = t.run_batch(native, members)
pair = t.run_batch(native, [4, 1])
lone = [t.alone(native, k) for k in range(8)]
ok = all(t.same_bits(b, lone[k]) for k, b in zip(members, batch))
ok = ok and all(t.same_bits(b, lone[k]) for k, b in zip([4, 1], pair))
hidden = native.hidden_states(np.concatenate(t.PROMPTS))
np.save(sys.argv[2], np.concatenate([np.concatenate(lone).ravel(), hidden.ravel()]))
print(_ostrel_nano.instruction_set(), ok)
"""


@pytest.mark.parametrize("dtype", ["F32", "BF16"])
def test_threads_and_instruction_sets_give_the_same_bits(tmp_path, dtype):
    write_checkpoint(tmp_path, dtype, bias=True, lm_head=True, **DIMS)
    here = os.path.dirname(os.path.abspath(__file__))
    runs = {}
    for isa in ("scalar", "avx2", "avx512"):
        for threads in ("1", "2"):
            out = tmp_path / f"{isa}_{threads}.npy"
            env = {**os.environ, "OSTREL_ISA": isa, "OMP_NUM_THREADS": threads}
            used, ok = subprocess.run(
                [sys.executable, "-c", RUN_PATHS, str(tmp_path), str(out), here], env=env,
                check=True, capture_output=True, text=True).stdout.split()
            assert ok == "True", (isa, threads)  # every batch member equals its run alone
            runs[(used, threads)] = np.load(out)
    assert ("scalar", "1") in runs and ("scalar", "2") in runs
    first = runs[("scalar", "1")]
    for key, got in runs.items():
        assert same_bits(got, first), key
