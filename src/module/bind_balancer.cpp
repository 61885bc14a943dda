/*
 * Exposes weight blending to Python through one class that holds coefficients and one that does
 * the work. A blend call converts its models with to_weight_maps and passes the result, with the
 * coefficients, to the balancer; the rotating call takes the same path. Both lambdas receive the
 * model list by value so that it can be moved into the conversion.
 */
#include "module/bindings.hpp"
#include "module/tensor_values.hpp"
#include "ostrel_nano/balancer.hpp"

#include <utility>
#include <vector>

namespace ostrel_module {

using ostrel_nano::BlendWeight;
using ostrel_nano::WeightBalancer;

void bind_balancer(py::module_& m) {
    py::class_<BlendWeight>(
        m, "BlendWeight",
        "Per-model blend coefficients: four float64 fields alpha, theta, omega, phi.")
        .def(py::init<>(), "All four fields 0.0.")
        .def_readwrite("alpha", &BlendWeight::alpha)
        .def_readwrite("theta", &BlendWeight::theta)
        .def_readwrite("omega", &BlendWeight::omega)
        .def_readwrite("phi", &BlendWeight::phi);

    // BlendWeight is registered first so that the signatures pybind11 generates for the methods
    // below can show its Python name.
    py::class_<WeightBalancer>(m, "WeightBalancer",
                               "Blends the weight dicts of models that share a tensor layout.")
        .def(py::init<>(), "A stateless balancer.")
        .def(
            "blend",
            [](const WeightBalancer& b, std::vector<WeightMapArg> models,
               const std::vector<BlendWeight>& weights) {
                return b.blend(to_weight_maps(std::move(models)), weights);
            },
            py::arg("models"), py::arg("weights"),
            "Sum over models of tensor * alpha for every name all models share.")
        .def(
            "blend_with_rotation",
            [](const WeightBalancer& b, std::vector<WeightMapArg> models,
               const std::vector<BlendWeight>& weights) {
                return b.blend_with_rotation(to_weight_maps(std::move(models)), weights);
            },
            py::arg("models"), py::arg("weights"),
            "As blend, each model's tensors first rotated by its quaternion (theta, omega, phi).");
}

}  // namespace ostrel_module
