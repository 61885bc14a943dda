"""
ostrel-nano: native Ostrel spectral tokenizer + weight balancer
"""
from __future__ import annotations
import collections.abc
import numpy
import numpy.typing
import os
import typing
__all__: list[str] = ['BlendWeight', 'CausalModel', 'ForwardEngine', 'ModelConfig', 'Quat', 'Safetensors', 'SequenceCache', 'SpectralTokenizer', 'StreamChunk', 'StreamEngine', 'StreamOptions', 'WeightBalancer', 'XFactor', 'compute_xfactor', 'dense_matmul', 'dequantize_blocks', 'expand_spectral', 'instruction_set', 'load_config', 'quantize_blocks', 'rms_norm', 'sample_embeddings']
class Quat:
    """
    Quaternion state: four float32 fields w, x, y, z.
    """
    __hash__: typing.ClassVar[None] = None  # type: ignore[assignment]
    def __eq__(self, other: typing.Any) -> typing.Any:
        ...
    @typing.overload
    def __init__(self) -> None:
        """
        All four fields 0.0.
        """
    @typing.overload
    def __init__(self, w: typing.SupportsFloat | typing.SupportsIndex = 0.0, x: typing.SupportsFloat | typing.SupportsIndex = 0.0, y: typing.SupportsFloat | typing.SupportsIndex = 0.0, z: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> None:
        """
        A state with the given fields.
        """
    def __repr__(self) -> str:
        ...
    @property
    def w(self) -> float:
        """
        Real part (float32).
        """
    @w.setter
    def w(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def x(self) -> float:
        """
        First imaginary part (float32).
        """
    @x.setter
    def x(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def y(self) -> float:
        """
        Second imaginary part (float32).
        """
    @y.setter
    def y(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def z(self) -> float:
        """
        Third imaginary part (float32).
        """
    @z.setter
    def z(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
class SpectralTokenizer:
    """
    Vocabulary-free tokenizer: text to quaternion phase states and back.
    """
    def __init__(self, embed_dim: typing.SupportsInt | typing.SupportsIndex = 64) -> None:
        """
        Tokenizer with embed_dim states per byte.
        """
    def decode(self, states: collections.abc.Sequence[Quat]) -> str:
        """
        Text of encode states.
        """
    def decode_array(self, states: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> str:
        """
        Text of an encode_batch array.
        """
    def decode_array_fft(self, states: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> str:
        """
        Text of an encode_batch array (same result as decode_array).
        """
    def decode_compact(self, states: collections.abc.Sequence[Quat]) -> str:
        """
        Text of encode_compact states.
        """
    def decode_fft(self, states: collections.abc.Sequence[Quat]) -> str:
        """
        Text of encode states (same result as decode).
        """
    def encode(self, text: str) -> list[Quat]:
        """
        UTF-8 bytes of text to len * embed_dim states.
        """
    def encode_batch(self, data: bytes) -> numpy.typing.NDArray[numpy.float32]:
        """
        States of data as a float32 array of shape (len(data), embed_dim, 4).
        """
    def encode_compact(self, text: str) -> list[Quat]:
        """
        One state per byte, y = z = 0.
        """
    def encode_histogram(self, text: str, bins: typing.SupportsInt | typing.SupportsIndex = 256) -> list[float]:
        """
        Byte histogram scaled to unit length.
        """
    @property
    def embed_dim(self) -> int:
        """
        Phase states per byte.
        """
class BlendWeight:
    """
    Per-model blend coefficients: four float64 fields alpha, theta, omega, phi.
    """
    __hash__: typing.ClassVar[None] = None  # type: ignore[assignment]
    def __eq__(self, other: typing.Any) -> typing.Any:
        ...
    @typing.overload
    def __init__(self) -> None:
        """
        All four fields 0.0.
        """
    @typing.overload
    def __init__(self, alpha: typing.SupportsFloat | typing.SupportsIndex = 0.0, theta: typing.SupportsFloat | typing.SupportsIndex = 0.0, omega: typing.SupportsFloat | typing.SupportsIndex = 0.0, phi: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> None:
        """
        Coefficients with the given fields.
        """
    def __repr__(self) -> str:
        ...
    @property
    def alpha(self) -> float:
        """
        Share of this model in the blend, in [0, 1]; the alphas sum to 1.
        """
    @alpha.setter
    def alpha(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def omega(self) -> float:
        """
        Angle (radians) between the rotation axis and the first imaginary axis.
        """
    @omega.setter
    def omega(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def phi(self) -> float:
        """
        Turn (radians) of the rotation axis about the first imaginary axis.
        """
    @phi.setter
    def phi(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def theta(self) -> float:
        """
        Rotation angle (radians) applied to every tensor before blending.
        """
    @theta.setter
    def theta(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
class WeightBalancer:
    """
    Blends the weight dicts of models that share a tensor layout.
    """
    def __init__(self) -> None:
        """
        A stateless balancer.
        """
    def blend(self, models: collections.abc.Sequence[collections.abc.Mapping[str, collections.abc.Sequence[float]]], weights: collections.abc.Sequence[BlendWeight]) -> dict[str, list[float]]:
        """
        Sum over models of tensor * alpha for every name all models share.
        """
    def blend_with_rotation(self, models: collections.abc.Sequence[collections.abc.Mapping[str, collections.abc.Sequence[float]]], weights: collections.abc.Sequence[BlendWeight]) -> dict[str, list[float]]:
        """
        As blend, each model's tensors first rotated by its quaternion (theta, omega, phi).
        """
class StreamChunk:
    """
    Record handed to the stream sink.
    """
    def __init__(self) -> None:
        """
        Empty chunk: text '', done False, doc_id -1, times 0.0.
        """
    def __repr__(self) -> str:
        ...
    @property
    def build_ms(self) -> float:
        """
        Milliseconds from the start of the iteration to the end of the index build.
        """
    @build_ms.setter
    def build_ms(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def doc_id(self) -> int:
        """
        Id of the document used as the query before this chunk; -1 in the final record.
        """
    @doc_id.setter
    def doc_id(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def done(self) -> bool:
        """
        True in the final record of a stream.
        """
    @done.setter
    def done(self, arg0: bool) -> None:
        ...
    @property
    def search_ms(self) -> float:
        """
        Milliseconds spent searching the index.
        """
    @search_ms.setter
    def search_ms(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def text(self) -> str:
        """
        The chunk's text (empty in the final record).
        """
    @text.setter
    def text(self, arg0: str) -> None:
        ...
class StreamEngine:
    """
    Streaming driver with retrieval before every chunk.
    """
    @typing.overload
    def __init__(self) -> None:
        """
        Engine with the default options.
        """
    @typing.overload
    def __init__(self, opts: StreamOptions) -> None:
        """
        Engine with a copy of opts.
        """
    def stream(self, prompt: str, next_chunk_fn: collections.abc.Callable[[str, list[str]], str], sink: collections.abc.Callable[[StreamChunk], None]) -> str:
        """
        Call next_chunk_fn(text, context) until it returns '' or 64 chunks; returns the chunks.
        """
class StreamOptions:
    """
    Options of the stream engine.
    """
    @typing.overload
    def __init__(self) -> None:
        """
        embed_dim 64, top_k 3, build_interval 0.0.
        """
    @typing.overload
    def __init__(self, *, embed_dim: typing.SupportsInt | typing.SupportsIndex = 64, top_k: typing.SupportsInt | typing.SupportsIndex = 3, build_interval: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> None:
        """
        Options with the given fields.
        """
    def __repr__(self) -> str:
        ...
    @property
    def build_interval(self) -> float:
        """
        Stored and shown; the stream does not read it.
        """
    @build_interval.setter
    def build_interval(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def embed_dim(self) -> int:
        """
        Tokenizer states per byte, and the length of every document vector.
        """
    @embed_dim.setter
    def embed_dim(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def top_k(self) -> int:
        """
        Earlier documents retrieved as context before every chunk.
        """
    @top_k.setter
    def top_k(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
class XFactor:
    """
    Spectral factorization of an embedding table.
    """
    def project(self, v: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> numpy.typing.NDArray[numpy.float32]:
        """
        Orthogonal projection of a dim-vector onto the basis span.
        """
    def project_batch(self, v: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> numpy.typing.NDArray[numpy.float32]:
        """
        project of every row of an (n, dim) array.
        """
    @property
    def dim(self) -> int:
        """
        Width of the factored embedding rows.
        """
    @property
    def rank(self) -> int:
        """
        Number of eigenvectors kept.
        """
    @property
    def variance_captured(self) -> float:
        """
        Share of the variance the kept eigenvectors capture.
        """
class Safetensors:
    """
    Safetensors weight file reader (whole file read at construction).
    """
    @typing.overload
    def __init__(self, path: str) -> None:
        """
        Read the weight file at path.
        """
    @typing.overload
    def __init__(self, path: str | os.PathLike[str]) -> None:
        """
        Read the weight file at path (an os.PathLike).
        """
    def count(self) -> int:
        """
        Number of tensors.
        """
    def has(self, name: str) -> bool:
        """
        Whether a tensor of that name exists.
        """
    def read_rows(self, name: str, row_start: typing.SupportsInt | typing.SupportsIndex, n_rows: typing.SupportsInt | typing.SupportsIndex) -> numpy.typing.NDArray[numpy.float32]:
        """
        Rows row_start .. row_start + n_rows - 1 of a 2-D tensor as a float32 array (n_rows, cols).
        """
    def tensor_names(self) -> list[str]:
        """
        All tensor names, ascending byte-wise.
        """
    def tensor_shape(self, name: str) -> list[int]:
        """
        Shape of one tensor.
        """
    def to_float(self, name: str) -> list[float]:
        """
        Whole tensor as a flat list of floats, in file order.
        """
class ModelConfig:
    """
    Model dimensions and constants.
    """
    __hash__: typing.ClassVar[None] = None  # type: ignore[assignment]
    def __eq__(self, other: typing.Any) -> typing.Any:
        ...
    @typing.overload
    def __init__(self) -> None:
        """
        Default configuration.
        """
    @typing.overload
    def __init__(self, *, arch: str = 'qwen2', vocab_size: typing.SupportsInt | typing.SupportsIndex = 0, hidden_size: typing.SupportsInt | typing.SupportsIndex = 0, intermediate_size: typing.SupportsInt | typing.SupportsIndex = 0, num_hidden_layers: typing.SupportsInt | typing.SupportsIndex = 0, num_attention_heads: typing.SupportsInt | typing.SupportsIndex = 0, num_key_value_heads: typing.SupportsInt | typing.SupportsIndex = 0, head_dim: typing.SupportsInt | typing.SupportsIndex = 0, rope_theta: typing.SupportsFloat | typing.SupportsIndex = 10000.0, rms_norm_eps: typing.SupportsFloat | typing.SupportsIndex = 9.999999974752427e-07, tie_word_embeddings: bool = True, gptq: bool = False) -> None:
        """
        A configuration with the given fields (the others at their defaults; nothing is derived).
        """
    def __repr__(self) -> str:
        ...
    @property
    def arch(self) -> str:
        """
        Model type, e.g. "qwen2".
        """
    @arch.setter
    def arch(self, arg0: str) -> None:
        ...
    @property
    def gptq(self) -> bool:
        """
        Whether the configuration names a quantization.
        """
    @gptq.setter
    def gptq(self, arg0: bool) -> None:
        ...
    @property
    def head_dim(self) -> int:
        """
        Width of one attention head.
        """
    @head_dim.setter
    def head_dim(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def hidden_size(self) -> int:
        """
        Width of the hidden states.
        """
    @hidden_size.setter
    def hidden_size(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def intermediate_size(self) -> int:
        """
        Width of the gated feed-forward.
        """
    @intermediate_size.setter
    def intermediate_size(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def num_attention_heads(self) -> int:
        """
        Query heads per layer.
        """
    @num_attention_heads.setter
    def num_attention_heads(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def num_hidden_layers(self) -> int:
        """
        Number of decoder layers.
        """
    @num_hidden_layers.setter
    def num_hidden_layers(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def num_key_value_heads(self) -> int:
        """
        Key/value heads per layer (grouped-query attention).
        """
    @num_key_value_heads.setter
    def num_key_value_heads(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def rms_norm_eps(self) -> float:
        """
        Epsilon added under the RMS norm's square root (float32).
        """
    @rms_norm_eps.setter
    def rms_norm_eps(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def rope_theta(self) -> float:
        """
        Base of the rotary position angles (float32).
        """
    @rope_theta.setter
    def rope_theta(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def tie_word_embeddings(self) -> bool:
        """
        Whether the output matrix is the embedding table.
        """
    @tie_word_embeddings.setter
    def tie_word_embeddings(self, arg0: bool) -> None:
        ...
    @property
    def vocab_size(self) -> int:
        """
        Rows of the embedding table and of the output matrix.
        """
    @vocab_size.setter
    def vocab_size(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
class ForwardEngine:
    """
    Dense forward engine for qwen2-layout decoders (weights read from a Safetensors reader on every pass).
    """
    @staticmethod
    def argmax(logits: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> int:
        """
        Index of the largest value (first on ties), -1 when empty.
        """
    def __init__(self, cfg: ModelConfig, safetensors: Safetensors) -> None:
        """
        Engine on a copy of cfg, reading weights from safetensors (kept alive).
        """
    def forward(self, hidden: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], seq_len: typing.SupportsInt | typing.SupportsIndex, all_positions: bool = False) -> numpy.typing.NDArray[numpy.float32]:
        """
        Logits of the last position (or of all) of seq_len hidden rows; cache untouched.
        """
    def forward_next(self, hidden: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> numpy.typing.NDArray[numpy.float32]:
        """
        Logits of one hidden vector appended to the attention cache.
        """
    def generate(self, h_prompt: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], max_new_tokens: typing.SupportsInt | typing.SupportsIndex, eos_id: typing.SupportsInt | typing.SupportsIndex = -1) -> list[int]:
        """
        Greedy token ids from a reset cache, feeding back rows of the output matrix.
        """
    def reset_cache(self) -> None:
        """
        Empty the attention cache.
        """
    @property
    def param_count(self) -> int:
        """
        Parameter estimate made at construction.
        """
class SequenceCache:
    """
    The key/value cache of one sequence, made by CausalModel.new_cache and used only with that model; its memory grows with its positions.
    """
    def reset(self) -> None:
        """
        Empty the cache and free its memory (after a pass of its model in progress).
        """
    @property
    def length(self) -> int:
        """
        Positions held; the next token goes to this position. Read without waiting for a pass in progress, it counts the positions of the passes that have ended.
        """
    @property
    def nbytes(self) -> int:
        """
        Bytes allocated for its keys and values (as of the last pass that ended).
        """
class CausalModel:
    """
    Forward engine over one or more weight files (a sharded checkpoint), token ids in; releases the interpreter lock while it computes.
    """
    @staticmethod
    def from_mapped_file(cfg: ModelConfig, path: str, tensors: collections.abc.Sequence[tuple[str, typing.SupportsInt | typing.SupportsIndex, collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], typing.SupportsInt | typing.SupportsIndex, typing.SupportsInt | typing.SupportsIndex]], attention: str = 'standard', max_positions: typing.SupportsInt | typing.SupportsIndex = 0) -> CausalModel:
        """
        An engine over tensors where they lie in a file, mapped read-only: tensors lists (name, GGUF type code, shape [rows, columns], byte offset in the file, nbytes).
        """
    def __init__(self, cfg: ModelConfig, weight_files: collections.abc.Sequence[str], attention: str = 'standard', exclude: collections.abc.Sequence[collections.abc.Sequence[str]] = [], max_positions: typing.SupportsInt | typing.SupportsIndex = 0, quantize: str = '') -> None:
        """
        Reads the weight files and builds an engine in the "standard" (softmax, causal) or "top16" attention mode; exclude[i] names tensors that file i must not serve; max_positions > 0 caps the positions of a SequenceCache (else cfg's max_position_embeddings when positive); quantize "q8_0" or "q4_0" quantizes every matrix whose rows are whole blocks of 32 at load.
        """
    def embed(self, token_ids: typing.Annotated[numpy.typing.ArrayLike, numpy.int32]) -> numpy.typing.NDArray[numpy.float32]:
        """
        Rows of model.embed_tokens.weight: float32 array (n, H).
        """
    def hidden_states(self, token_ids: typing.Annotated[numpy.typing.ArrayLike, numpy.int32]) -> numpy.typing.NDArray[numpy.float32]:
        """
        Last hidden states after the final norm of the tokens at positions 0 .. n - 1: float32 (n, H). Uses no cache.
        """
    def new_cache(self) -> SequenceCache:
        """
        A new, empty key/value cache of one sequence for prefill_cache and step_caches.
        """
    def prefill(self, token_ids: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], all_positions: bool = False) -> numpy.typing.NDArray[numpy.float32]:
        """
        Appends the tokens to the cache in one pass: logits (n, V), or the last row (V,).
        """
    def prefill_cache(self, cache: SequenceCache, token_ids: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], all_positions: bool = False) -> numpy.typing.NDArray[numpy.float32]:
        """
        Appends the tokens to the cache at cache.length in one pass: logits (n, V), or the last row (V,).
        """
    def prefill_hidden(self, hidden: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], all_positions: bool = False) -> numpy.typing.NDArray[numpy.float32]:
        """
        As prefill, from hidden states of shape (seq, H) or (H,).
        """
    def reset(self) -> None:
        """
        Empty the key/value cache.
        """
    def step_caches(self, caches: collections.abc.Sequence[SequenceCache], token_ids: typing.Annotated[numpy.typing.ArrayLike, numpy.int32]) -> numpy.typing.NDArray[numpy.float32]:
        """
        One token for each of n distinct caches of this model in one pass (every weight read once): logits (n, V), row i those of caches[i], the same bits as decoding that sequence alone.
        """
    @property
    def attention(self) -> str:
        """
        The attention mode.
        """
    @property
    def cache_len(self) -> int:
        """
        Positions in the key/value cache.
        """
    @property
    def config(self) -> ModelConfig:
        """
        A copy of the engine's configuration.
        """
    @property
    def max_positions(self) -> int:
        """
        The most positions a SequenceCache may hold.
        """
    @property
    def param_count(self) -> int:
        """
        Parameter estimate made at construction.
        """
    @property
    def weight_nbytes(self) -> int:
        """
        Bytes of the weights the engine reads in place (0 for weight files read whole).
        """
class _TavrinaIndex:
    def __init__(self, *, dim: typing.SupportsInt | typing.SupportsIndex, seed: typing.SupportsInt | typing.SupportsIndex, basis_sample: typing.SupportsInt | typing.SupportsIndex, metric: typing.SupportsInt | typing.SupportsIndex, float_codes: typing.SupportsInt | typing.SupportsIndex, learned_basis: typing.SupportsInt | typing.SupportsIndex, m1: typing.SupportsInt | typing.SupportsIndex, m2: typing.SupportsInt | typing.SupportsIndex, k: typing.SupportsInt | typing.SupportsIndex, stage1_keep_frac: typing.SupportsFloat | typing.SupportsIndex, stage2_keep_frac: typing.SupportsFloat | typing.SupportsIndex, stage1_keep_min: typing.SupportsInt | typing.SupportsIndex, stage2_keep_min: typing.SupportsInt | typing.SupportsIndex, stage2_keep_max: typing.SupportsInt | typing.SupportsIndex, blend_bounds: bool, exact_rerank: bool, normalize: bool, early_stop: bool) -> None:
        ...
    def add_f32(self, rows: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], labels: typing.Any) -> None:
        """
        Append the last rows of rows (all the index's rows) with their ids.
        """
    def add_u8(self, rows: typing.Annotated[numpy.typing.ArrayLike, numpy.uint8], labels: typing.Any) -> None:
        """
        Append the last rows of rows (all the index's rows) with their ids.
        """
    def attach_f32(self, rows: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> bool:
        ...
    def attach_u8(self, rows: typing.Annotated[numpy.typing.ArrayLike, numpy.uint8]) -> bool:
        ...
    def build_f32(self, rows: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> None:
        ...
    def build_graph(self, M: typing.SupportsInt | typing.SupportsIndex, ef_construction: typing.SupportsInt | typing.SupportsIndex, seed: typing.SupportsInt | typing.SupportsIndex, threads: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Build the proximity graph over the vectors.
        """
    def build_u8(self, rows: typing.Annotated[numpy.typing.ArrayLike, numpy.uint8]) -> None:
        ...
    def keep(self, keep: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], rows: numpy.ndarray, labels: typing.Any) -> None:
        """
        Keep the rows numbered keep (ascending), drop the rest.
        """
    def load(self, path: str) -> bool:
        ...
    def load_checked(self, path: str) -> str:
        ...
    def load_graph(self, path: str) -> str:
        """
        Read a graph file of this index: '' when loaded, else why it was refused.
        """
    def load_partitions(self, path: str) -> bool:
        ...
    def partition(self, groups: typing.SupportsInt | typing.SupportsIndex, sample: typing.SupportsInt | typing.SupportsIndex, iterations: typing.SupportsInt | typing.SupportsIndex, seed: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def range_search(self, queries: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], radius: typing.SupportsFloat | typing.SupportsIndex, threads: typing.SupportsInt | typing.SupportsIndex) -> tuple[numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.int64]]:
        """
        Every vector within radius of each query.
        """
    def save(self, path: str) -> bool:
        ...
    def save_graph(self, path: str) -> bool:
        """
        Write the graph file.
        """
    def save_partitions(self, path: str) -> bool:
        ...
    def search(self, queries: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], k: typing.SupportsInt | typing.SupportsIndex, mode: typing.SupportsInt | typing.SupportsIndex, max_groups: typing.SupportsInt | typing.SupportsIndex, max_vectors: typing.SupportsInt | typing.SupportsIndex, threads: typing.SupportsInt | typing.SupportsIndex, lists: bool) -> tuple[numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.float32], dict[str, typing.Any]]:
        ...
    def search_graph(self, queries: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], k: typing.SupportsInt | typing.SupportsIndex, ef: typing.SupportsInt | typing.SupportsIndex, threads: typing.SupportsInt | typing.SupportsIndex, full: bool) -> tuple[numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.float32], dict[str, typing.Any]]:
        """
        Approximate search through the graph, beam ef.
        """
    def set_labels(self, labels: typing.Any) -> None:
        """
        The ids searches return for the rows (None: the row numbers).
        """
    @property
    def build_seconds(self) -> float:
        ...
    @property
    def built(self) -> bool:
        ...
    @property
    def count(self) -> int:
        ...
    @property
    def dim(self) -> int:
        ...
    @property
    def graph_M(self) -> int:
        ...
    @property
    def graph_seconds(self) -> float:
        ...
    @property
    def groups(self) -> int:
        ...
    @property
    def has_vectors(self) -> bool:
        ...
    @property
    def m1(self) -> int:
        ...
    @property
    def m2(self) -> int:
        ...
    @property
    def nbytes(self) -> int:
        ...
    @property
    def partition_seconds(self) -> float:
        ...
def _merge_accumulate(acc: numpy.ndarray, src: collections.abc.Buffer, dtype: str, weight: BlendWeight, rotate: bool, start: bool = False) -> None:
    """
    acc += one model's weighted (and, with rotate, rotated) share of a piece of a tensor stored as dtype (F32, F16, BF16) in src (acc read as zeros when start); the piece starts a multiple of 4 values into its tensor.
    """
def _merge_deltas(out: numpy.ndarray, base: numpy.ndarray, values: collections.abc.Sequence[numpy.ndarray], weights: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], cuts: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], ties: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], consensus: bool, normalize: bool, divisor: typing.SupportsFloat | typing.SupportsIndex, lam: typing.SupportsFloat | typing.SupportsIndex) -> list[int]:
    """
    out = base + the merged deltas of values (float32 arrays, one per model) from base, as task arithmetic and TIES merge them; cuts: -1 keeps every delta, -2 none, else the magnitude bit pattern a kept delta exceeds (or equals, while its tie count lasts). Returns the tie counts left.
    """
def _merge_histogram(values: numpy.ndarray, hist: numpy.ndarray, top: typing.SupportsInt | typing.SupportsIndex) -> None:
    """
    hist += the counts of the float32 magnitudes' bit patterns of values: of their upper 16 bits (32768 counts) when top < 0, else of the lower 16 bits of those whose upper bits are top (65536 counts).
    """
def _merge_round(acc: numpy.ndarray, out: collections.abc.Buffer, dtype: str) -> None:
    """
    Write the float32 values of acc into out as dtype (F32 copied, BF16 rounded to nearest even).
    """
def _parse_safetensors_header(header: bytes) -> tuple[list[tuple[str, str, list[int], int, int]], dict[str, str] | None]:
    """
    Parse the JSON header of a safetensors file (the bytes after the 8-byte length): ([(name, dtype, shape, begin, end), ...] in header order, the __metadata__ dict or None). ValueError 'Safetensors: invalid header: ...' for invalid JSON or UTF-8, a top level that is not an object, a tensor named twice, an entry that is not an object or lacks a string dtype, a shape of non-negative integers or two non-negative data_offsets, and metadata that is not an object of strings. Offsets and sizes are not checked against any data.
    """
def _read_bigann_groundtruth(path: str, max_queries: typing.SupportsInt | typing.SupportsIndex = 0) -> list[list[int]]:
    """
    Neighbour ids of a ground-truth file with interleaved records (K ids, then K distances, per query): one list per query, empty for queries the file does not hold whole. RuntimeError 'read_bigann_groundtruth: cannot open <path>' (or 'not a regular file: <path>') for a file that is missing or not a regular file; ValueError for a NUL in the path, negative sizes or more queries than the file has bytes.
    """
def _read_groundtruth_ibin(path: str, max_queries: typing.SupportsInt | typing.SupportsIndex = 0) -> list[list[int]]:
    """
    The same for the big-ann-benchmarks layout: n, K, all n*K ids, then all n*K distances.
    """
def compute_xfactor(embed_tokens: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], vocab: typing.SupportsInt | typing.SupportsIndex, dim: typing.SupportsInt | typing.SupportsIndex, variance_tau: typing.SupportsFloat | typing.SupportsIndex = 0.95) -> tuple[numpy.typing.NDArray[numpy.float32], int, float]:
    """
    Factor a (vocab, dim) table: (projector, rank, variance_captured).
    """
def dense_matmul(x: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], W: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], in_dim: typing.SupportsInt | typing.SupportsIndex, out_dim: typing.SupportsInt | typing.SupportsIndex) -> numpy.typing.NDArray[numpy.float32]:
    """
    W (out_dim rows of in_dim) times x, each sum in index order: float32 array of out_dim.
    """
def dequantize_blocks(raw: typing.Annotated[numpy.typing.ArrayLike, numpy.uint8], type: str) -> numpy.typing.NDArray[numpy.float32]:
    """
    The values of GGUF blocks of type "Q8_0", "Q4_0", "Q5_0", "Q5_1" (32 per block), "Q4_K" or "Q6_K" (256 per block) as the engine reads them: float32.
    """
def expand_spectral(psi: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], d: typing.SupportsInt | typing.SupportsIndex, D: typing.SupportsInt | typing.SupportsIndex) -> numpy.typing.NDArray[numpy.float32]:
    """
    First min(d, D) values of psi in a zero-filled D-vector, scaled to unit length.
    """
def instruction_set() -> str:
    """
    The kernels' instruction set in this process: "avx512", "avx2" or "scalar" (capped by the OSTREL_ISA environment variable).
    """
def load_config(config_path: str) -> ModelConfig:
    """
    Read a model configuration JSON file.
    """
def quantize_blocks(x: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], type: str) -> numpy.typing.NDArray[numpy.uint8]:
    """
    Floats (a multiple of 32, finite) as GGUF blocks of type "Q8_0", "Q4_0" or "Q5_0", rounded as GGUF's reference quantizer rounds: a uint8 array.
    """
def rms_norm(x: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], w: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], n: typing.SupportsInt | typing.SupportsIndex, d: typing.SupportsInt | typing.SupportsIndex, eps: typing.SupportsFloat | typing.SupportsIndex) -> numpy.typing.NDArray[numpy.float32]:
    """
    RMS normalisation of n rows of d floats, scaled by w: float32 array of n * d.
    """
def sample_embeddings(safetensors: Safetensors, name: str, n: typing.SupportsInt | typing.SupportsIndex, seed: typing.SupportsInt | typing.SupportsIndex = 42) -> numpy.typing.NDArray[numpy.float32]:
    """
    n rows of a 2-D tensor drawn with replacement by MT19937(seed mod 2**32): (n, D).
    """
__version__: str = '0.1.0'
