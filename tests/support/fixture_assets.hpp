#pragma once
// The asset table generated from tests/fixtures/web_root by tools/embed_assets.
#include "manifest/assets/table.hpp"

namespace vorn::assets::fixtures {
const EmbeddedAssetTable& fixture_table();
}
