"""Retrieval feeding a chat: embed a few documents with the model, index them with VectorIndex,
and put the best matches of a question into the conversation's system message.

    python examples/retrieval_chat.py [CHECKPOINT_FOLDER]

Any Qwen2 checkpoint folder with a tokenizer.json and a chat template works (for instance
Qwen2-0.5B-Instruct); without an argument the small random-weight test checkpoint is used, whose
answers are noise but whose retrieval runs the same code.
"""
import pathlib
import sys

import ostrel_nano

DOCUMENTS = [
    "Paris is the capital of France; the Seine runs through it.",
    "The quick brown fox jumps over the lazy dog.",
    "Zürich lies on a lake at the foot of the Alps.",
    "Mountains are colder at the top because the air is thinner.",
    "Café au lait is coffee with hot milk.",
]


def main() -> None:
    default = pathlib.Path(__file__).resolve().parents[1] / "tests/python/data/qwen2/chat"
    model = ostrel_nano.Model.from_pretrained(sys.argv[1] if len(sys.argv) > 1 else default)

    # one unit vector per document: the mean of the last hidden states, L2-normalised
    vectors = model.embed(DOCUMENTS)                          # float32 (5, hidden)
    index = ostrel_nano.VectorIndex(vectors.shape[1], metric="cosine", k=2).build(vectors)

    question = "What is the capital of France?"
    ids, _ = index.search(model.embed(question), 2)            # the two nearest documents
    context = "\n".join(f"- {DOCUMENTS[i]}" for i in ids[0])
    print("context:\n" + context)

    messages = [
        {"role": "system", "content": "Answer from these notes:\n" + context},
        {"role": "user", "content": question},
    ]
    for piece in model.stream(messages, max_new_tokens=32, do_sample=False):
        print(piece, end="", flush=True)
    print()


if __name__ == "__main__":
    main()
