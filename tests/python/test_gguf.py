"""GGUF files: a qwen2 file gives the logits of the checkpoint it was written from (the same bits
as the safetensors path of the same element type), its configuration comes from the metadata,
and hostile files are refused with a message, never a crash or a hang."""
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

from ostrel_nano import Model
from test_model import IDS, write_checkpoint

gguf = pytest.importorskip("gguf")

f32 = np.float32
DIMS = {"H": 64, "heads": 4, "kv": 2, "I": 96, "V": 100}
LAYER_NAMES = {
    "input_layernorm.weight": "attn_norm.weight",
    "self_attn.q_proj.weight": "attn_q.weight", "self_attn.q_proj.bias": "attn_q.bias",
    "self_attn.k_proj.weight": "attn_k.weight", "self_attn.k_proj.bias": "attn_k.bias",
    "self_attn.v_proj.weight": "attn_v.weight", "self_attn.v_proj.bias": "attn_v.bias",
    "self_attn.o_proj.weight": "attn_output.weight",
    "post_attention_layernorm.weight": "ffn_norm.weight",
    "mlp.gate_proj.weight": "ffn_gate.weight", "mlp.up_proj.weight": "ffn_up.weight",
    "mlp.down_proj.weight": "ffn_down.weight",
}
TYPES = {"F32": gguf.GGMLQuantizationType.F32, "F16": gguf.GGMLQuantizationType.F16,
         "BF16": gguf.GGMLQuantizationType.BF16, "Q8_0": gguf.GGMLQuantizationType.Q8_0,
         "Q4_0": gguf.GGMLQuantizationType.Q4_0, "Q5_0": gguf.GGMLQuantizationType.Q5_0,
         "Q5_1": gguf.GGMLQuantizationType.Q5_1}


def write_gguf(path, w, cfg, type_name, arch="qwen2", skip_meta=(), extra=None, raw=None):
    """The checkpoint weights w as a qwen2 GGUF file under llama.cpp's names: vectors F32,
    matrices in type_name (gguf's own quantizer); extra(writer) adds more metadata; raw maps
    names to (type, blocks as uint8 rows) stored as they are instead."""
    writer = gguf.GGUFWriter(os.fspath(path), arch=arch)
    meta = {
        "context_length": lambda: writer.add_context_length(4096),
        "embedding_length": lambda: writer.add_embedding_length(cfg["hidden_size"]),
        "block_count": lambda: writer.add_block_count(cfg["num_hidden_layers"]),
        "feed_forward_length": lambda: writer.add_feed_forward_length(cfg["intermediate_size"]),
        "head_count": lambda: writer.add_head_count(cfg["num_attention_heads"]),
        "head_count_kv": lambda: writer.add_head_count_kv(cfg["num_key_value_heads"]),
        "freq_base": lambda: writer.add_rope_freq_base(cfg["rope_theta"]),
        "rms_eps": lambda: writer.add_layer_norm_rms_eps(cfg["rms_norm_eps"]),
    }
    for key, add in meta.items():
        if key not in skip_meta:
            add()
    if extra is not None:
        extra(writer)
    names = {"model.embed_tokens.weight": "token_embd.weight",
             "model.norm.weight": "output_norm.weight", "lm_head.weight": "output.weight"}
    for name, t in sorted(w.items()):
        if name.startswith("model.layers."):
            _, _, layer, rest = name.split(".", 3)
            ll = f"blk.{layer}.{LAYER_NAMES[rest]}"
        else:
            ll = names[name]
        qtype = TYPES[type_name]
        if raw is not None and name in raw:
            writer.add_tensor(ll, raw[name][1], raw_dtype=raw[name][0])
        elif t.ndim == 1 or qtype == gguf.GGMLQuantizationType.F32:
            writer.add_tensor(ll, np.ascontiguousarray(t, f32))
        elif qtype == gguf.GGMLQuantizationType.F16:
            writer.add_tensor(ll, t.astype(np.float16))
        else:
            writer.add_tensor(ll, gguf.quants.quantize(t.astype(f32), qtype), raw_dtype=qtype)
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()


