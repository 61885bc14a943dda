"""A tour of ostrel-nano on data made on the spot (no downloads).

Run with `make demo`. Each section shows one subsystem.
"""
import json
import math
import pathlib
import signal
import socket
import subprocess
import sys
import tempfile
import time

import ml_dtypes
import numpy as np
from safetensors.numpy import save_file

import _ostrel_nano as on
import ostrel_nano
from ostrel_nano.cli import main as cli


def section(title):
    print(f"\n=== {title} ===")


def package_tour():
    section(f"The ostrel_nano package {ostrel_nano.__version__}: weight files, merges, configs")
    rng = np.random.default_rng(0)
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        # three small bfloat16 "checkpoints" of one layout, each in its own directory
        config = {"model_type": "qwen2", "vocab_size": 64, "hidden_size": 16,
                  "intermediate_size": 32, "num_hidden_layers": 1, "num_attention_heads": 4,
                  "num_key_value_heads": 2, "tie_word_embeddings": True}
        for name in ["base", "math", "code"]:
            (tmp / name).mkdir()
            weights = {"model.embed_tokens.weight": rng.standard_normal((64, 16)),
                       "model.norm.weight": rng.standard_normal(16),
                       "model.layers.0.mlp.up_proj.weight": rng.standard_normal((32, 16))}
            save_file({k: v.astype(ml_dtypes.bfloat16) for k, v in weights.items()},
                      str(tmp / name / "model.safetensors"), metadata={"format": "pt"})
            (tmp / name / "config.json").write_text(json.dumps(config))

        with ostrel_nano.safe_open(tmp / "base" / "model.safetensors") as f:
            print("keys:", f.keys(), "metadata:", f.metadata())
            embed = f.get_tensor("model.embed_tokens.weight")
            print("get_tensor:", embed.shape, embed.dtype,
                  "| as float32:", f.get_tensor("model.norm.weight", dtype=np.float32)[:3])
            print("get_slice rows 8..11:", f.get_slice("model.embed_tokens.weight")[8:11].shape)

        cfg = ostrel_nano.load_config(tmp / "base")
        print("load_config:", cfg)

        out = tmp / "merged"
        result = ostrel_nano.merge([tmp / "base", tmp / "math", tmp / "code"], [0.5, 0.3, 0.2], out)
        print("merge wrote", [p.name for p in result.files], f"({result.nbytes} bytes)")
        models = []
        for name in ["base", "math", "code"]:
            with ostrel_nano.safe_open(tmp / name / "model.safetensors") as f:
                models.append({k: f.get_tensor(k) for k in f.keys()})
        blended = ostrel_nano.blend_arrays(models, [0.5, 0.3, 0.2])   # float32, in memory
        with ostrel_nano.safe_open(out / "model.safetensors") as f:
            merged = f.get_tensor("model.norm.weight")
        print("merged file == blend_arrays rounded to bfloat16:",
              bool(np.array_equal(merged, blended["model.norm.weight"].astype(ml_dtypes.bfloat16))))
        # mergekit's YAML configuration: TIES over task vectors from the base
        recipe = {"merge_method": "ties", "base_model": str(tmp / "base"), "dtype": "bfloat16",
                  "parameters": {"normalize": True},
                  "models": [{"model": str(tmp / n), "parameters": {"weight": 0.5, "density": 0.5}}
                             for n in ("math", "code")]}
        tied = ostrel_nano.merge_config(recipe, tmp / "ties")
        print("merge_config (ties) wrote", sorted(p.name for p in (tmp / "ties").iterdir()),
              f"({tied.nbytes} bytes of weights)")
        print("$ ostrel-nano inspect merged")
        cli(["inspect", str(out)])
        print("$ ostrel-nano merge --weights 0.5,0.3,0.2 base math (a user mistake)")
        print("exit status", cli(["merge", "--out", str(tmp / "x"), "--weights", "0.5,0.3,0.2",
                                  str(tmp / "base"), str(tmp / "math")]))
    print("friendlier records:", on.BlendWeight(alpha=0.5), on.Quat(1, 0, 0, 0) == on.Quat(w=1))


