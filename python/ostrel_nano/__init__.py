"""ostrel-nano: numpy-first weight files, model configurations and checkpoint merging over the
native module `_ostrel_nano`, whose classes are re-exported here.

Every public name is imported as `name as name`, one per line, which marks it re-exported for
type checkers (mypy --strict) without a separate __all__.
"""

from _ostrel_nano import BlendWeight as BlendWeight
from _ostrel_nano import ForwardEngine as ForwardEngine
from _ostrel_nano import ModelConfig as ModelConfig
from _ostrel_nano import Quat as Quat
from _ostrel_nano import Safetensors as Safetensors
from _ostrel_nano import SpectralTokenizer as SpectralTokenizer
from _ostrel_nano import StreamChunk as StreamChunk
from _ostrel_nano import StreamEngine as StreamEngine
from _ostrel_nano import StreamOptions as StreamOptions
from _ostrel_nano import WeightBalancer as WeightBalancer
from _ostrel_nano import XFactor as XFactor
from _ostrel_nano import __version__ as __version__

from ostrel_nano._files import CheckpointFiles as CheckpointFiles
from ostrel_nano._files import resolve_checkpoint as resolve_checkpoint
from ostrel_nano.config import load_config as load_config
from ostrel_nano.groundtruth import read_bigann_groundtruth as read_bigann_groundtruth
from ostrel_nano.groundtruth import read_groundtruth_ibin as read_groundtruth_ibin
from ostrel_nano.index import Certificate as Certificate
from ostrel_nano.index import VectorIndex as VectorIndex
from ostrel_nano.index import get_num_threads as get_num_threads
from ostrel_nano.index import set_num_threads as set_num_threads
from ostrel_nano.merging import MergeResult as MergeResult
from ostrel_nano.merging import blend_arrays as blend_arrays
from ostrel_nano.merging import merge as merge
from ostrel_nano.merging import merge_config as merge_config
from ostrel_nano.model import Model as Model
from ostrel_nano.sharded import ShardedIndex as ShardedIndex
from ostrel_nano.sharded import ShardLostError as ShardLostError
from ostrel_nano.weights import SafeFile as SafeFile
from ostrel_nano.weights import TensorInfo as TensorInfo
from ostrel_nano.weights import TensorSlice as TensorSlice
from ostrel_nano.weights import safe_open as safe_open