def bits(a):
    return np.ascontiguousarray(a, f32).view(np.uint32)


@pytest.fixture(scope="module")
def checkpoint(tmp_path_factory):
    """A checkpoint folder per stored type, untied output matrix, q/k/v biases."""
    root = tmp_path_factory.mktemp("gguf")
    out = {}
    for dtype in ("F32", "BF16", "F16"):
        w, cfg = write_checkpoint(root / dtype, dtype, bias=True, lm_head=True, **DIMS)
        out[dtype] = (root / dtype, w, cfg)
    return out


@pytest.mark.parametrize("type_name,source,quantize", [
    ("F32", "F32", None), ("BF16", "BF16", None), ("F16", "F16", None),
    ("Q8_0", "F32", "q8_0"), ("Q4_0", "F32", "q4_0"), ("Q5_0", "F32", "q5_0"),
])
def test_gguf_logits_are_those_of_the_same_weights_from_safetensors(
        checkpoint, tmp_path, type_name, source, quantize):
    folder, w, cfg = checkpoint[source]
    path = tmp_path / f"model-{type_name}.gguf"
    write_gguf(path, w, cfg, type_name)
    model = Model.from_pretrained(path)
    want = Model.from_pretrained(folder, quantize=quantize).logits(IDS)
    assert np.array_equal(bits(model.logits(IDS)), bits(want))
    # the configuration comes from the metadata and the tensors
    c = model.config
    assert (c["hidden_size"], c["vocab_size"], c["num_key_value_heads"], c["tie_word_embeddings"]) \
        == (64, 100, 2, False)
    assert model.generate(IDS[:4].tolist(), 6) == Model.from_pretrained(
        folder, quantize=quantize).generate(IDS[:4].tolist(), 6)


def test_a_folder_holding_one_gguf_file_and_tied_embeddings(checkpoint, tmp_path):
    folder, w, cfg = checkpoint["F32"]
    tied = {k: v for k, v in w.items() if k != "lm_head.weight"}
    write_gguf(tmp_path / "model.gguf", tied, cfg, "Q8_0")
    model = Model.from_pretrained(tmp_path)
    assert model.config["tie_word_embeddings"] is True
    assert model._native.weight_nbytes > 0
    (tmp_path / "other.gguf").write_bytes(b"")
    with pytest.raises(ValueError, match="several GGUF files"):
        Model.from_pretrained(tmp_path)
    with pytest.raises(ValueError, match="quantize applies to safetensors"):
        Model.from_pretrained(tmp_path / "model.gguf", quantize="q8_0")


# Block types written as random blocks: elements and bytes per block, where the halves lie.
RANDOM_BLOCKS = {gguf.GGMLQuantizationType.Q4_K: (256, 144, (0, 2)),
                 gguf.GGMLQuantizationType.Q6_K: (256, 210, (208,)),
                 gguf.GGMLQuantizationType.Q5_0: (32, 22, (0,)),
                 gguf.GGMLQuantizationType.Q5_1: (32, 24, (0, 2))}