def tokenizer_tour():
    section("Spectral tokenizer")
    tok = on.SpectralTokenizer(embed_dim=8)
    text = "Hello, ostrel! ✓"
    states = tok.encode(text)
    print(f"{text!r}: {len(text.encode())} bytes -> {len(states)} states of embed_dim {tok.embed_dim}")
    q = states[0]
    print(f"first state: w={q.w:+.4f} x={q.x:+.4f} y={q.y:+.4f} z={q.z:+.4f}")
    print("decode(encode(text)) ->", repr(tok.decode(states)))

    batch = tok.encode_batch(text.encode())
    print("encode_batch shape:", batch.shape, batch.dtype, "-> decode_array:", repr(tok.decode_array(batch)))
    compact = tok.encode_compact(text)
    print("encode_compact:", len(compact), "states -> decode_compact:", repr(tok.decode_compact(compact)))

    hist = np.array(tok.encode_histogram(text, bins=16))
    print("histogram (16 bins):", np.round(hist, 3), "norm", round(float(np.linalg.norm(hist)), 6))


def model_files_tour():
    section("Model files: safetensors reader and config loader")
    rng = np.random.default_rng(0)
    embed = rng.standard_normal((10, 4)).astype(np.float32)
    norm = np.linspace(0.5, 1.5, 4).astype(np.float16)
    with tempfile.TemporaryDirectory() as tmp:
        weights = pathlib.Path(tmp) / "model.safetensors"
        save_file({"model.embed_tokens.weight": embed, "model.norm.weight": norm,
                   "token_ids": np.arange(3, dtype=np.int32)},
                  str(weights), metadata={"format": "np"})
        st = on.Safetensors(str(weights))
        print(f"{st.count()} tensors:", {name: st.tensor_shape(name) for name in st.tensor_names()})
        print("model.norm.weight (F16 -> float):", st.to_float("model.norm.weight"))
        rows = st.read_rows("model.embed_tokens.weight", 2, 3)
        print("read_rows(embed, 2, 3):", rows.shape, rows.dtype, "equal to numpy:", np.array_equal(rows, embed[2:5]))
        try:
            st.to_float("token_ids")
        except RuntimeError as e:
            print("to_float on an I32 tensor:", e)

        config = pathlib.Path(tmp) / "config.json"
        config.write_text(json.dumps({"model_type": "qwen2", "hidden_size": 896, "num_attention_heads": 14,
                                      "num_key_value_heads": 2, "num_hidden_layers": 24,
                                      "rope_theta": 1000000.0, "tie_word_embeddings": True}))
        cfg = on.load_config(str(config))
        print(f"load_config: arch={cfg.arch} hidden={cfg.hidden_size} heads={cfg.num_attention_heads}"
              f"/{cfg.num_key_value_heads} head_dim={cfg.head_dim} layers={cfg.num_hidden_layers}"
              f" rope_theta={cfg.rope_theta:g} tie_word_embeddings={cfg.tie_word_embeddings} (JSON true reads as 0)")


