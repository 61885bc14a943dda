// Partitioned layer, files: "OTAVPRT1", dim, count, projections, groups, then the member ids,
// group offsets, centroids, boxes, residual ranges, radii and largest norms.
#include "ostrel_tavrina/partitioned.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

#include "index/file_blocks.hpp"
#include "index/partitioned_impl.hpp"

namespace ostrel_tavrina {

namespace {

// Saves a layer's grouping and reads it back against a live index. Only what describes the groups
// goes to disk; the per-member arrays a search scans are rebuilt from the index by take_members
// after the blocks have been read and checked. The blocks follow one fixed order that save and
// load must share, and numbers are written in the machine's own byte order.
constexpr char kMagic[8] = {'O', 'T', 'A', 'V', 'P', 'R', 'T', '1'};

using detail::read_block;
using detail::write_block;


}  // namespace

bool PartitionedLayer::save(const std::string& path) const {
    const Impl& s = *impl_;
    // Tested before the file is opened, so an empty layer does not truncate an existing file.
    if (s.groups < 1) return false;
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f.write(kMagic, sizeof kMagic);
    const int32_t head[4] = {s.dim, s.count, s.m, s.groups};
    f.write(reinterpret_cast<const char*>(head), sizeof head);
    write_block(f, s.ids);
    write_block(f, s.offsets);
    write_block(f, s.centroids);
    write_block(f, s.lo);
    write_block(f, s.hi);
    write_block(f, s.rlo);
    write_block(f, s.rhi);
    write_block(f, s.radius);
    write_block(f, s.maxnorm);
    // Pushes buffered bytes out first, so that a late write error still shows in the returned
    // state.
    f.flush();
    return static_cast<bool>(f);
}

bool PartitionedLayer::load(const std::string& path, const TavrinaL2& ix) {
    // From here every failed return leaves an empty layer with zero groups, whose searches return
    // empty results.
    impl_ = std::make_unique<Impl>();
    if (!ix.built || !ix.has_rows() || ix.count < 1) return false;
    if (ix.cfg.metric != 1 && !ix.cfg.normalize) return false;
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    char magic[8];
    f.read(magic, sizeof magic);
    if (f.gcount() != 8 || std::memcmp(magic, kMagic, 8) != 0) return false;
    int32_t head[4] = {0, 0, 0, 0};
    f.read(reinterpret_cast<char*>(head), sizeof head);
    if (f.gcount() != sizeof head) return false;
    const int32_t dim = head[0], count = head[1], m = head[2], groups = head[3];
    // Ties the header to the index before its numbers size any block.
    if (dim != ix.cfg.dim || count != ix.count || m != ix.cfg.m1 || groups < 1 || groups > count)
        return false;
    auto next = std::make_unique<Impl>();
    Impl& s = *next;
    s.groups = groups;
    const size_t n = static_cast<size_t>(count), g = static_cast<size_t>(groups),
                 gm = g * static_cast<size_t>(m);
    if (!read_block(f, s.ids, n) || !read_block(f, s.offsets, g + 1) ||
        !read_block(f, s.centroids, gm) || !read_block(f, s.lo, gm) || !read_block(f, s.hi, gm) ||
        !read_block(f, s.rlo, g) || !read_block(f, s.rhi, g) || !read_block(f, s.radius, g) ||
        !read_block(f, s.maxnorm, g))
        return false;
    // The grouping must cover every vector once, in nondecreasing group offsets: a file that
    // does not would make the search read outside the index's arrays.
    if (s.offsets.front() != 0 || s.offsets.back() != count) return false;
    // Equal neighbours are allowed: offsets 0, 4, 4, 10 make the second of three groups empty.
    for (size_t i = 0; i < g; ++i)
        if (s.offsets[i] > s.offsets[i + 1]) return false;
    // With exactly n ids, all in range and none repeated, every vector appears once.
    std::vector<uint8_t> seen(n, 0);
    for (int32_t id : s.ids) {
        if (id < 0 || id >= count || seen[static_cast<size_t>(id)]) return false;
        seen[static_cast<size_t>(id)] = 1;
    }
    s.take_members(ix, nullptr, nullptr);
    impl_ = std::move(next);
    return true;
}

}  // namespace ostrel_tavrina
