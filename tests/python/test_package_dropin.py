"""ostrel_nano.safe_open where code written for safetensors.safe_open(path, framework="np")
expects it: the official package's documented numpy usage runs unchanged against both, with
the same results."""
import numpy as np
import pytest
import safetensors
from safetensors.numpy import save_file

import ostrel_nano

OPENERS = {"official": safetensors.safe_open, "ostrel_nano": ostrel_nano.safe_open}


@pytest.fixture(scope="module")
def model_file(tmp_path_factory):
    rng = np.random.default_rng(11)
    tensors = {"embedding": rng.standard_normal((6, 5, 4)).astype(np.float32),
               "bias": rng.standard_normal(7).astype(np.float16),
               "ids": np.arange(9, dtype=np.int64).reshape(3, 3),
               "scale": np.array(2.5, np.float32)}
    path = tmp_path_factory.mktemp("dropin") / "model.safetensors"
    save_file(tensors, str(path), metadata={"format": "np"})
    return str(path), tensors


def documented_load(opener, path):
    """The official README's loading loop, word for word but for the opener."""
    tensors = {}
    with opener(path, framework="np", device="cpu") as f:
        for key in f.keys():
            tensors[key] = f.get_tensor(key)
    return tensors


def documented_slice(opener, path):
    """The official README's lazy slicing."""
    with opener(path, framework="np", device="cpu") as f:
        tensor_slice = f.get_slice("embedding")
        vocab_size, hidden_dim, _ = tensor_slice.get_shape()
        tensor = tensor_slice[:, :hidden_dim]
        return vocab_size, hidden_dim, tensor, tensor_slice.get_dtype()


def test_documented_usage_gives_the_same_results(model_file):
    path, tensors = model_file
    ours, theirs = (documented_load(OPENERS[k], path) for k in ("ostrel_nano", "official"))
    assert list(ours) == list(theirs) == sorted(tensors)
    for name in tensors:
        assert ours[name].dtype == theirs[name].dtype and ours[name].shape == theirs[name].shape
        assert ours[name].tobytes() == theirs[name].tobytes(), name
    a, b = (documented_slice(OPENERS[k], path) for k in ("ostrel_nano", "official"))
    assert a[:2] == b[:2] and a[3] == b[3] == "F32"
    assert a[2].shape == b[2].shape and a[2].tobytes() == b[2].tobytes()


@pytest.mark.parametrize("args, kwargs", [(("np",), {}), (("numpy",), {}), ((), {"framework": "np"}),
                                          (("np", "cpu"), {}), ((), {})])
def test_framework_positional_or_keyword(model_file, args, kwargs):
    path, tensors = model_file
    with ostrel_nano.safe_open(path, *args, **kwargs) as f:
        assert np.array_equal(f.get_tensor("ids"), tensors["ids"])


@pytest.mark.parametrize("kwargs, fragment", [({"framework": "pt"}, "framework 'pt' is not served"),
                                              ({"framework": "tf"}, "framework 'tf'"),
                                              ({"device": "cuda:0"}, "device 'cuda:0'")])
def test_other_frameworks_and_devices_are_a_clear_error(model_file, kwargs, fragment):
    with pytest.raises(ValueError, match=fragment):
        ostrel_nano.safe_open(model_file[0], **kwargs)


# numpy basic indexes the official slice serves (steps positive, indexes within bounds)
SLICES = [np.s_[0:1, 1:3, ::2], np.s_[:, 1], np.s_[...], np.s_[..., 0], np.s_[1], np.s_[-1],
          np.s_[1:], np.s_[0, 0, 0], np.s_[:, ..., 1:2], np.s_[::4, 2:, 1::2], np.s_[2:4, -1],
          np.s_[:, 0:0]]


@pytest.mark.parametrize("key", SLICES, ids=str)
def test_slices_match_the_official_slice_and_numpy(model_file, key):
    path, tensors = model_file
    with safetensors.safe_open(path, framework="np") as ref, ostrel_nano.safe_open(path, "np") as f:
        want = ref.get_slice("embedding")[key]
        got = f.get_slice("embedding")[key]
    assert got.shape == want.shape == tensors["embedding"][key].shape
    assert got.tobytes() == want.tobytes()


def test_scalar_slices_and_bad_indexes(model_file):
    path, tensors = model_file
    with ostrel_nano.safe_open(path, "np") as f:
        assert f.get_slice("scale")[...] == tensors["scale"]
        with pytest.raises(IndexError):
            f.get_slice("scale")[:]
        with pytest.raises(IndexError):
            f.get_slice("embedding")[0, 0, 0, 0]          # more indexes than axes
        with pytest.raises(TypeError):
            f.get_slice("embedding")[[0, 1]]              # no fancy indexing: no hidden copies


def test_offset_keys_and_metadata_match(model_file):
    path, _ = model_file
    with safetensors.safe_open(path, framework="np") as ref, ostrel_nano.safe_open(path, "np") as f:
        assert f.offset_keys() == ref.offset_keys()
        assert f.keys() == ref.keys() and f.metadata() == ref.metadata()
        for name in f.keys():
            s, r = f.get_slice(name), ref.get_slice(name)
            assert (s.get_shape(), s.get_dtype()) == (r.get_shape(), r.get_dtype())
