// Fuzz target for load_config: any text yields a record, head_dim is the quotient whenever it
// is defined and 0 otherwise.
#include <limits>
#include <stdexcept>

#include "fuzz_common.hpp"
#include "ostrel_nano/model_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const ostrel_nano::ModelConfig c = ostrel_nano::load_config(fuzz::input_path(data, size));
    const bool defined =
        c.num_attention_heads != 0 &&
        !(c.hidden_size == std::numeric_limits<int32_t>::min() && c.num_attention_heads == -1);
    FUZZ_CHECK(c.head_dim == (defined ? c.hidden_size / c.num_attention_heads : 0));
    FUZZ_CHECK(c.arch == "qwen2" || c.arch.size() <= size);
    const std::string text(reinterpret_cast<const char*>(data), size);
    FUZZ_CHECK(c.gptq == (text.find("quantization_config") != std::string::npos));
    return 0;
}
