"""Stream engine: chunk loop, retrieval context, sink records, callback errors."""
import pytest

import _ostrel_nano as on


class Recorder:
    """next_chunk_fn returning scripted chunks (then "") and a sink keeping copies of its records."""

    def __init__(self, chunks):
        self.chunks = list(chunks)
        self.calls = []
        self.records = []

    def next_chunk(self, text, context):
        self.calls.append((text, list(context)))
        return self.chunks.pop(0) if self.chunks else ""

    def sink(self, chunk):
        self.records.append((chunk.text, chunk.done, chunk.doc_id, chunk.build_ms, chunk.search_ms))


def test_defaults():
    opts = on.StreamOptions()
    assert (opts.embed_dim, opts.top_k, opts.build_interval) == (64, 3, 0.0)
    c = on.StreamChunk()
    assert (c.text, c.done, c.doc_id, c.build_ms, c.search_ms) == ("", False, -1, 0.0, 0.0)
    opts.embed_dim, opts.top_k, opts.build_interval = 8, 5, 1.5
    assert (opts.embed_dim, opts.top_k, opts.build_interval) == (8, 5, 1.5)
    on.StreamEngine()
    on.StreamEngine(opts)
    on.StreamEngine(opts=on.StreamOptions())


def test_immediate_end():
    r = Recorder([])
    assert on.StreamEngine().stream("the prompt", r.next_chunk, r.sink) == ""
    assert r.calls == [("the prompt", ["the prompt"])]
    assert r.records == [("", True, -1, 0.0, 0.0)]


def test_sixty_four_chunks_at_most():
    r = Recorder(["a"] * 100)
    assert on.StreamEngine().stream("p", r.next_chunk, r.sink) == "a" * 64
    assert len(r.calls) == 64
    assert [rec[2] for rec in r.records[:-1]] == list(range(64))
    assert all(rec[0] == "a" and rec[1] is False and rec[3] >= 0 and rec[4] >= 0 for rec in r.records[:-1])
    assert r.records[-1] == ("", True, -1, 0.0, 0.0)
    # the text so far grows by each chunk; the context never exceeds top_k
    assert [text for text, _ in r.calls] == ["p" + "a" * i for i in range(64)]
    assert all(len(ctx) == min(3, i + 1) for i, (_, ctx) in enumerate(r.calls))


def test_sink_none_still_streams():
    r = Recorder(["x", "y", "z"])
    assert on.StreamEngine().stream("p", r.next_chunk, None) == "xyz"
    assert len(r.calls) == 4


@pytest.mark.parametrize("top_k", [3, 10, 64])
def test_context_holds_documents_once(top_k):
    opts = on.StreamOptions()
    opts.top_k = top_k
    r = Recorder(["one", "two", "three", "four", "five"])
    on.StreamEngine(opts).stream("prompt", r.next_chunk, r.sink)
    docs = ["prompt", "one", "two", "three", "four", "five"]
    for i, (_, ctx) in enumerate(r.calls):
        assert len(ctx) == min(top_k, i + 1)
        assert len(set(ctx)) == len(ctx) and set(ctx) <= set(docs[: i + 1])
    # with top_k above the number of documents every document comes back once
    if top_k >= len(docs):
        assert sorted(r.calls[-1][1]) == sorted(docs)


def test_empty_prompt_is_a_document():
    r = Recorder(["a"])
    on.StreamEngine().stream("", r.next_chunk, r.sink)
    assert r.calls[0] == ("", [""])
    assert sorted(r.calls[1][1]) == ["", "a"]


def test_engine_is_reusable():
    engine = on.StreamEngine()
    first, second = Recorder(["ab", "cd"]), Recorder(["ab", "cd"])
    assert engine.stream("p", first.next_chunk, first.sink) == "abcd"
    assert engine.stream("p", second.next_chunk, second.sink) == "abcd"
    assert first.calls == second.calls
    assert [rec[:3] for rec in first.records] == [rec[:3] for rec in second.records]


class Boom(Exception):
    pass


def test_next_chunk_exception_propagates_without_final_record():
    records = []

    def next_chunk(text, context):
        if len(text) > 3:
            raise Boom("stop")
        return "xy"

    with pytest.raises(Boom, match="stop"):
        on.StreamEngine().stream("pp", next_chunk, records.append)
    assert len(records) == 1 and records[0].done is False


def test_sink_exception_propagates():
    def sink(chunk):
        raise Boom("sink")

    with pytest.raises(Boom, match="sink"):
        on.StreamEngine().stream("p", lambda t, c: "a", sink)


@pytest.mark.parametrize("chunk", [b"by", bytearray(b"ba")])
def test_bytes_results_are_taken_as_text(chunk):
    r = Recorder([chunk])
    assert on.StreamEngine().stream("p", r.next_chunk, r.sink) == bytes(chunk).decode()
    assert r.records[0][0] == bytes(chunk).decode()


@pytest.mark.parametrize("bad", [42, None, ["a"]])
def test_non_text_result_is_a_cast_error(bad):
    records = []
    with pytest.raises(RuntimeError):
        on.StreamEngine().stream("p", lambda t, c: bad, records.append)
    assert records == []


def test_invalid_utf8_chunk_fails_when_passed_back():
    calls = []

    def next_chunk(text, context):
        calls.append(text)
        return b"\xc3\x28"

    records = []
    with pytest.raises(UnicodeDecodeError):
        on.StreamEngine().stream("p", next_chunk, records.append)
    assert calls == ["p"] and all(not r.done for r in records)


def test_missing_next_chunk_fn():
    records = []
    with pytest.raises(RuntimeError):
        on.StreamEngine().stream("p", None, records.append)
    assert records == []


def test_callback_may_call_into_the_module():
    tok = on.SpectralTokenizer(4)
    inner = []

    def next_chunk(text, context):
        # the interpreter lock is held throughout: nested calls, even a nested stream, just work
        inner.append(on.StreamEngine().stream(text, lambda t, c: "", None))
        return tok.decode(tok.encode("z")) if len(text) < 4 else ""

    assert on.StreamEngine().stream("ab", next_chunk, None) == "zz"
    assert inner == ["", "", ""]


@pytest.mark.parametrize("embed_dim", [1, 3, 17])
def test_other_embed_dims(embed_dim):
    opts = on.StreamOptions()
    opts.embed_dim = embed_dim
    r = Recorder(["a", "bc"])
    assert on.StreamEngine(opts).stream("p", r.next_chunk, r.sink) == "abc"
    assert len(r.calls) == 3
