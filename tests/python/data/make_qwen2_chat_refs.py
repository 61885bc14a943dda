"""A small Qwen2 chat checkpoint with its own tokenizer, and transformers' outputs for it.

Run with the Python that has torch and transformers (not the test venv):

    /work/venv-torch/bin/python tests/python/data/make_qwen2_chat_refs.py

Writes tests/python/data/qwen2/chat/:
  tokenizer.json          byte-level BPE trained here with `tokenizers` on a small text: Qwen2's
                          normaliser (NFC), pre-tokenizer regex, byte-level decoder, and its
                          special tokens <|endoftext|>, <|im_start|>, <|im_end|> after the vocabulary
  tokenizer_config.json   Qwen2's layout (eos <|im_end|>, pad <|endoftext|>, no bos) and a
                          Qwen2-style chat template with a tools section
  generation_config.json  end tokens and default sampling, as instruct checkpoints ship them
  config.json, model.safetensors   random Qwen2 weights (save_pretrained)
  ref.json                what transformers' AutoTokenizer and generate give:
    encode     [{text, ids, decoded}]                       tokenizer(text), decode(ids)
    chat       [{messages, tools, add_generation_prompt, text, ids}]   apply_chat_template
    greedy     [{prompt (text or messages), ids, new_ids, text}]       generate(do_sample=False)
    sampled    [{prompt, settings, new_ids}]  one sampled run (do_sample=True) per setting
    embed      {texts, vectors}  mean of Qwen2Model's last_hidden_state over the tokens of each
                                  text (no special tokens), L2-normalised
  sampled.npz             per sampled run, transformers' processed scores of every step
                          (repetition penalty, temperature, top-k, top-p; -inf where removed)
"""
import json
import pathlib
import shutil

import numpy as np
import torch
from tokenizers import Regex, Tokenizer, decoders, models, normalizers, pre_tokenizers, \
    processors, trainers
from transformers import AutoModel, AutoModelForCausalLM, AutoTokenizer, Qwen2Config, \
    Qwen2ForCausalLM

from make_qwen2_refs import randomize_weights  # noqa: E402  (this folder, run as a script)

OUT = pathlib.Path(__file__).resolve().parent / "qwen2" / "chat"

QWEN2_SPLIT = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*"
               r"|\s*[\r\n]+|\s+(?!\S)|\s+")
SPECIAL = ["<|endoftext|>", "<|im_start|>", "<|im_end|>"]

CORPUS = """The quick brown fox jumps over the lazy dog. A small model answers questions about
the weather, the sea and the mountains. User: what is the capital of France? Assistant: Paris
is the capital of France. Numbers like 12345 and 3.14159 appear in text, and so do symbols:
(a + b) * c = d; x -> y; {"key": "value"}. Café, naïve, jalapeño, Zürich, Ørsted, São Paulo.
Greek: αβγδ λόγος. Russian: привет мир. Japanese: 日本語のテキスト. Emoji: 🙂 🚀 ✨.
I'm sure you'll see it's what we'd do. They've said they're here.
    indented code: def f(x):\n        return x * 2
You are a helpful assistant. Please answer briefly and clearly.
"""

CHAT_TEMPLATE = (
    "{%- if tools %}\n"
    "    {{- '<|im_start|>system\\n' }}\n"
    "    {%- if messages[0]['role'] == 'system' %}\n"
    "        {{- messages[0]['content'] }}\n"
    "    {%- else %}\n"
    "        {{- 'You are a helpful assistant.' }}\n"
    "    {%- endif %}\n"
    "    {{- '\\n\\n# Tools\\n\\n<tools>' }}\n"
    "    {%- for tool in tools %}\n"
    "        {{- '\\n' }}\n"
    "        {{- tool | tojson }}\n"
    "    {%- endfor %}\n"
    "    {{- '\\n</tools><|im_end|>\\n' }}\n"
    "{%- else %}\n"
    "    {%- if messages[0]['role'] == 'system' %}\n"
    "        {{- '<|im_start|>system\\n' + messages[0]['content'] + '<|im_end|>\\n' }}\n"
    "    {%- else %}\n"
    "        {{- '<|im_start|>system\\nYou are a helpful assistant.<|im_end|>\\n' }}\n"
    "    {%- endif %}\n"
    "{%- endif %}\n"
    "{%- for message in messages %}\n"
    "    {%- if message.role != 'system' or not loop.first %}\n"
    "        {{- '<|im_start|>' + message.role + '\\n' + message.content + '<|im_end|>\\n' }}\n"
    "    {%- endif %}\n"
    "{%- endfor %}\n"
    "{%- if add_generation_prompt %}\n"
    "    {{- '<|im_start|>assistant\\n' }}\n"
    "{%- endif %}\n"
)

