"""Writes the seed corpus of the fuzz targets into fuzz/corpus/ (small files only).

Real weight files come from the safetensors package; broken ones are cut or edited copies and
hand-made headers. Run from the repository root: .venv/bin/python fuzz/make_corpus.py
The files with hash names beside them are inputs that fuzzing runs found to reach new coverage,
merged in with `build/fuzz/<target> -merge=1 fuzz/corpus/<target> fuzz/corpus-work/<target>`.
"""
import json
import pathlib
import struct

import ml_dtypes
import numpy as np
from safetensors.numpy import save

ROOT = pathlib.Path(__file__).resolve().parent / "corpus"


def raw(header, data=b"", header_len=None):
    header = header.encode() if isinstance(header, str) else header
    return struct.pack("<Q", len(header) if header_len is None else header_len) + header + data


def entry(dtype, shape, begin, end):
    return {"dtype": dtype, "shape": shape, "data_offsets": [begin, end]}


def weight_files():
    rng = np.random.default_rng(1)
    real = {
        "real_mixed": save({
            "model.embed_tokens.weight": rng.standard_normal((5, 3)).astype(np.float32),
            "model.norm.weight": rng.standard_normal(4).astype(np.float16),
            "lm_head.weight": rng.standard_normal((2, 3)).astype(ml_dtypes.bfloat16),
            "ids": np.arange(6, dtype=np.int32).reshape(2, 3),
            "mask": np.arange(3, dtype=np.uint8),
        }, metadata={"format": "pt", "dtype": "nested"}),
        "real_f32_rows": save({"t": rng.standard_normal((7, 2)).astype(np.float32)}),
        "real_scalar_empty": save({"s": np.array(2.5, np.float32), "e": np.zeros((2, 0), np.float16)}),
        "real_f16_specials": save({"h": np.array([0x3C00, 0x0001, 0x03FF, 0x7C00, 0xFC00, 0x7E00, 0x8000],
                                                 np.uint16).view(np.float16)}),
        "real_bf16_2d": save({"b": rng.standard_normal((3, 4)).astype(ml_dtypes.bfloat16)}),
        "real_other_dtypes": save({"d": np.zeros(2, np.float64), "q": np.zeros(3, np.int64)}),
    }
    files = dict(real)
    mixed = real["real_mixed"]
    files["cut_header"] = mixed[:40]
    files["cut_data"] = mixed[:-5]
    files["short_7_bytes"] = mixed[:7]
    files["header_len_too_big"] = struct.pack("<Q", len(mixed)) + mixed[8:]
    files["header_len_huge"] = b"\xff" * 8 + mixed[8:]
    data = np.arange(4, dtype=np.float32).tobytes()
    hostile = {
        "no_offsets": {"dtype": "F32", "shape": [2, 2]},
        "one_offset": {"dtype": "F32", "shape": [2, 2], "data_offsets": [4]},
        "reversed": entry("F32", [2, 2], 16, 0),
        "outside": entry("F32", [2, 2], 8, 24),
        "negative_begin": entry("F32", [2, 2], -16, 0),
        "span_mismatch": entry("F16", [2, 2], 0, 16),
        "negative_dim": entry("F32", [-2, -2], 0, 16),
        "count_overflow": entry("BF16", [2**32, 2**32], 0, 16),
        "saturated": entry("F32", [10**30, 1], 0, 10**25),
        "zero_dim_huge": entry("F32", [2**62, 2**62, 0], 0, 0),
    }
    for name, tensor in hostile.items():
        files["entry_" + name] = raw(json.dumps({name: tensor, "ok": entry("F32", [2], 0, 8)}), data)
    files["header_spaces"] = raw('{\n "t" : {\n\t"data_offsets" : [ 0 ,\n 16 ],\n "shape":[ 2, 2 ], "dtype": "F32"\n }\n}',
                                 data)
    files["header_duplicate"] = raw('{"t":{"dtype":"U8","shape":[1],"data_offsets":[0,1]},'
                                    '"t":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}}', data)
    files["header_metadata_nested"] = raw('{"__metadata__":{"a":{"dtype":"U8","x":{}}},'
                                          '"t":{"dtype":"I32","shape":[4],"data_offsets":[0,16]}}', data)
    files["header_unterminated"] = raw('{"a":{"dtype":"F32","shape":[1,', data)
    files["header_garbage"] = raw('{"a":5,"b":{"shape":"[1"}},"":{}}', data)
    return files


