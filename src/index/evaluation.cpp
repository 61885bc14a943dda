// Recall, nDCG and the ground-truth file reader.
#include "ostrel_tavrina/evaluation.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <ios>
#include <stdexcept>

namespace ostrel_tavrina {
namespace {

// Membership in `truth` by binary search over a sorted copy.
class IdSet {
  public:
    explicit IdSet(const std::vector<int>& ids) : sorted_(ids) {
        std::sort(sorted_.begin(), sorted_.end());
    }
    bool contains(int id) const { return std::binary_search(sorted_.begin(), sorted_.end(), id); }

  private:
    std::vector<int> sorted_;
};

}  // namespace

double recall_at_k(const std::vector<int>& retrieved, const std::vector<int>& truth, int32_t k) {
    const int64_t d = std::min<int64_t>(static_cast<int64_t>(truth.size()), k);
    if (d < 1) return 0.0;
    const IdSet set(truth);
    int64_t hits = 0;
    for (int id : retrieved) hits += set.contains(id);
    return static_cast<double>(hits) / static_cast<double>(d);
}

double ndcg_at_k(const std::vector<int>& retrieved, const std::vector<int>& truth, int32_t k) {
    const int64_t a = std::min<int64_t>(static_cast<int64_t>(truth.size()), k);
    if (a < 1) return 0.0;
    const IdSet set(truth);
    double dcg = 0.0, idcg = 0.0;
    const int64_t scored = std::min<int64_t>(a, static_cast<int64_t>(retrieved.size()));
    for (int64_t i = 0; i < scored; ++i) {
        const double rel = set.contains(retrieved[i]) ? 1.0 : 0.0;
        dcg += (std::pow(2.0, rel) - 1.0) / std::log2(static_cast<double>(i) + 2.0);
    }
    for (int64_t i = 0; i < a; ++i) idcg += 1.0 / std::log2(static_cast<double>(i) + 2.0);
    return idcg > 0.0 ? dcg / idcg : 0.0;
}

std::vector<std::vector<int>> read_bigann_groundtruth(const std::string& path,
                                                      int32_t max_queries) {
    std::vector<std::vector<int>> out;
    std::ifstream in(path, std::ios::binary);
    if (!in) return out;
    int32_t header[2];
    for (int32_t& h : header) {
        h = 0;
        in.read(reinterpret_cast<char*>(&h), sizeof h);
        if (in.gcount() != static_cast<std::streamsize>(sizeof h)) h = 0;
    }
    const int32_t nq = header[0], k = header[1];
    const int32_t rows = max_queries > 0 ? std::min(nq, max_queries) : nq;
    if (k < 0 || rows < 0) throw std::length_error("read_bigann_groundtruth: negative size");

    // Records the file holds completely: no list is made for one it cannot hold.
    int64_t records = rows;
    if (k > 0) {
        const std::streamoff here = in.tellg();
        in.seekg(0, std::ios::end);
        const std::streamoff end = in.tellg();
        if (here < 0 || end < here) return out;
        in.seekg(here, std::ios::beg);
        records = std::min<int64_t>(rows, (end - here) / (8 * static_cast<int64_t>(k)));
    }
    out.resize(static_cast<size_t>(records));
    std::vector<float> distances(static_cast<size_t>(k));
    const std::streamsize bytes = static_cast<std::streamsize>(k) * 4;
    for (int64_t i = 0; i < records; ++i) {
        std::vector<int> ids(static_cast<size_t>(k));
        in.read(reinterpret_cast<char*>(ids.data()), bytes);
        if (in.gcount() != bytes) break;
        in.read(reinterpret_cast<char*>(distances.data()), bytes);
        if (in.gcount() != bytes) break;
        out[i] = std::move(ids);
    }
    return out;
}

}  // namespace ostrel_tavrina
