"""Text in and out: the checkpoint's tokenizer, chat template, generation settings, streaming
and text embeddings, against transformers on one small Qwen2 chat checkpoint.

tests/python/data/make_qwen2_chat_refs.py trained its byte-level BPE tokenizer with `tokenizers`
(Qwen2's pre-tokenizer and special tokens), wrote a Qwen2-style chat template and an instruct-like
generation_config.json, and saved what transformers' AutoTokenizer, generate and Qwen2Model give
for it in ref.json and sampled.npz.
"""
import json
import pathlib

import numpy as np
import pytest

from ostrel_nano import Model
from ostrel_nano.generation import SamplingParams, process_scores
from ostrel_nano.text import IncrementalDecoder, StopStrings, Tokenizer

CHAT = pathlib.Path(__file__).parent / "data" / "qwen2" / "chat"
REF = json.loads((CHAT / "ref.json").read_text(encoding="utf-8"))
SCORES = dict(np.load(CHAT / "sampled.npz"))
NEW = 24


@pytest.fixture(scope="module")
def model():
    return Model.from_pretrained(CHAT)


@pytest.fixture(scope="module")
def tok():
    return Tokenizer.from_folder(CHAT)


# ------------------------------------------------------------------ tokenizer and template

@pytest.mark.parametrize("case", REF["encode"], ids=lambda c: repr(c["text"][:20]))
def test_encode_decode_match_transformers(tok, case):
    assert tok.encode(case["text"]) == case["ids"]
    assert tok.decode(case["ids"]) == case["decoded"]
    assert tok.decode(case["ids"], skip_special_tokens=True) == case["decoded_skip"]


@pytest.mark.parametrize("case", REF["chat"], ids=lambda c: f"{len(c['messages'])}msg-"
                         f"{'tools' if c['tools'] else 'plain'}-{c['add_generation_prompt']}")
def test_chat_template_matches_transformers(tok, case):
    kw = dict(tools=case["tools"], add_generation_prompt=case["add_generation_prompt"])
    assert tok.apply_chat_template(case["messages"], tokenize=False, **kw) == case["text"]
    assert tok.apply_chat_template(case["messages"], **kw) == case["ids"]


def test_special_tokens_from_the_config(model, tok):
    assert model.tokenizer is not None and model.tokenizer.eos_token == "<|im_end|>"
    assert tok.eos_token_id == tok.token_to_id("<|im_end|>") == 422
    assert tok.pad_token_id == 420 and tok.bos_token_id is None
    assert model.generation_config["eos_token_id"] == [422, 420]


@pytest.mark.parametrize("messages,match", [
    ([], "non-empty"),
    ("hello", "non-empty"),
    ([{"content": "no role"}], "role"),
    (["text"], "must be a dict"),
])
def test_bad_conversations(tok, messages, match):
    with pytest.raises(ValueError, match=match):
        tok.apply_chat_template(messages)


def test_template_errors_become_value_errors(tok):
    with pytest.raises(ValueError, match="chat template: no system"):
        tok.apply_chat_template([{"role": "user", "content": "x"}],
                                chat_template="{{ raise_exception('no system') }}")


# ------------------------------------------------------------------ incremental text

def split_points(text_ids, tok):
    """Every piece released token by token, then the flush."""
    dec = IncrementalDecoder(tok)
    return [dec.push(t) for t in text_ids] + [dec.flush()]


@pytest.mark.parametrize("text", ["Café naïve Zürich 日本語 🙂🚀", "Greek: αβγδ λόγος ✨", "plain words"])
def test_multibyte_characters_are_held_until_whole(tok, text):
    ids = tok.encode(text)
    pieces = split_points(ids, tok)
    assert "".join(pieces) == text
    assert all("\ufffd" not in p for p in pieces)
    # some character of the non-ASCII texts spans several tokens, so a piece was held back
    if not text.isascii():
        assert "" in pieces[:-1]


def test_broken_bytes_still_join_to_the_full_decode(tok):
    for g in REF["greedy"]:
        assert "".join(split_points(g["new_ids"], tok)) == tok.decode(g["new_ids"], skip_special_tokens=True)


