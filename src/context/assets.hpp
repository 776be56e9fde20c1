#pragma once
// The embedded local pages: asset path to brotli-compressed bytes, plus the content-security
// hashes of their scripts. The page-provider interface the window shell serves them through.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qmr::context {

class EmbeddedAssetTable {
  public:
    using Bytes = std::span<const std::uint8_t>;

    EmbeddedAssetTable(
        std::map<std::string, Bytes, std::less<>> assets,
        std::vector<std::string_view> global_hashes,
        std::map<std::string, std::vector<std::string_view>, std::less<>> page_hashes)
        : assets_(std::move(assets)),
          global_hashes_(std::move(global_hashes)),
          page_hashes_(std::move(page_hashes)) {}

    // Page-provider interface.
    void setup() const {}
    std::optional<Bytes> get(std::string_view path) const;  // compressed bytes
    std::vector<std::pair<std::string, Bytes>> iter() const;
    // Global hashes, then the page's own ones, in the policy's quoted hash-source form.
    std::vector<std::string_view> csp_hashes(std::string_view html_path) const;

    const std::vector<std::string_view>& global_hashes() const { return global_hashes_; }

  private:
    std::map<std::string, Bytes, std::less<>> assets_;
    std::vector<std::string_view> global_hashes_;
    std::map<std::string, std::vector<std::string_view>, std::less<>> page_hashes_;
};

// The table generated at build time from web/ (see tools/pack_assets.py).
EmbeddedAssetTable generated_asset_table();

}  // namespace qmr::context