ENCODE_TEXTS = [
    "Hello world",
    "The quick brown fox jumps over the lazy dog.",
    "Café naïve Zürich 日本語 🙂🚀",
    "  leading spaces, trailing   \n\nand newlines\r\n",
    "I'm sure they've said it's 12345 + 3.14",
    "<|im_start|>user\nhi<|im_end|>\n<|endoftext|>",
    "",
]

MESSAGES = [
    [{"role": "user", "content": "What is the capital of France?"}],
    [{"role": "system", "content": "Answer briefly."},
     {"role": "user", "content": "Café or tea?"},
     {"role": "assistant", "content": "Tea."},
     {"role": "user", "content": "Why? 🙂"}],
]
TOOLS = [{"type": "function", "function": {"name": "get_weather", "description": "Weather in a city",
          "parameters": {"type": "object", "properties": {"city": {"type": "string"}},
                         "required": ["city"]}}}]

GREEDY_PROMPTS = ["The quick brown fox", "Zürich is", MESSAGES[0], MESSAGES[1]]
SAMPLED = [
    ("The sea and the mountains", dict(temperature=0.8, top_k=20, top_p=0.9, repetition_penalty=1.1)),
    (MESSAGES[0], dict(temperature=1.3, top_k=0, top_p=0.7, repetition_penalty=1.0)),
    ("Numbers like", dict(temperature=0.6, top_k=5, top_p=1.0, repetition_penalty=1.3)),
]
EMBED_TEXTS = ["The quick brown fox", "Paris is the capital of France.", "日本語 🙂", "a"]
NEW_TOKENS = 24


def train_tokenizer() -> Tokenizer:
    tok = Tokenizer(models.BPE(unk_token=None, continuing_subword_prefix="", end_of_word_suffix="",
                               fuse_unk=False, byte_fallback=False))
    tok.normalizer = normalizers.NFC()
    tok.pre_tokenizer = pre_tokenizers.Sequence([
        pre_tokenizers.Split(Regex(QWEN2_SPLIT), behavior="isolated", invert=False),
        pre_tokenizers.ByteLevel(add_prefix_space=False, trim_offsets=False, use_regex=False)])
    tok.decoder = decoders.ByteLevel(add_prefix_space=False, trim_offsets=False, use_regex=False)
    tok.post_processor = processors.ByteLevel(add_prefix_space=False, trim_offsets=False,
                                              use_regex=False)
    trainer = trainers.BpeTrainer(vocab_size=420, min_frequency=2, show_progress=False,
                                  initial_alphabet=pre_tokenizers.ByteLevel.alphabet())
    tok.train_from_iterator([CORPUS] * 3, trainer=trainer)
    tok.add_special_tokens(SPECIAL)
    return tok


def write_tokenizer_files(tok: Tokenizer) -> None:
    tok.save(str(OUT / "tokenizer.json"))
    decoder = {str(tok.token_to_id(t)): {"content": t, "lstrip": False, "normalized": False,
                                         "rstrip": False, "single_word": False, "special": True}
               for t in SPECIAL}
    config = {"add_prefix_space": False, "added_tokens_decoder": decoder,
              "additional_special_tokens": SPECIAL[1:], "bos_token": None,
              "chat_template": CHAT_TEMPLATE, "clean_up_tokenization_spaces": False,
              "eos_token": "<|im_end|>", "errors": "replace", "model_max_length": 256,
              "pad_token": "<|endoftext|>", "split_special_tokens": False,
              "tokenizer_class": "Qwen2Tokenizer", "unk_token": None}
    (OUT / "tokenizer_config.json").write_text(json.dumps(config, indent=2, ensure_ascii=False) + "\n")
    gen = {"bos_token_id": tok.token_to_id("<|endoftext|>"),
           "eos_token_id": [tok.token_to_id("<|im_end|>"), tok.token_to_id("<|endoftext|>")],
           "pad_token_id": tok.token_to_id("<|endoftext|>"),
           "do_sample": True, "temperature": 0.7, "top_k": 20, "top_p": 0.8,
           "repetition_penalty": 1.05}
    (OUT / "generation_config.json").write_text(json.dumps(gen, indent=2) + "\n")


def make_model(vocab: int, eos: list[int]) -> None:
    torch.manual_seed(5)
    cfg = Qwen2Config(hidden_size=64, intermediate_size=128, num_hidden_layers=2,
                      num_attention_heads=4, num_key_value_heads=2, vocab_size=vocab,
                      tie_word_embeddings=False, rope_theta=1e6, rms_norm_eps=1e-6,
                      max_position_embeddings=256, attn_implementation="eager",
                      bos_token_id=eos[1], eos_token_id=eos)
    model = Qwen2ForCausalLM(cfg).eval().float()
    randomize_weights(model)
    gen_config = (OUT / "generation_config.json").read_text()
    model.save_pretrained(OUT, safe_serialization=True)
    (OUT / "generation_config.json").write_text(gen_config)  # ours, not the one save_pretrained wrote