@pytest.mark.parametrize("stops,pieces,released,stopped", [
    ((), ["ab", "cd"], ["ab", "cd", ""], False),
    (("END",), ["abc E", "N", "D tail"], ["abc ", "", "", ""], True),
    (("END",), ["abc E", "NX"], ["abc ", "ENX", ""], False),       # a false start is released
    (("\n\n", "##"), ["one\n", "#two"], ["one", "\n#two", ""], False),
    (("xy", "y"), ["axy"], ["a"], True),                            # the earliest stop wins
    (("stop",), ["sto"], ["", "sto"], False),                       # held text flushes at the end
])
def test_stop_strings(stops, pieces, released, stopped):
    s = StopStrings(stops)
    got = [s.push(p) for p in pieces]
    if len(released) > len(pieces):
        got.append(s.flush())
    assert got == released and s.stopped == stopped


# ------------------------------------------------------------------ generation against transformers

@pytest.mark.parametrize("case", REF["greedy"], ids=lambda c: repr(c["prompt"])[:24])
def test_greedy_text_and_chat_match_transformers(model, case):
    # the repetition penalty of generation_config.json applies to greedy choices too
    assert model.generate(case["prompt"], NEW, do_sample=False) == case["text"]
    assert model.generate(case["ids"], NEW, do_sample=False) == case["new_ids"]
    assert model.generate(input_ids=np.array([case["ids"]]), max_new_tokens=NEW,
                          do_sample=False) == [case["new_ids"]]


def test_a_batch_gives_each_prompt_its_own_result(model):
    prompts = [g["prompt"] for g in REF["greedy"]]
    assert model.generate(prompts, NEW, do_sample=False) == [g["text"] for g in REF["greedy"]]
    ids = [g["ids"] for g in REF["greedy"]]
    assert model.generate(ids, NEW, do_sample=False) == [g["new_ids"] for g in REF["greedy"]]
    # a left-padded 2-D batch with transformers' attention mask
    width = max(map(len, ids))
    padded = np.array([[420] * (width - len(r)) + r for r in ids])
    mask = np.array([[0] * (width - len(r)) + [1] * len(r) for r in ids])
    assert model.generate(input_ids=padded, attention_mask=mask, max_new_tokens=NEW,
                          do_sample=False) == [g["new_ids"] for g in REF["greedy"]]


@pytest.mark.parametrize("run", range(len(REF["sampled"])))
def test_sampling_scores_match_transformers(model, run):
    """Along transformers' own sampled sequence, the scores tokens are drawn from (repetition
    penalty, temperature, top-k, top-p) are transformers' scores: same tokens removed, same values."""
    case = REF["sampled"][run]
    settings = dict(case["settings"])
    settings["top_k"] = settings["top_k"] or None          # transformers' 0 means no top-k
    params = SamplingParams(max_new_tokens=NEW, do_sample=True, **settings)
    want = SCORES[f"run{run}"]
    for t in range(len(case["new_ids"])):
        seq = case["ids"] + case["new_ids"][:t]
        got = process_scores(model.logits(seq, all_positions=False), np.unique(seq), params)
        kept = np.isfinite(want[t])
        assert np.array_equal(np.isfinite(got), kept), t
        assert np.abs(got[kept] - want[t][kept]).max() <= 1e-5 * np.abs(want[t][kept]).max(), t
        assert case["new_ids"][t] in np.flatnonzero(kept)


def test_sampling_is_seeded_per_sequence_and_batch_blind(model):
    prompts = ["The sea and the mountains", REF["greedy"][2]["prompt"], "Numbers like"]
    kw = dict(max_new_tokens=NEW, temperature=1.2, top_p=0.95, top_k=40)
    alone = [model.generate(p, seed=11, **kw) for p in prompts]
    assert model.generate(prompts, seed=11, **kw) == alone
    assert model.generate(prompts[0], seed=11, **kw) == alone[0]
    assert len({model.generate(prompts[0], seed=s, **kw) for s in range(5)}) > 1


def test_generation_config_supplies_the_defaults(model):
    # generation_config.json samples (do_sample true): seeds differ, one seed repeats
    a = model.generate("The quick brown fox", NEW, seed=1)
    assert a == model.generate("The quick brown fox", NEW, seed=1)
    assert len({model.generate("The quick brown fox", NEW, seed=s) for s in range(5)}) > 1
    # a temperature of 0 is the greedy continuation
    assert model.generate("The quick brown fox", NEW, temperature=0) == REF["greedy"][0]["text"]
    # the end tokens of generation_config.json stop generation and are kept in the ids
    case = REF["greedy"][0]
    stop_at = case["new_ids"][3]
    got = model.generate(case["ids"], NEW, do_sample=False, eos_token_id=[stop_at])
    assert got == case["new_ids"][:case["new_ids"].index(stop_at) + 1]