def config_files():
    qwen2 = {
        "architectures": ["Qwen2ForCausalLM"], "hidden_act": "silu", "hidden_size": 896,
        "intermediate_size": 4864, "max_position_embeddings": 32768, "model_type": "qwen2",
        "num_attention_heads": 14, "num_hidden_layers": 24, "num_key_value_heads": 2,
        "rms_norm_eps": 1e-06, "rope_theta": 1000000.0, "tie_word_embeddings": True,
        "torch_dtype": "bfloat16", "vocab_size": 151936,
    }
    gptq = {"model_type": "llama", "hidden_size": 4096, "num_attention_heads": 32,
            "quantization_config": {"bits": 4, "group_size": 64, "quant_method": "gptq"}}
    return {
        "qwen2": json.dumps(qwen2, indent=2).encode(),
        "gptq": json.dumps(gptq).encode(),
        "empty": b"",
        "no_heads": b'{"hidden_size": 1024, "num_attention_heads": 0}',
        "int_min": b'{"hidden_size": -2147483648, "num_attention_heads": -1}',
        "big_numbers": b'{"vocab_size": 99999999999999, "rope_theta": 1e400, "rms_norm_eps": -0x1p-3}',
        "unquoted": b'{"model_type": qwen2, "hidden_size":\r 5, "num_hidden_layers": -',
    }


def header_texts():
    """Headers alone, for the differential parser target: real ones and valid-but-tricky ones."""
    a = '"dtype":"F32","shape":[2,3],"data_offsets":[0,24]'
    b = '"dtype":"F32","shape":[6],"data_offsets":[24,48]'
    texts = {
        "real": json.dumps({"__metadata__": {"format": "pt"}, "w": entry("BF16", [3, 4], 0, 24)}),
        "nested_copies": '{"a":{"x":{"dtype":"F16","shape":[12],"data_offsets":[24,48]},' + a + '},"b":{' + b + '}}',
        "metadata_json_text": '{"__metadata__":{"cfg":"{\\"lr\\": [1e-3, {}]}"},"a":{' + a + '}}',
        "metadata_null": '{"__metadata__":null,"a":{' + a + '}}',
        "escapes": '{"a\\"b":{' + a + '},"\\u00e9\\ud83d\\ude00":{' + b + '},"\\n\\t\\/":{}}',
        "whitespace": ' \r\n{\r"a"\r:\r{"dtype":\r"F32","shape":\r[ ],"data_offsets":[\r7 ,\n8]}}\r\n',
        "numbers": '{"a":{"dtype":"I32","shape":[0,18446744073709551615,-0,-9223372036854775809],'
                   '"data_offsets":[1,2,3],"x":[1.5e-3,-0.0,1E+400,true,false,null]}}',
        "odd_values": '{"__metadata__":[1],"a":5,"b":{"dtype":7},"c":[{"dtype":"F32"}]}',
        "duplicates": '{"a":{},"a":{},"b":{"dtype":"F32","dtype":"F32"}}',
        "deep": '{"a":{"x":' + "[" * 126 + "]" * 126 + "}}",
        "not_object": '[{"a":{}}]',
    }
    return {name: text.encode() for name, text in texts.items()}


def ground_truth_files():
    """Both ground-truth layouts, whole, cut and with hostile headers."""
    ids = np.arange(12, dtype=np.int32).reshape(3, 4) * 1000
    dists = np.linspace(0, 1, 12, dtype=np.float32).reshape(3, 4)
    interleaved = struct.pack("<ii", 3, 4) + np.concatenate(
        [ids.view(np.uint8).reshape(3, -1), dists.view(np.uint8).reshape(3, -1)], axis=1).tobytes()
    ibin = struct.pack("<ii", 3, 4) + ids.tobytes() + dists.tobytes()
    return {
        "interleaved": interleaved,
        "ibin": ibin,
        "cut": interleaved[:-5],
        "k0": struct.pack("<ii", 6, 0),
        "huge_queries": struct.pack("<ii", 2**31 - 1, 0),
        "huge_k": struct.pack("<ii", 2, 2**31 - 1) + bytes(8),
        "negative": struct.pack("<ii", -1, 3),
        "short": b"\x03\x00",
    }


def main():
    for target, files in (("fuzz_safetensors", weight_files()), ("fuzz_load_config", config_files()),
                          ("fuzz_header_json", header_texts()),
                          ("fuzz_groundtruth", ground_truth_files())):
        folder = ROOT / target
        folder.mkdir(parents=True, exist_ok=True)
        for name, content in files.items():
            (folder / name).write_bytes(content)
        print(f"{target}: {len(files)} files, {sum(map(len, files.values()))} bytes")


if __name__ == "__main__":
    main()
