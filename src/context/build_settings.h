#pragma once

#include <string_view>

namespace kivo::context::build_settings {

// Settings of the build (CMake cache variables), linked into each executable once, so that one
// library serves every flavour.
extern const std::string_view identifier;
extern const std::string_view update_asset_host;
extern const std::string_view update_code_host;
extern const std::string_view update_code_organisation;
extern const std::string_view updater_public_key;
// Test flavours only: a PEM file of certificates that the updater trusts in place of the system
// store. Empty in every real build.
extern const std::string_view updater_test_trust_file;
// The compiled-in "endpoints" of the updater settings, a JSON array; by default the two stable
// manifests formed from the hosts above.
extern const std::string_view updater_endpoints_json;

} // namespace kivo::context::build_settings
