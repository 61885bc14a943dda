/*
 * Lets Python inspect weight files and read or edit model configurations. A Safetensors object is
 * built from a path, and its tensors are then looked up by name for their shape or values. Whole
 * tensors come back as a flat list, while a range of rows is written straight into a new NumPy
 * array. A ModelConfig can start from defaults or come from load_config.
 */
#include <string>

#include "module/bindings.hpp"
#include "ostrel_nano/model_config.hpp"
#include "ostrel_nano/safetensors.hpp"

namespace ostrel_module {

using ostrel_nano::ModelConfig;
using ostrel_nano::Safetensors;

void bind_model_files(py::module_& m) {
    py::class_<Safetensors>(m, "Safetensors",
                            "Safetensors weight file reader (whole file read at construction).")
        .def(py::init<const std::string&>(), py::arg("path"), "Read the weight file at path.")
        .def("has", &Safetensors::has, py::arg("name"), "Whether a tensor of that name exists.")
        .def("count", &Safetensors::count, "Number of tensors.")
        .def(
            "tensor_names",
            [](const Safetensors& s) {
                std::vector<std::string> names;
                names.reserve(s.tensors.size());
                // Keeps the container's own iteration order; no sorting happens here.
                for (const auto& entry : s.tensors) names.push_back(entry.first);
                return names;
            },
            "All tensor names, ascending byte-wise.")
        .def(
            "tensor_shape",
            [](const Safetensors& s, const std::string& name) { return s.get(name).shape; },
            py::arg("name"), "Shape of one tensor.")
        .def(
            "to_float",
            [](const Safetensors& s, const std::string& name) { return s.to_float(s.get(name)); },
            py::arg("name"), "Whole tensor as a flat list of floats, in file order.")
        .def(
            "read_rows",
            [](const Safetensors& s, const std::string& name, int64_t row_start, int64_t n_rows) {
                // A reference into s, so the tensor entry is not copied.
                const auto& t = s.get(name);
                // The column count is needed first, because it fixes the size of the array to
                // allocate.
                const int64_t cols = s.read_rows_cols(t, row_start, n_rows);
                auto out = new_float_array(
                    {static_cast<py::ssize_t>(n_rows), static_cast<py::ssize_t>(cols)});
                // Fills the array's own memory with no temporary vector. For row_start = 2, n_rows
                // = 3 and 8 columns, rows 2, 3 and 4 become a (3, 8) array of 24 floats.
                s.read_rows_into(t, row_start, n_rows, out.mutable_data());
                return out;
            },
            py::arg("name"), py::arg("row_start"), py::arg("n_rows"),
            "Rows row_start .. row_start + n_rows - 1 of a 2-D tensor as a float32 array (n_rows, "
            "cols).");

    // Fields are assigned one by one and nothing is recomputed: setting hidden_size, for instance,
    // leaves head_dim as it was.
    py::class_<ModelConfig>(m, "ModelConfig", "Model dimensions and constants.")
        .def(py::init<>(), "Default configuration.")
        .def_readwrite("arch", &ModelConfig::arch)
        .def_readwrite("vocab_size", &ModelConfig::vocab_size)
        .def_readwrite("hidden_size", &ModelConfig::hidden_size)
        .def_readwrite("intermediate_size", &ModelConfig::intermediate_size)
        .def_readwrite("num_hidden_layers", &ModelConfig::num_hidden_layers)
        .def_readwrite("num_attention_heads", &ModelConfig::num_attention_heads)
        .def_readwrite("num_key_value_heads", &ModelConfig::num_key_value_heads)
        .def_readwrite("head_dim", &ModelConfig::head_dim)
        .def_readwrite("rope_theta", &ModelConfig::rope_theta)
        .def_readwrite("rms_norm_eps", &ModelConfig::rms_norm_eps)
        .def_readwrite("tie_word_embeddings", &ModelConfig::tie_word_embeddings)
        .def_readwrite("gptq", &ModelConfig::gptq);

    // The result is converted through the ModelConfig class registered above.
    m.def("load_config", &ostrel_nano::load_config, py::arg("config_path"),
          "Read a model configuration JSON file.");
}

}  // namespace ostrel_module
