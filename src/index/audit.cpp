// Audited search: the certificate's exclusions checked against exact scores, and their report.
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "index/kernels.hpp"
#include "index/search_internal.hpp"
#include "ostrel_tavrina/tavrina.hpp"

namespace ostrel_tavrina {

// Runs the ordinary search, then writes one record for each excluded vector it listed, followed by
// one for each returned id. The two unnamed arguments are ignored, and an index that is not built
// gives a default result.
AuditedResult TavrinaL2::search_audited(const float* q, int64_t, int64_t) const {
    AuditedResult a;
    if (!built) return a;
    const int64_t t0 = ostrel_common::now_ns();
    a.result = search(q);
    const SearchResult& r = a.result;
    a.indexed = count;
    a.excluded_listed = static_cast<int64_t>(r.excluded_ids.size());
    a.audit_trail.reserve(r.excluded_ids.size() + r.ids.size());

    // Exact scores of the excluded vectors, eight rows at a time on the calling thread (the
    // same values exact_score gives one by one).
    std::vector<float> exact(r.excluded_ids.size(), 0.0f);
    // Without rows to score, the excluded records keep the 0.0 that exact was filled with.
    if (has_rows() && !exact.empty()) {
        std::vector<int32_t> ids(r.excluded_ids.begin(), r.excluded_ids.end());
        detail::exact_scores(detail::exact_rows(*this), ids.data(), 0,
                             static_cast<int64_t>(ids.size()), q, exact.data());
    }
    const double float_margin = cfg.float_codes != 0 ? 1e-4 : 0.0;
    // The excluded lists run in parallel: entry j of each describes the same vector.
    for (size_t j = 0; j < r.excluded_ids.size(); ++j) {
        AuditRecord rec;
        rec.doc_id = r.excluded_ids[j];
        rec.true_cosine = exact[j];
        rec.upper_bound = r.excluded_upper_bounds[j];
        rec.residual_term = r.excluded_residual_terms[j];
        // The projected score is worked back from the bound. A bound of 0.90 with a residual term
        // of 0.05 gives 0.85, or 0.8499 once the margin for float codes is taken off.
        rec.projected_score = rec.upper_bound - rec.residual_term;
        if (float_margin != 0.0) rec.projected_score -= float_margin;
        rec.threshold = r.kth_score;
        rec.excluded = true;
        rec.stage = "stage1";
        a.audit_trail.push_back(std::move(rec));
    }
    // Returned vectors have no excluding bound here, so the bound, residual and projected fields
    // keep their defaults.
    for (int id : r.ids) {
        AuditRecord rec;
        rec.doc_id = id;
        rec.true_cosine = exact_score(id, q);
        rec.threshold = r.kth_score;
        rec.excluded = false;
        rec.stage = "in_topk";
        a.audit_trail.push_back(std::move(rec));
    }
    // Replaces the search's own time with one that also covers the audit.
    a.result.latency_ms = ostrel_common::ms_since(t0);
    return a;
}

// Performs a whole audited search on each call and writes the JSON by hand. Residual terms and
// projected scores are left out.
std::string TavrinaL2::audit_json(const float* q, int64_t reserved1, int64_t reserved2) const {
    const AuditedResult a = search_audited(q, reserved1, reserved2);
    // std::to_string renders doubles as "%f" does: fixed notation, six decimals.
    std::string s = "{\n  \"query_id\": \"tavrina_audit\",\n";
    s += "  \"latency_ms\": " + std::to_string(a.result.latency_ms) + ",\n";
    s += "  \"bound_violations\": " + std::to_string(a.result.bound_violations) + ",\n";
    s += "  \"results\": [";
    for (size_t i = 0; i < a.result.ids.size(); ++i) {
        // The separator goes before every item but the first, so an empty list still closes
        // properly.
        if (i > 0) s += ",";
        s += "\n    {\"rank\": " + std::to_string(i + 1) +
             ", \"doc_id\": " + std::to_string(a.result.ids[i]) + "}";
    }
    s += "\n  ],\n  \"audit_trail\": [\n";
    for (size_t j = 0; j < a.audit_trail.size(); ++j) {
        const AuditRecord& rec = a.audit_trail[j];
        if (j > 0) s += ",\n";
        // The stage needs no escaping, as search_audited sets it to one of two plain literals.
        // Scores that differ only past the sixth decimal can print alike: 0.1234561 and 0.1234562
        // both give 0.123456.
        s += "    {\"doc_id\": " + std::to_string(rec.doc_id) +
             ", \"true_cosine\": " + std::to_string(rec.true_cosine) +
             ", \"upper_bound\": " + std::to_string(rec.upper_bound) +
             ", \"threshold\": " + std::to_string(rec.threshold) +
             ", \"excluded\": " + (rec.excluded ? "true" : "false") + ", \"stage\": \"" +
             rec.stage + "\"}";
    }
    s += "\n  ]\n}\n";
    return s;
}

}  // namespace ostrel_tavrina
