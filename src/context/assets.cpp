/*
 * Serves the embedded pages' compressed bytes by path, and joins the global script hashes with a
 * page's own hashes for that page's security policy.
 */
#include "context/assets.hpp"

namespace qmr::context {

std::optional<EmbeddedAssetTable::Bytes> EmbeddedAssetTable::get(std::string_view path) const {
    auto found = assets_.find(path);
    if (found == assets_.end()) return std::nullopt;
    return found->second;
}

std::vector<std::pair<std::string, EmbeddedAssetTable::Bytes>> EmbeddedAssetTable::iter() const {
    return {assets_.begin(), assets_.end()};
}

std::vector<std::string_view> EmbeddedAssetTable::csp_hashes(std::string_view html_path) const {
    // Global hashes come first; a page with no entry of its own gets only the global ones.
    std::vector<std::string_view> hashes = global_hashes_;
    if (auto page = page_hashes_.find(html_path); page != page_hashes_.end())
        hashes.insert(hashes.end(), page->second.begin(), page->second.end());
    return hashes;
}

}  // namespace qmr::context
