"""Quantized decode against llama.cpp on the same GGUF files, with the memory floor and an
accuracy report.

    python bench/bench_quant_race.py --gguf DIR --f32 FOLDER [--rounds 5] [--threads 2]

(Without --gguf and --f32 it says so and skips; without llama_cpp it times ostrel_nano alone.)

DIR holds model-<TYPE>.gguf for every type of --types (Q8_0, Q4_0, Q5_0 and Q4_K_M by default;
a type whose file is missing is left out with a note), as ../shared/bench/make_gguf.py writes them
from the safetensors FOLDER (random Qwen2-0.5B-shaped weights of make_checkpoint.py); its type
tables name F32, BF16, Q8_0 and Q4_0, and a Q5_0 file comes from the same writer with Q5_0 added:

    python -c "import sys, gguf, make_gguf as m; t = gguf.GGMLQuantizationType.Q5_0; \
        m.TYPES['Q5_0'] = t; m.FILE_TYPES['Q5_0'] = gguf.LlamaFileType.MOSTLY_Q5_0; \
        sys.argv[1:] = ['FOLDER', 'DIR', '--types', 'Q5_0']; m.main()"

Q4_K_M is llama.cpp's own mix, made by its quantizer from the F32 file:

    python -c "import llama_cpp as l; p = l.llama_model_quantize_default_params(); \
        p.ftype = l.LLAMA_FTYPE_MOSTLY_Q4_K_M; p.nthread = 8; \
        l.llama_model_quantize(b'DIR/model-F32.gguf', b'DIR/model-Q4_K_M.gguf', p)"

At these shapes only ffn_down holds K types (its rows of 4864 are whole super-blocks of 256:
Q6_K in half the layers, Q4_K in the others); rows of 896 are not, and llama.cpp falls back to
Q5_0 (Q8_0 for half the value matrices and for the embeddings): K types are 72 of the file's
392 MB of weights.

Needs ostrel_nano and numpy (and llama_cpp, llama-cpp-python, for the race) in the Python that
runs it.

- decode: ms per greedy token after a 16-id prompt, 64 cached steps, each system in its own
  worker process, interleaved rounds (every round runs every configuration once, alternating
  systems, the order reversed every other round); medians and the per-round ratio
  speed of ostrel_nano / speed of llama.cpp on the same file.
- memory floor: bytes of weights read per token (every tensor of the file: the layers and the
  output matrix, tied to the embeddings) / the bandwidth of a streaming read by `threads`
  threads measured here; the ratio decode time / floor time says how close to it decode runs.
- accuracy, per type: logits of one 80-id sequence (all positions) against the F32 model and
  against llama.cpp on the same file, as max |difference| / max |logit of the reference|; and
  greedy agreement over 64 tokens (same prompt): positions whose token matches, and the length
  of the common prefix.
llama.cpp: n_threads = n_threads_batch = threads, n_ctx 512, its default F16 key/value cache for
timing, an F32 cache for the accuracy pass; on CPUs with AMX its extra buffer types are off (its
AMX path crashes on Q8_0/Q4_0 there, see ../shared/bench/README.md).
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

TYPES = ("Q8_0", "Q4_0", "Q5_0", "Q4_K_M")


def memory():
    out = {}
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        f = line.split()
        if f and f[0] in ("VmRSS:", "VmHWM:"):
            out[f[0][:-1]] = int(f[1]) / 1024
    return out


def cpu_has_amx():
    try:
        return "amx_int8" in pathlib.Path("/proc/cpuinfo").read_text()
    except OSError:
        return False


def open_llama(path, threads, **kw):
    """llama_cpp.Llama with use_extra_bufts off on AMX CPUs (Llama() has no argument for it)."""
    import llama_cpp
    import llama_cpp.llama_cpp as low
    default = low.llama_model_default_params

    def params():
        p = default()
        p.use_extra_bufts = not cpu_has_amx()
        return p

    low.llama_model_default_params = params
    try:
        return llama_cpp.Llama(model_path=os.fspath(path), n_threads=threads,
                               n_threads_batch=threads, verbose=False, **kw)
    finally:
        low.llama_model_default_params = default


# ---------------------------------------------------------------------------- workers

class Llama:
    def __init__(self, path, threads):
        import llama_cpp
        self.path, self.threads = path, threads
        self.llm = open_llama(path, threads, n_ctx=512, n_batch=512, n_ubatch=512)
        self.info = llama_cpp.llama_print_system_info().decode(errors="replace").strip()
        self.weight_bytes = 0

    def last(self, llm):
        ptr = llm._ctx.get_logits_ith(-1)
        return np.ctypeslib.as_array(ptr, shape=(llm.n_vocab(),))

    def decode(self, prompt, steps):
        llm = self.llm
        llm.reset()
        llm.eval(prompt)
        tok = int(np.argmax(self.last(llm)))
        t = time.perf_counter()
        for _ in range(steps):
            llm.eval([tok])
            tok = int(np.argmax(self.last(llm)))
        return (time.perf_counter() - t) / steps

    def greedy(self, prompt, steps):
        llm = self.llm
        llm.reset()
        llm.eval(prompt)
        out = []
        for _ in range(steps):
            out.append(int(np.argmax(self.last(llm))))
            llm.eval([out[-1]])
        return out

    def logits(self, ids):
        llm = open_llama(self.path, self.threads, n_ctx=512, n_batch=512, n_ubatch=512,
                         logits_all=True, type_k=0, type_v=0)
        llm.eval(ids)
        out = np.array(llm.scores[:len(ids)], np.float32)
        del llm
        return out


class Ours:
    def __init__(self, path, threads):
        import _ostrel_nano
        from ostrel_nano import Model
        self.model = Model.from_pretrained(path)
        self.info = f"ostrel_nano instruction set {_ostrel_nano.instruction_set()}"
        self.weight_bytes = self.model._native.weight_nbytes

    def decode(self, prompt, steps):
        native = self.model._native
        native.reset()
        tok = int(np.argmax(native.prefill(np.asarray(prompt, np.int32), False)))
        t = time.perf_counter()
        for _ in range(steps):
            tok = int(np.argmax(native.prefill(np.array([tok], np.int32), False)))
        return (time.perf_counter() - t) / steps

    def greedy(self, prompt, steps):
        native = self.model._native
        native.reset()
        out = [int(np.argmax(native.prefill(np.asarray(prompt, np.int32), False)))]
        for _ in range(steps - 1):
            out.append(int(np.argmax(native.prefill(np.array([out[-1]], np.int32), False))))
        return out

    def logits(self, ids):
        return self.model.logits(ids)


def worker(system, path, threads, scratch):
    t = time.perf_counter()
    side = (Llama if system == "llama.cpp" else Ours)(path, threads)
    print(json.dumps({"load_s": time.perf_counter() - t, "info": side.info,
                      "weight_bytes": side.weight_bytes, **memory()}), flush=True)
    for line in sys.stdin:
        cmd = json.loads(line)
        if cmd["op"] == "quit":
            break
        if cmd["op"] == "decode":
            value = side.decode(cmd["prompt"], cmd["steps"])
        elif cmd["op"] == "greedy":
            value = side.greedy(cmd["prompt"], cmd["steps"])
        else:
            value = os.path.join(scratch, f"{system}-{pathlib.Path(path).name}.npy")
            np.save(value, side.logits(cmd["ids"]))
        print(json.dumps({"value": value, **memory()}), flush=True)


class Worker:
    def __init__(self, system, path, threads, scratch):
        env = {**os.environ, "OMP_NUM_THREADS": str(threads)}
        self.p = subprocess.Popen([sys.executable, __file__, "--worker", system, str(path),
                                   "--threads", str(threads), "--scratch", scratch],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        line = self.p.stdout.readline()
        if not line:
            raise RuntimeError(f"{system} worker failed to load {path}")
        self.ready = self.mem = json.loads(line)

    def ask(self, **cmd):
        self.p.stdin.write(json.dumps(cmd) + "\n")
        self.p.stdin.flush()
        reply = json.loads(self.p.stdout.readline())
        self.mem = reply
        return reply["value"]

    def close(self):
        self.p.stdin.write(json.dumps({"op": "quit"}) + "\n")
        self.p.stdin.flush()
        self.p.wait()


# ---------------------------------------------------------------------------- measures

def streaming_read_bandwidth(threads, nbytes=1 << 30, repeat=5):
    """Bytes per second of `threads` threads each summing its part of an nbytes buffer (numpy
    releases the interpreter lock inside the reduction); the best of `repeat`."""
    a = np.ones(nbytes // 8, np.uint64)
    parts = np.array_split(a, threads)
    best = 0.0
    for _ in range(repeat):
        ts = [threading.Thread(target=np.add.reduce, args=(p,)) for p in parts]
        t = time.perf_counter()
        for th in ts:
            th.start()
        for th in ts:
            th.join()
        best = max(best, nbytes / (time.perf_counter() - t))
    return best


def rel_diff(got, want):
    return float(np.abs(got - want).max() / np.abs(want).max())


def agreement(a, b):
    same = sum(x == y for x, y in zip(a, b))
    prefix = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), len(a))
    return same, prefix


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--gguf", type=pathlib.Path, help="folder of model-<TYPE>.gguf files")
    ap.add_argument("--f32", type=pathlib.Path, help="the F32 safetensors checkpoint folder")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--pause", type=float, default=1.0)
    ap.add_argument("--prompt", type=int, default=16)
    ap.add_argument("--steps", type=int, default=64)
    ap.add_argument("--types", default=",".join(TYPES))
    ap.add_argument("--worker", nargs=2, help=argparse.SUPPRESS)
    ap.add_argument("--scratch", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        return worker(args.worker[0], args.worker[1], args.threads, args.scratch)
    if args.gguf is None or args.f32 is None:
        print("skipped: give --gguf DIR and --f32 FOLDER (files of ../shared/bench/make_gguf.py)")
        return
    try:
        import llama_cpp  # noqa: F401
        systems = ("llama.cpp", "ostrel_nano")
    except ImportError:
        print("llama_cpp (llama-cpp-python) is not importable in this Python: ostrel_nano alone")
        systems = ("ostrel_nano",)
    race = "llama.cpp" in systems

    types = []
    for t in args.types.split(","):
        if (args.gguf / f"model-{t}.gguf").is_file():
            types.append(t)
        else:
            print(f"left out: {args.gguf / f'model-{t}.gguf'} does not exist")
    cfg = json.loads((args.f32 / "config.json").read_text())
    vocab = cfg["vocab_size"]
    scratch = tempfile.mkdtemp(prefix="bench-quant-")
    configs = [(system, t) for t in types for system in systems]
    workers = {}
    try:
        for key in configs:
            workers[key] = Worker(key[0], args.gguf / f"model-{key[1]}.gguf", args.threads, scratch)
        bw = streaming_read_bandwidth(args.threads)
        times = {key: [] for key in configs}
        for r in range(args.rounds):
            rng = np.random.default_rng(1000 + r)
            prompt = [int(x) for x in rng.integers(0, vocab, args.prompt)]
            for key in (configs if r % 2 == 0 else configs[::-1]):
                time.sleep(args.pause)
                times[key].append(workers[key].ask(op="decode", prompt=prompt, steps=args.steps))
            print(f"round {r + 1}/{args.rounds} done", file=sys.stderr, flush=True)
        bw = max(bw, streaming_read_bandwidth(args.threads))

        # accuracy: the F32 model's greedy continuation of one prompt gives the sequence whose
        # logits every system computes
        rng = np.random.default_rng(7)
        prompt = [int(x) for x in rng.integers(0, vocab, args.prompt)]
        ref = Worker("ostrel_nano", args.f32, args.threads, scratch)
        ref_greedy = ref.ask(op="greedy", prompt=prompt, steps=args.steps)
        seq = prompt + ref_greedy
        ref_logits = np.load(ref.ask(op="logits", ids=seq))
        ref.close()
        acc = {}
        for key in configs:
            w = workers[key]
            acc[key] = {"greedy": w.ask(op="greedy", prompt=prompt, steps=args.steps),
                        "logits": np.load(w.ask(op="logits", ids=seq))}
    finally:
        for w in workers.values():
            w.close()

    print(f"Qwen2 shapes: {cfg['num_hidden_layers']} layers, hidden {cfg['hidden_size']}, "
          f"intermediate {cfg['intermediate_size']}, {cfg['num_attention_heads']}/"
          f"{cfg['num_key_value_heads']} heads, vocab {vocab}, tied; random weights; "
          f"{args.threads} threads; medians of {args.rounds} interleaved rounds")
    print(f"decode: {args.steps} greedy cached steps after a {args.prompt}-id prompt")
    print(workers["ostrel_nano", types[0]].ready["info"])
    if race:
        print("llama.cpp: " + workers["llama.cpp", types[0]].ready["info"])
    print(f"streaming read, {args.threads} threads: {bw / 1e9:.1f} GB/s")
    print(f"{'system':<12} {'type':<6} {'decode ms/tok':>13} {'tok/s':>7} {'weights MB':>10} "
          f"{'floor ms':>8} {'x floor':>7} {'RSS MiB':>8} {'load s':>7}")
    for key in configs:
        w, ms = workers[key], statistics.median(times[key]) * 1e3
        wb = workers["ostrel_nano", key[1]].ready["weight_bytes"]
        floor = wb / bw * 1e3
        print(f"{key[0]:<12} {key[1]:<6} {ms:13.1f} {1e3 / ms:7.2f} {wb / 1e6:10.0f} "
              f"{floor:8.1f} {ms / floor:7.2f} {w.mem['VmRSS']:8.0f} {w.ready['load_s']:7.1f}")
    if race:
        print("decode speed of ostrel_nano / speed of llama.cpp on the same file (per round; "
              "median):")
        for t in types:
            per = [b / a for a, b in zip(times["ostrel_nano", t], times["llama.cpp", t])]
            print(f"  {t:<6} {' '.join(f'{v:5.2f}' for v in per)}   "
                  f"median {statistics.median(per):5.2f}")
    print(f"accuracy on an {len(seq)}-id sequence (max |diff| / max |reference logit|) and greedy "
          f"agreement over {args.steps} tokens (matching positions, common prefix):")
    for t in types:
        ours = acc["ostrel_nano", t]
        line = (f"  {t:<6} ours vs F32 {rel_diff(ours['logits'], ref_logits):.2e} "
                f"(greedy {agreement(ours['greedy'], ref_greedy)})")
        if race:
            theirs = acc["llama.cpp", t]
            line += (f"   llama.cpp vs F32 {rel_diff(theirs['logits'], ref_logits):.2e} "
                     f"(greedy {agreement(theirs['greedy'], ref_greedy)})   "
                     f"ours vs llama.cpp {rel_diff(ours['logits'], theirs['logits']):.2e} "
                     f"(greedy {agreement(ours['greedy'], theirs['greedy'])})")
        print(line)

if __name__ == "__main__":
    main()