def random_blocks(qtype, rows, cols, rng):
    """Random blocks of a type of RANDOM_BLOCKS (every code, scale and min) with small half
    scales (and minima)."""
    per, size, halves = RANDOM_BLOCKS[qtype]
    raw = rng.integers(0, 256, (rows * cols // per, size), dtype=np.uint8)
    for at in halves:
        d = rng.uniform(2.0**-12, 2.0**-10, len(raw)).astype(np.float16)
        raw[:, at:at + 2] = d.view(np.uint8).reshape(-1, 2)
    return raw.reshape(rows, -1)


def q4_k_m_type(name, cols):
    """The type of a matrix in a mix like llama.cpp's Q4_K_M: Q6_K for v_proj and layer 0's
    down_proj, Q4_K for the others; where rows are not whole super-blocks of 256, Q8_0 in place
    of Q6_K and Q5_0 (layer 0) or Q5_1 (the other layers, as some mixes do) in place of Q4_K."""
    t = gguf.GGMLQuantizationType
    six = "v_proj" in name or name.startswith("model.layers.0.mlp.down_proj")
    if cols % 256 == 0:
        return t.Q6_K if six else t.Q4_K
    if six:
        return t.Q8_0
    return t.Q5_0 if name.startswith("model.layers.0.") else t.Q5_1


@pytest.mark.parametrize("dims", [
    {"H": 256, "heads": 4, "kv": 2, "I": 512, "V": 64},   # every matrix in K types
    {"H": 160, "heads": 4, "kv": 2, "I": 256, "V": 64},   # rows of 160: the 32-blocks' types
])
def test_k_types_mixed_as_q4_k_m_files_mix_them(tmp_path, dims):
    """Q4_K and Q6_K matrices, Q5_0, Q5_1 and Q8_0 where rows are not whole super-blocks (with
    Q8_0 embeddings) against the numpy reference on the dequantized weights and the engine's
    rounding of the inputs (tolerance as in test_quant)."""
    from gguf.quants import dequantize
    from test_model import reference_logits
    from test_quant import q8_inputs

    w, cfg = write_checkpoint(tmp_path / "c", "F32", bias=True, lm_head=True, **dims)
    rng = np.random.default_rng(2)
    q8 = gguf.GGMLQuantizationType.Q8_0
    raw, ref, used = {}, dict(w), set()
    for name, t in w.items():
        if t.ndim == 2 and "embed" not in name and "lm_head" not in name:
            qtype = q4_k_m_type(name, t.shape[1])
            used.add(qtype.name)
            if qtype in RANDOM_BLOCKS:
                raw[name] = (qtype, random_blocks(qtype, *t.shape, rng))
            else:
                raw[name] = (qtype, gguf.quants.quantize(t, qtype))
            ref[name] = dequantize(raw[name][1], qtype).astype(f32).reshape(t.shape)
        elif t.ndim == 2:
            ref[name] = dequantize(gguf.quants.quantize(t, q8), q8).astype(f32)
    assert used == ({"Q4_K", "Q6_K"} if dims["H"] == 256 else {"Q4_K", "Q6_K", "Q5_0", "Q5_1", "Q8_0"})
    path = tmp_path / "mixed.gguf"
    write_gguf(path, w, cfg, "Q8_0", raw=raw)
    got = Model.from_pretrained(path).logits(IDS % 64)
    want = reference_logits(ref, cfg, IDS % 64, q8_inputs)
    assert np.abs(got - want).max() / np.abs(want).max() < 2e-5
    assert np.abs(got - reference_logits(ref, cfg, IDS % 64)).max() / np.abs(want).max() > 1e-3


# ------------------------------------------------------------------ hostile files

def edit_tensor(path, index, part, value):
    """Overwrite one field of a tensor's entry in place (gguf's reader maps the file)."""
    reader = gguf.GGUFReader(path, "r+")
    reader.tensors[index].field.parts[part][0] = value
    reader.data.flush()
    del reader


def edit_kv_count(path, value):
    reader = gguf.GGUFReader(path, "r+")
    reader.fields["GGUF.kv_count"].parts[0][0] = value
    reader.data.flush()
    del reader


def truncate(at):
    def cut(path):
        data = path.read_bytes()
        path.write_bytes(data[:at if at >= 0 else len(data) + at])
    return cut


HOSTILE = {
    # what is done to a valid file -> a phrase of the error
    "empty": (truncate(0), "not a readable GGUF file"),
    "bad magic": (lambda p: p.write_bytes(b"GGUX" + p.read_bytes()[4:]), "not a readable GGUF"),
    "cut in the header": (truncate(100), "not a readable GGUF file"),
    "cut in the tensor data": (truncate(-1000), "past the end of the file"),
    "offset past the end": (lambda p: edit_tensor(p, 3, 5, 1 << 40), "past the end of the file"),
    "offset off the alignment": (lambda p: edit_tensor(p, 3, 5, 4), "alignment"),
    "unknown type code": (lambda p: edit_tensor(p, 3, 4, 99), "not a readable GGUF file"),
    "type the engine does not read": (lambda p: edit_tensor(p, 3, 4, 3), "which the engine does"),
    "absurd dimension": (lambda p: edit_tensor(p, 3, 3, 1 << 62), "not a readable|dimensions"),
    "zero dimension": (lambda p: edit_tensor(p, 3, 3, 0), "dimensions|shape"),
    "huge key count": (lambda p: edit_kv_count(p, 1 << 62), "not a readable GGUF file"),
    # files of another type (the matrices in it): the cut lands in the last matrix
    "cut in Q5_0 tensor data": (truncate(-1000), "past the end of the file", "Q5_0"),
    "cut in Q5_1 tensor data": (truncate(-1000), "past the end of the file", "Q5_1"),
}


@pytest.fixture(scope="module")
def valid_gguf(checkpoint, tmp_path_factory):
    """A valid file per matrix type of HOSTILE's cases (Q8_0 unless a case names another)."""
    folder, w, cfg = checkpoint["F32"]
    out = {}
    for type_name in ("Q8_0", "Q5_0", "Q5_1"):
        out[type_name] = tmp_path_factory.mktemp("valid") / "model.gguf"
        write_gguf(out[type_name], w, cfg, type_name)
        Model.from_pretrained(out[type_name]).logits([1, 2])   # it loads before an edit
    return out


LOAD = "import sys\nfrom ostrel_nano import Model\nModel.from_pretrained(sys.argv[1]).logits([1, 2])"


@pytest.mark.parametrize("case", HOSTILE)
def test_hostile_gguf_files_are_refused(valid_gguf, tmp_path, case):
    edit, phrase, *type_name = HOSTILE[case]
    path = tmp_path / "model.gguf"
    source = valid_gguf[type_name[0] if type_name else "Q8_0"]
    shutil.copy(source, path)
    edit(path)
    run = subprocess.run([sys.executable, "-c", LOAD, str(path)], capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 1, run.stderr[-2000:]
    last = run.stderr.strip().splitlines()[-1]
    assert last.startswith("ValueError"), run.stderr[-2000:]
    assert any(p in last for p in phrase.split("|")), last


@pytest.mark.parametrize("change,match", [
    ({"arch": "llama"}, "architecture 'llama' is not supported"),
    ({"skip_meta": ("block_count",)}, "qwen2.block_count is missing"),
])
def test_metadata_the_engine_cannot_run_is_refused(checkpoint, tmp_path, change, match):
    folder, w, cfg = checkpoint["F32"]
    write_gguf(tmp_path / "m.gguf", w, cfg, "F32", **change)
    with pytest.raises(ValueError, match=match):
        Model.from_pretrained(tmp_path / "m.gguf")


def test_wrong_shapes_are_named(checkpoint, tmp_path):
    folder, w, cfg = checkpoint["F32"]
    bad = dict(w)
    bad["model.layers.1.mlp.down_proj.weight"] = w["model.layers.1.mlp.up_proj.weight"]
    write_gguf(tmp_path / "m.gguf", bad, cfg, "Q4_0")
    with pytest.raises(ValueError, match=r"mlp.down_proj.weight has shape \[96, 64\], expected "
                                         r"\[64, 96\]"):
        Model.from_pretrained(tmp_path / "m.gguf")


# ------------------------------------------------------------------ the stored tokenizer

def byte_alphabet():
    """GPT-2's printable stand-in character for every byte value."""
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + \
        list(range(ord("®"), ord("ÿ") + 1))
    cs, n = bs[:], 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return dict(zip(bs, map(chr, cs)))


def test_the_stored_byte_level_tokenizer_becomes_the_models(tmp_path):
    w, cfg = write_checkpoint(tmp_path / "c", "F32", bias=True, lm_head=True,
                              **{**DIMS, "V": 300})
    # a vocabulary: 256 byte tokens, two merges, end tokens as control tokens
    alphabet = byte_alphabet()
    tokens = [alphabet[b] for b in range(256)] + ["Ġt", "Ġth"]
    tokens += [f"<|extra_{i}|>" for i in range(300 - len(tokens) - 2)] + ["<|endoftext|>", "<|im_end|>"]
    types = [1] * 258 + [3] * (300 - 258)

    def vocabulary(writer):
        writer.add_tokenizer_model("gpt2")
        writer.add_tokenizer_pre("qwen2")
        writer.add_token_list(tokens)
        writer.add_token_types(types)
        writer.add_token_merges(["Ġ t", "Ġt h"])
        writer.add_eos_token_id(299)
        writer.add_chat_template("{% for m in messages %}{{ m['content'] }}<|im_end|>{% endfor %}")

    path = tmp_path / "m.gguf"
    write_gguf(path, w, cfg, "Q8_0")
    write_gguf(tmp_path / "t.gguf", w, cfg, "Q8_0", extra=vocabulary)
    model = Model.from_pretrained(tmp_path / "t.gguf")
    tok = model.tokenizer
    assert tok is not None and tok.eos_token_id == 299
    assert tok.encode(" the") == [257, ord("e")]                  # Ġth + e
    text = "naïve  the<|im_end|>"
    ids = tok.encode(text)
    assert ids[-1] == 299 and tok.decode(ids) == text
    assert tok.decode(ids, skip_special_tokens=True) == "naïve  the"
    assert tok.apply_chat_template([{"role": "user", "content": "hi"}], tokenize=False) == "hi<|im_end|>"
    assert isinstance(model.generate("the", max_new_tokens=3), str)
    # a file without a tokenizer takes ids only
    assert Model.from_pretrained(path).tokenizer is None


def test_the_metadata_reader_reads_what_ggufs_own_reader_reads(tmp_path):
    # The loader reads the metadata through a subclass of gguf's reader (plain array views of
    # the mapping instead of memmap slices): every field and tensor entry must come out the same.
    from ostrel_nano.gguf_file import _reader_class

    path = tmp_path / "meta.gguf"
    writer = gguf.GGUFWriter(os.fspath(path), arch="qwen2")
    writer.add_string("general.name", "tiny ü")
    writer.add_uint32("qwen2.block_count", 2)
    writer.add_uint64("x.big", 2**40 + 3)
    writer.add_int8("x.small", -5)
    writer.add_float32("x.eps", 1e-6)
    writer.add_float64("x.double", 0.1)
    writer.add_bool("x.flag", True)
    writer.add_array("tokenizer.ggml.tokens", ["a", "Ġb", "", "日本", "<|im_end|>"] * 40)
    writer.add_array("tokenizer.ggml.token_type", [1, 1, 3, 1, 3] * 40)
    writer.add_array("x.floats", [0.5, -2.25, 3.0])
    rng = np.random.default_rng(5)
    writer.add_tensor("token_embd.weight", rng.standard_normal((7, 64)).astype(f32))
    writer.add_tensor("blk.0.ffn_down.weight",
                      gguf.quants.quantize(rng.standard_normal((3, 64)).astype(f32),
                                           gguf.GGMLQuantizationType.Q8_0),
                      raw_dtype=gguf.GGMLQuantizationType.Q8_0)
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()

    stock, ours = gguf.GGUFReader(path), _reader_class()(path, "r")
    assert list(stock.fields) == list(ours.fields)
    for key, a in stock.fields.items():
        b = ours.fields[key]
        assert (a.offset, a.types, a.data, len(a.parts)) == (b.offset, b.types, b.data,
                                                            len(b.parts)), key
        for pa, pb in zip(a.parts, b.parts):
            assert pa.dtype == pb.dtype and pa.tobytes() == pb.tobytes(), key
    entry = lambda t: (t.name, int(t.tensor_type), list(t.shape), int(t.data_offset),
                       int(t.n_bytes), t.data.tobytes())
    assert [entry(t) for t in stock.tensors] == [entry(t) for t in ours.tensors]
