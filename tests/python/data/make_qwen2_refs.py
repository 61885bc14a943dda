"""Small random-weight Qwen2 checkpoints and transformers' outputs for them.

Run with the Python that has torch and transformers (not the test venv):

    /work/venv-torch/bin/python tests/python/data/make_qwen2_refs.py

Each case is written to tests/python/data/qwen2/<name>/ by save_pretrained (config.json and the
safetensors file or shards), plus ref.npz holding:
  prompt        int32 (P,)        the prompt token ids
  logits        float32 (P, V)    Qwen2ForCausalLM logits of the prompt (eager attention, float32)
  continuation  int32 (32,)       greedy continuation of the prompt (generate, no sampling)
  full_logits   float32 (P+32, V) logits of prompt + continuation in one pass
Weights are drawn larger than the library's initialisation so that the logits spread out and the
greedy choices are far from ties (the script checks the smallest top-2 gap).
"""
import json
import math
import pathlib
import shutil

import numpy as np
import torch
from transformers import Qwen2Config, Qwen2ForCausalLM

OUT = pathlib.Path(__file__).resolve().parent / "qwen2"
NEW_TOKENS = 32

CASES = {
    # grouped-query heads (4 query heads share 2 key/value heads), tied output matrix
    "gqa_tied": dict(hidden_size=64, intermediate_size=96, num_hidden_layers=2,
                     num_attention_heads=4, num_key_value_heads=2, vocab_size=128,
                     tie_word_embeddings=True, seed=1, prompt=7),
    # plain heads, separate lm_head, three layers
    "mha_untied": dict(hidden_size=48, intermediate_size=80, num_hidden_layers=3,
                       num_attention_heads=3, num_key_value_heads=3, vocab_size=96,
                       tie_word_embeddings=False, seed=2, prompt=5),
    # one key/value head for four query heads, untied, saved in several shards
    "sharded": dict(hidden_size=32, intermediate_size=64, num_hidden_layers=2,
                    num_attention_heads=4, num_key_value_heads=1, vocab_size=80,
                    tie_word_embeddings=False, seed=3, prompt=9, shard="20KB"),
}


def randomize_weights(model):
    """Weights in the scales of a trained model (norms near 1, biases, embeddings and
    matrices scaled by their fan-in), from torch's global generator."""
    with torch.no_grad():
        for pname, p in model.named_parameters():
            if pname.endswith("norm.weight"):
                p.copy_(1.0 + 0.2 * torch.randn_like(p))
            elif pname.endswith(".bias"):
                p.copy_(0.5 * torch.randn_like(p))
            elif "embed_tokens" in pname or "lm_head" in pname:
                p.copy_(torch.randn_like(p))
            else:
                p.copy_(torch.randn_like(p) / math.sqrt(p.shape[1]))


def make(name, spec):
    spec = dict(spec)
    seed, prompt_len, shard = spec.pop("seed"), spec.pop("prompt"), spec.pop("shard", None)
    torch.manual_seed(seed)
    cfg = Qwen2Config(rope_theta=1e6, rms_norm_eps=1e-6, max_position_embeddings=512,
                      attn_implementation="eager", **spec)
    model = Qwen2ForCausalLM(cfg).eval().float()
    randomize_weights(model)
    gen = torch.Generator().manual_seed(seed + 100)
    prompt = torch.randint(0, cfg.vocab_size, (1, prompt_len), generator=gen)
    with torch.no_grad():
        logits = model(prompt).logits[0]
        out = model.generate(prompt, max_new_tokens=NEW_TOKENS, do_sample=False,
                             eos_token_id=None, pad_token_id=0, min_new_tokens=NEW_TOKENS)
        cont = out[0, prompt_len:]
        full = model(out).logits[0]
    # greedy choices must be far from ties for a float32 reimplementation to reproduce them
    top2 = torch.topk(full[prompt_len - 1:-1], 2, dim=-1).values
    gap = float((top2[:, 0] - top2[:, 1]).min() / full.abs().max())
    assert gap > 1e-4, (name, gap)
    assert torch.equal(full[prompt_len - 1:-1].argmax(-1), cont), name

    d = OUT / name
    shutil.rmtree(d, ignore_errors=True)
    kwargs = {"max_shard_size": shard} if shard else {}
    model.save_pretrained(d, safe_serialization=True, **kwargs)
    for extra in ("generation_config.json",):
        (d / extra).unlink(missing_ok=True)
    np.savez_compressed(d / "ref.npz", prompt=prompt[0].numpy().astype(np.int32),
                        logits=logits.numpy().astype(np.float32),
                        continuation=cont.numpy().astype(np.int32),
                        full_logits=full.numpy().astype(np.float32))
    files = sorted(p.name for p in d.iterdir())
    print(f"{name}: {files}, smallest top-2 gap / max |logit| = {gap:.2e}")
    print("   config:", json.loads((d / "config.json").read_text()))


def main():
    OUT.mkdir(exist_ok=True)
    for name, spec in CASES.items():
        make(name, spec)


if __name__ == "__main__":
    main()