def engine_tour():
    section("Forward engine")
    # a tiny qwen2-layout model: hidden 32, 4 heads sharing 2 key/value heads, 2 layers
    H, I, L, V, heads, kv = 32, 64, 2, 50, 4, 2
    kv_dim = (H // heads) * kv
    rng = np.random.default_rng(0)
    w = {"model.norm.weight": np.ones(H, np.float32),
         "model.embed_tokens.weight": rng.standard_normal((V, H)).astype(np.float32)}
    shapes = {"self_attn.q_proj": (H, H), "self_attn.k_proj": (kv_dim, H),
              "self_attn.v_proj": (kv_dim, H), "self_attn.o_proj": (H, H),
              "mlp.gate_proj": (I, H), "mlp.up_proj": (I, H), "mlp.down_proj": (H, I)}
    for layer in range(L):
        p = f"model.layers.{layer}."
        w[p + "input_layernorm.weight"] = np.ones(H, np.float32)
        w[p + "post_attention_layernorm.weight"] = np.ones(H, np.float32)
        for name, shape in shapes.items():
            w[p + name + ".weight"] = (rng.standard_normal(shape) / np.sqrt(shape[1])).astype(np.float32)

    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "model.safetensors"
        save_file(w, str(path))
        st = on.Safetensors(str(path))  # the whole file is in memory from here on

    cfg = on.ModelConfig()
    cfg.vocab_size, cfg.hidden_size, cfg.intermediate_size = V, H, I
    cfg.num_hidden_layers, cfg.num_attention_heads, cfg.num_key_value_heads = L, heads, kv
    cfg.head_dim = H // heads
    eng = on.ForwardEngine(cfg, st)  # no lm_head.weight: the embedding table is the output matrix
    print("param_count:", eng.param_count)

    prompt = w["model.embed_tokens.weight"][[3, 14, 15]].reshape(-1)  # three positions
    logits = eng.forward(prompt, 3)
    print("forward of 3 positions -> logits", logits.shape, "argmax", on.ForwardEngine.argmax(logits))
    print("generate:", eng.generate(prompt[:H], max_new_tokens=8))
    eng.reset_cache()
    step = eng.forward_next(prompt[:H])
    print("forward_next at position 0 equals forward of one position:",
          bool(np.array_equal(step, eng.forward(prompt[:H], 1))))

    x = rng.standard_normal(H).astype(np.float32)
    y = on.dense_matmul(x, w["model.layers.0.mlp.gate_proj.weight"], H, I)
    print("dense_matmul:", y.shape, "rms_norm row mean square:",
          round(float(np.mean(on.rms_norm(x, np.ones(H), 1, H, 1e-6) ** 2)), 5))
def xfactor_tour():
    section("Spectral factorization")
    # 500 rows of 16 floats: three strong directions plus a little noise
    rng = np.random.default_rng(0)
    directions = np.linalg.qr(rng.standard_normal((16, 3)))[0].T           # (3, 16), orthonormal
    table = (rng.standard_normal((500, 3)) * [4.0, 2.0, 1.0]) @ directions
    table = (table + 0.05 * rng.standard_normal((500, 16))).astype(np.float32)

    projector, rank, captured = on.compute_xfactor(table, 500, 16, variance_tau=0.9)
    print(f"compute_xfactor: rank {rank}, variance captured {captured:.4f}, projector {projector.shape}")
    v = directions[0] + 0.5 * rng.standard_normal(16).astype(np.float32)
    p = projector @ v
    print(f"projecting a vector: |v| = {np.linalg.norm(v):.3f} -> |P v| = {np.linalg.norm(p):.3f}, "
          f"|P v - P P v| = {np.linalg.norm(p - projector @ p):.1e}")

    with tempfile.TemporaryDirectory() as tmp:
        path = str(pathlib.Path(tmp) / "embed.safetensors")
        save_file({"model.embed_tokens.weight": table}, path)
        sample = on.sample_embeddings(on.Safetensors(path), "model.embed_tokens.weight", n=4, seed=7)
    print("sample_embeddings(n=4, seed=7):", sample.shape, "rows of the table:",
          all(any(np.array_equal(r, t) for t in table) for r in sample))
    print("expand_spectral([3, 4], d=2, D=4) ->", on.expand_spectral(np.array([3, 4], np.float32), 2, 4))


def stream_tour():
    section("Stream engine")
    # before every chunk the engine indexes the prompt and all chunks so far, and hands the
    # documents most similar to the latest one to next_chunk_fn as its context
    script = iter(["Once upon a time", ", a tokenizer", " met an index", "."])

    def next_chunk(text, context):
        print(f"  next_chunk_fn sees {len(text):2d} chars of text and context {context}")
        return next(script, "")

    def sink(chunk):
        if chunk.done:
            print("  sink: done")
        else:
            print(f"  sink: {chunk.text!r} (query doc {chunk.doc_id}, build {chunk.build_ms:.3f} ms,"
                  f" search {chunk.search_ms:.3f} ms)")

    opts = on.StreamOptions()
    opts.top_k = 2
    result = on.StreamEngine(opts).stream("Prompt: tell a story.", next_chunk, sink)
    print("stream result:", repr(result))
def balancer_tour():
    section("Weight balancer")
    rng = np.random.default_rng(0)
    # Two small "models" with the same layout; the fine-tuned one has an extra adapter tensor.
    base = {"embed": rng.standard_normal(8).astype(np.float32),
            "head": rng.standard_normal(6).astype(np.float32)}
    tuned = {name: t + np.float32(0.5) for name, t in base.items()}
    tuned["adapter"] = np.ones(4, np.float32)

    w_base, w_tuned = on.BlendWeight(), on.BlendWeight()
    w_base.alpha, w_tuned.alpha = 0.75, 0.25
    bal = on.WeightBalancer()
    blended = bal.blend([base, tuned], [w_base, w_tuned])
    print("blend names:", list(blended), "(adapter dropped: the first model lacks it)")
    print("embed[:3] base  ", np.round(base["embed"][:3], 4))
    print("embed[:3] blend ", np.round(blended["embed"][:3], 4), "= base + 0.25 * 0.5")

    # Rotate the tuned model's tensors before blending: every group of four floats is turned by
    # theta about the axis given by omega and phi; the first float of a group stays.
    w_tuned.theta, w_tuned.omega, w_tuned.phi = math.pi / 2, math.pi / 2, 0.0
    rotated = bal.blend_with_rotation([base, tuned], [w_base, w_tuned])
    head = np.array(rotated["head"])
    print("head  blend     ", np.round(blended["head"], 4))
    print("head  rotated   ", np.round(head, 4), "(floats 4 and 5 form no group: unrotated)")

    try:
        w_tuned.alpha = 0.2
        bal.blend([base, tuned], [w_base, w_tuned])
    except RuntimeError as e:
        print("alphas 0.75 + 0.2:", e)


def qwen2_tour():
    section("Qwen2 checkpoints: ostrel_nano.Model, token ids in and out")
    # A tiny random checkpoint in the Qwen2 layout: 2 layers, 4 query heads sharing 2 key/value
    # heads, q/k/v biases, tied output matrix, written as transformers' save_pretrained would.
    rng = np.random.default_rng(0)
    V, H, I, L, heads, kv = 64, 32, 48, 2, 4, 2
    hd = H // heads
    w = {"model.embed_tokens.weight": rng.standard_normal((V, H)),
         "model.norm.weight": 1 + 0.1 * rng.standard_normal(H)}
    for l in range(L):
        p = f"model.layers.{l}."
        w[p + "input_layernorm.weight"] = 1 + 0.1 * rng.standard_normal(H)
        w[p + "post_attention_layernorm.weight"] = 1 + 0.1 * rng.standard_normal(H)
        for name, rows in (("q", heads * hd), ("k", kv * hd), ("v", kv * hd)):
            w[p + f"self_attn.{name}_proj.weight"] = rng.standard_normal((rows, H)) / np.sqrt(H)
            w[p + f"self_attn.{name}_proj.bias"] = 0.1 * rng.standard_normal(rows)
        w[p + "self_attn.o_proj.weight"] = rng.standard_normal((H, heads * hd)) / np.sqrt(H)
        w[p + "mlp.gate_proj.weight"] = rng.standard_normal((I, H)) / np.sqrt(H)
        w[p + "mlp.up_proj.weight"] = rng.standard_normal((I, H)) / np.sqrt(H)
        w[p + "mlp.down_proj.weight"] = rng.standard_normal((H, I)) / np.sqrt(I)
    cfg = {"model_type": "qwen2", "vocab_size": V, "hidden_size": H, "intermediate_size": I,
           "num_hidden_layers": L, "num_attention_heads": heads, "num_key_value_heads": kv,
           "rope_theta": 1e6, "rms_norm_eps": 1e-6, "tie_word_embeddings": True,
           "hidden_act": "silu", "max_position_embeddings": 512}
    with tempfile.TemporaryDirectory() as d:
        folder = pathlib.Path(d)
        (folder / "config.json").write_text(json.dumps(cfg))
        save_file({k: v.astype(np.float32) for k, v in w.items()}, str(folder / "model.safetensors"))
        model = ostrel_nano.Model.from_pretrained(folder)
        prompt = [3, 17, 42, 8]
        logits = model.logits(prompt)
        print("logits", logits.shape, logits.dtype, "next token", int(logits[-1].argmax()))
        ids = model.generate(prompt, max_new_tokens=8)
        print("greedy continuation", ids)
        # The cache makes every new token one step; the logits of a position are the same bits
        # whether it came from the one-pass prefill or from step-by-step decoding.
        full = model.logits(prompt + ids)
        steps = np.stack([model.logits(prompt + ids[:n], all_positions=False)
                          for n in range(len(ids))])
        print("prefill rows == last rows of growing prompts, bit for bit:",
              bool(np.array_equal(full[len(prompt) - 1:-1], steps)))
        print("sampled", model.generate(prompt, 8, temperature=0.8, top_k=20, seed=1))
        # 8- and 4-bit blocks of 32 weights in GGUF's layout, quantized at load (a GGUF file's
        # tensors are used where they lie in the mapped file: from_pretrained("model.gguf"))
        for quant in ("q8_0", "q4_0"):
            small = ostrel_nano.Model.from_pretrained(folder, quantize=quant)
            diff = np.abs(small.logits(prompt) - logits).max() / np.abs(logits).max()
            print(f"quantize={quant!r}: logits within {diff:.1%} of the largest float logit, "
                  f"greedy {small.generate(prompt, max_new_tokens=8)}")


def text_tour():
    section("Text, chat, streaming, embeddings and the OpenAI server")
    # The small random-weight checkpoint of the tests, with its own byte-level BPE tokenizer and a
    # Qwen2-style chat template: the answers are noise, the machinery is the real one.
    folder = pathlib.Path(__file__).resolve().parents[1] / "tests/python/data/qwen2/chat"
    model = ostrel_nano.Model.from_pretrained(folder)
    tok = model.tokenizer
    ids = tok.encode("Café au lait 🙂")
    print("encode:", ids, "-> decode:", repr(tok.decode(ids)))
    chat = [{"role": "user", "content": "What is the capital of France?"}]
    print("chat template:", repr(tok.apply_chat_template(chat, add_generation_prompt=True,
                                                         tokenize=False)))
    print("generate(text):", repr(model.generate("The quick brown fox", max_new_tokens=8,
                                                 do_sample=False)))
    print("generate(chat):", repr(model.generate(chat, max_new_tokens=8, seed=1)))
    batch = model.generate(["The sea", "Numbers like 12", "Zürich is"], max_new_tokens=6, seed=3)
    print("a batch decoded together:", batch)
    alone = model.generate("Numbers like 12", max_new_tokens=6, seed=3)
    print("the same seeded prompt alone gives the same text:", alone == batch[1])
    print("stream:", list(model.stream("The quick brown fox", max_new_tokens=6, do_sample=False)))
    vectors = model.embed(["Paris is the capital of France.", "The quick brown fox"])
    print("embed:", vectors.shape, vectors.dtype, "norms", np.linalg.norm(vectors, axis=1).round(6))

    try:
        import httpx
    except ImportError:
        print("(pip install 'ostrel-nano[serve]' httpx for the server)")
        return
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    print(f"$ ostrel-nano serve {folder.name} --port {port}")
    server = subprocess.Popen([sys.executable, "-m", "ostrel_nano", "serve", str(folder),
                               "--port", str(port), "--log-level", "warning"])
    url = f"http://127.0.0.1:{port}"
    try:
        for _ in range(300):
            try:
                if httpx.get(url + "/health", timeout=1).status_code == 200:
                    break
            except httpx.TransportError:
                time.sleep(0.1)
        models = httpx.get(url + "/v1/models").json()
        print("GET /v1/models:", [m["id"] for m in models["data"]])
        body = {"model": models["data"][0]["id"], "messages": chat, "max_tokens": 8, "seed": 1,
                "stream": True}
        pieces = []
        with httpx.stream("POST", url + "/v1/chat/completions", json=body, timeout=60) as r:
            for line in r.iter_lines():
                if line.startswith("data: ") and line != "data: [DONE]":
                    delta = json.loads(line[6:])["choices"][0]["delta"]
                    pieces.append(delta.get("content") or "")
        print("POST /v1/chat/completions (stream):", len(pieces), "chunks ->", repr("".join(pieces)))
        print("the server's seeded reply is the library's:",
              "".join(pieces) == model.generate(chat, max_new_tokens=8, seed=1))
    finally:
        server.send_signal(signal.SIGTERM)
        print("SIGTERM: server exited with status", server.wait(30))


def index_tour():
    section("Vector index: ostrel_nano.VectorIndex, certified top-k")
    rng = np.random.default_rng(1)
    centres = rng.uniform(20, 235, (32, 64))
    x = np.clip(centres[rng.integers(0, 32, 20000)] + rng.normal(0, 12, (20000, 64)), 0, 255)
    x = x.astype(np.uint8)
    q = np.clip(x[rng.integers(0, 20000, 5)] + rng.normal(0, 6, (5, 64)), 0, 255).astype(np.uint8)
    index = ostrel_nano.VectorIndex(64, metric="l2", m1=16, m2=0, learned_basis=True).build(x)
    print(index)
    ids, dist = index.search(q, 5)
    d2 = ((x[None].astype(np.float32) - q[:, None].astype(np.float32)) ** 2).sum(-1)
    print("same ids as an exhaustive numpy search:", bool(np.array_equal(
        ids, np.argsort(d2, axis=1, kind="stable")[:, :5])))
    _, _, cert = index.search_with_certificate(q[0], 5)
    print(f"certificate: {cert.exact_count} rescored, {cert.excluded_count} excluded by their "
          f"bounds, {cert.uncertified} unchecked -> fully certified: {cert.fully_certified}")
    with tempfile.TemporaryDirectory() as d:
        index.save(pathlib.Path(d) / "idx")
        again = ostrel_nano.VectorIndex.load(pathlib.Path(d) / "idx")
        print("saved and loaded:", len(again), "vectors, same answers:",
              bool(np.array_equal(again.search(q, 5)[0], ids)))
    # a living index: user ids, adds and removes after the build, certified range search
    new = np.clip(q + rng.normal(0, 2, q.shape), 0, 255).astype(np.uint8)
    index.add(new, ids=np.arange(900_000, 900_005))
    removed = index.remove_ids(ids[:, 0])
    found, _ = index.search(q, 3)
    print(f"after adding 5 (ids 900000..) and removing {removed}: {len(index)} vectors; "
          f"nearest ids now {found[:, 0].tolist()}")
    lims, hits, dists = index.range_search(q[:2], float(dist[0, 3]))
    print("range_search within the 4th distance of query 0:", hits[lims[0]:lims[1]].tolist())
    # approximate search through a proximity graph: faster, with a count of what it left unchecked
    graph = ostrel_nano.VectorIndex(64, metric="l2", m1=16, m2=0, graph=16).build(x)
    g_ids, _, unchecked = graph.search_counted(q, 5, ef=32)
    recall = np.mean([len(set(a) & set(b)) / 5 for a, b in zip(g_ids.tolist(), ids.tolist())])
    print(f"graph search (ef 32): recall@5 {recall:.2f} against the certified answer, "
          f"{int(unchecked.mean())} of {len(x)} vectors unchecked")


def main():
    print(on.__doc__)
    package_tour()
    tokenizer_tour()
    balancer_tour()
    model_files_tour()
    engine_tour()
    qwen2_tour()
    text_tour()
    xfactor_tour()
    index_tour()
    stream_tour()


if __name__ == "__main__":
    main()
