#include "lib/site.hpp"

#include "common/build_config.hpp"

namespace qmr {

const std::string_view SITE_ORIGIN = build::kSiteOrigin;

}  // namespace qmr