def test_stream_pieces_join_to_the_generated_text(model):
    for g in REF["greedy"]:
        pieces = list(model.stream(g["prompt"], NEW, do_sample=False))
        assert "".join(pieces) == g["text"] and all(pieces)
    sampled = list(model.stream("Zürich is", NEW, seed=4, temperature=0.9))
    assert "".join(sampled) == model.generate("Zürich is", NEW, seed=4, temperature=0.9)


def test_stop_strings_cut_the_text(model):
    full = REF["greedy"][2]["text"]
    stop = full[10:13]
    cut = full[:full.index(stop)]
    assert model.generate(REF["greedy"][2]["prompt"], NEW, do_sample=False, stop=stop) == cut
    assert "".join(model.stream(REF["greedy"][2]["prompt"], NEW, do_sample=False, stop=[stop])) == cut


class RecordingStreamer:
    """transformers' streamer protocol: put(ids) with the prompt first, then each token; end()."""

    def __init__(self):
        self.calls = []

    def put(self, value):
        self.calls.append(np.asarray(value).tolist())

    def end(self):
        self.calls.append("end")


def test_transformers_streamer(model):
    case = REF["greedy"][0]
    s = RecordingStreamer()
    model.generate(case["prompt"], NEW, do_sample=False, streamer=s)
    assert s.calls == [case["ids"]] + [[t] for t in case["new_ids"]] + ["end"]


@pytest.mark.parametrize("call,exc,match", [
    (lambda m: m.generate(["a", "b"], 3, streamer=RecordingStreamer()), ValueError, "streamer"),
    (lambda m: m.stream(["a", "b"], 3), ValueError, "batch"),
    (lambda m: m.generate([1, 2], 3, input_ids=[1, 2]), TypeError, "not both"),
    (lambda m: m.generate(), TypeError, "prompt"),
    (lambda m: m.generate("", 3), ValueError, "empty"),
    (lambda m: m.generate([], 3), ValueError, "empty"),
    (lambda m: m.generate(3.5, 3), TypeError, "prompt must be"),
    (lambda m: m.generate([1, 2], 3, repetition_penalty=0), ValueError, "repetition_penalty"),
    (lambda m: m.generate(list(range(256)), 3), ValueError, "context holds 256"),
    (lambda m: m.generate(np.zeros((2, 3), int), 3, attention_mask=np.ones((3, 3))), ValueError,
     "one row per prompt"),
])
def test_generate_errors(model, call, exc, match):
    with pytest.raises(exc, match=match):
        call(model)


def test_generation_stops_at_the_context(model):
    case = REF["greedy"][0]
    long = case["ids"] * (250 // len(case["ids"]))
    out = model.generate(long, 100, do_sample=False)
    assert len(long) + len(out) == 256


# ------------------------------------------------------------------ embeddings

def test_text_embeddings_match_transformers(model):
    texts, want = REF["embed"]["texts"], np.array(REF["embed"]["vectors"], np.float32)
    got = model.embed(texts)
    assert got.dtype == np.float32 and got.shape == want.shape
    assert np.abs(got - want).max() <= 1e-5
    assert np.allclose(np.linalg.norm(got, axis=1), 1, atol=1e-6)
    assert np.array_equal(model.embed(texts[1]), got[1:2])
    # token ids still give rows of the embedding table
    assert model.embed([3, 5]).shape == (2, 64)
    with pytest.raises(ValueError, match="no tokens"):
        model.embed(["fine", ""])


def test_text_needs_a_tokenizer(tmp_path):
    from test_model import write_checkpoint
    write_checkpoint(tmp_path)
    m = Model.from_pretrained(tmp_path)
    assert m.tokenizer is None and m.generation_config == {}
    for call in (lambda: m.generate("text", 2), lambda: m.embed(["text"]), lambda: m.stream([1, 2], 2),
                 lambda: m.generate([1, 2], 2, stop="x")):
        with pytest.raises(ValueError, match="tokenizer"):
            call()
    assert len(m.generate([1, 2], 2)) == 2


def test_retrieval_example_runs():
    import os
    import subprocess
    import sys
    example = pathlib.Path(__file__).resolve().parents[2] / "examples" / "retrieval_chat.py"
    out = subprocess.run([sys.executable, str(example)], capture_output=True, text=True, check=True,
                         env={**os.environ}).stdout
    context = out.split("context:\n", 1)[1].splitlines()[:2]
    assert len(context) == 2 and all(line.startswith("- ") for line in context)