def prompt_ids(tokenizer, prompt) -> list[int]:
    if isinstance(prompt, str):
        return tokenizer(prompt)["input_ids"]
    return list(tokenizer.apply_chat_template(prompt, add_generation_prompt=True, tokenize=True,
                                              return_dict=False))


def main() -> None:
    shutil.rmtree(OUT, ignore_errors=True)
    OUT.mkdir(parents=True)
    tok = train_tokenizer()
    write_tokenizer_files(tok)
    eos = [tok.token_to_id("<|im_end|>"), tok.token_to_id("<|endoftext|>")]
    make_model(tok.get_vocab_size(), eos)

    tokenizer = AutoTokenizer.from_pretrained(OUT)
    model = AutoModelForCausalLM.from_pretrained(OUT, torch_dtype=torch.float32,
                                                 attn_implementation="eager").eval()
    ref: dict = {"encode": [], "chat": [], "greedy": [], "sampled": []}
    for text in ENCODE_TEXTS:
        ids = tokenizer(text)["input_ids"]
        assert ids == tok.encode(text).ids, text  # the file alone gives transformers' ids
        ref["encode"].append({"text": text, "ids": ids, "decoded": tokenizer.decode(ids),
                              "decoded_skip": tokenizer.decode(ids, skip_special_tokens=True)})
    for messages in MESSAGES:
        for tools in (None, TOOLS):
            for agp in (True, False):
                text = tokenizer.apply_chat_template(messages, tools=tools, tokenize=False,
                                                     add_generation_prompt=agp)
                ids = tokenizer.apply_chat_template(messages, tools=tools, tokenize=True,
                                                    add_generation_prompt=agp, return_dict=False)
                ref["chat"].append({"messages": messages, "tools": tools,
                                    "add_generation_prompt": agp, "text": text, "ids": list(ids)})
    with torch.no_grad():
        for prompt in GREEDY_PROMPTS:
            ids = prompt_ids(tokenizer, prompt)
            out = model.generate(torch.tensor([ids]), attention_mask=torch.ones(1, len(ids), dtype=torch.long),
                                 max_new_tokens=NEW_TOKENS, do_sample=False)
            new = out[0, len(ids):].tolist()
            # greedy choices must be far from ties for a float32 reimplementation to follow them
            logits = model(out).logits[0, len(ids) - 1:-1]
            top2 = torch.topk(logits, 2, dim=-1).values
            gap = float((top2[:, 0] - top2[:, 1]).min() / logits.abs().max())
            assert gap > 1e-4, (prompt, gap)
            ref["greedy"].append({"prompt": prompt, "ids": ids, "new_ids": new,
                                  "text": tokenizer.decode(new, skip_special_tokens=True)})
        scores = {}
        for i, (prompt, settings) in enumerate(SAMPLED):
            ids = prompt_ids(tokenizer, prompt)
            torch.manual_seed(100 + i)
            out = model.generate(torch.tensor([ids]), attention_mask=torch.ones(1, len(ids), dtype=torch.long),
                                 max_new_tokens=NEW_TOKENS, do_sample=True, output_scores=True,
                                 return_dict_in_generate=True, **settings)
            new = out.sequences[0, len(ids):].tolist()
            scores[f"run{i}"] = torch.stack(out.scores)[:, 0].numpy().astype(np.float32)
            ref["sampled"].append({"prompt": prompt, "ids": ids, "settings": settings, "new_ids": new})
        np.savez_compressed(OUT / "sampled.npz", **scores)

        base = AutoModel.from_pretrained(OUT, torch_dtype=torch.float32, attn_implementation="eager").eval()
        vectors = []
        for text in EMBED_TEXTS:
            ids = tokenizer(text, add_special_tokens=False)["input_ids"]
            h = base(torch.tensor([ids])).last_hidden_state[0].mean(0)
            vectors.append((h / h.norm()).tolist())
        ref["embed"] = {"texts": EMBED_TEXTS, "vectors": vectors}
    (OUT / "ref.json").write_text(json.dumps(ref, ensure_ascii=False) + "\n")
    print(sorted(p.name for p in OUT.iterdir()), "vocab", tok.get_vocab_size())
    for g in ref["greedy"]:
        print(repr(g["text"]))


if __name__ == "__main__":
    main()
