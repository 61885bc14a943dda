"""torch side of bench_qwen2_torch.py; runs in the Python that has torch and transformers.

    python qwen2_torch_worker.py make <folder> <config.json text>   random weights, save_pretrained
    python qwen2_torch_worker.py serve <folder> <dtype> <threads>  timing rounds on request

serve reads one command per line from stdin ("round <prompt> <steps> <prefill>" or "quit") and
answers each round with one JSON line: seconds per decode step (greedy, cached, after a prompt)
and seconds of one prefill pass (logits of the last position only, as generate computes them).
"""
import json
import os
import sys
import time
import warnings

os.environ.setdefault("HF_HUB_DISABLE_PROGRESS_BARS", "1")
os.environ.setdefault("TRANSFORMERS_VERBOSITY", "error")
warnings.filterwarnings("ignore")

import torch  # noqa: E402
from transformers import Qwen2Config, Qwen2ForCausalLM  # noqa: E402
from transformers.utils import logging  # noqa: E402

logging.disable_progress_bar()


def make(folder, config_text):
    torch.manual_seed(0)
    cfg = Qwen2Config(**json.loads(config_text), attn_implementation="eager")
    model = Qwen2ForCausalLM(cfg).float()
    model.save_pretrained(folder, safe_serialization=True, max_shard_size="8GB")


def serve(folder, dtype, threads):
    torch.set_num_threads(int(threads))
    dt = {"F32": torch.float32, "BF16": torch.bfloat16}[dtype]
    model = Qwen2ForCausalLM.from_pretrained(folder, dtype=dt, attn_implementation="sdpa").eval()
    vocab = model.config.vocab_size
    print(json.dumps({"ready": True, "threads": torch.get_num_threads()}), flush=True)
    for line in sys.stdin:
        cmd = line.split()
        if not cmd or cmd[0] == "quit":
            break
        prompt, steps, prefill = map(int, cmd[1:4])
        gen = torch.Generator().manual_seed(1)
        with torch.inference_mode():
            ids = torch.randint(0, vocab, (1, prompt), generator=gen)
            out = model(ids, use_cache=True, logits_to_keep=1)
            past, tok = out.past_key_values, out.logits[0, -1].argmax().view(1, 1)
            t = time.perf_counter()
            for _ in range(steps):
                out = model(tok, past_key_values=past, use_cache=True)
                past, tok = out.past_key_values, out.logits[0, -1].argmax().view(1, 1)
            decode = (time.perf_counter() - t) / steps
            block = torch.randint(0, vocab, (1, prefill), generator=gen)
            t = time.perf_counter()
            model(block, use_cache=True, logits_to_keep=1).logits[0, -1].argmax()
            pre = time.perf_counter() - t
        print(json.dumps({"decode": decode, "prefill": pre}), flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2], sys.argv[3])
    else:
        serve(*sys.argv[2:5])
