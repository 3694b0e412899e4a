/*
 * Two command-line modes that must answer before any window or engine exists. Each looks for its
 * own flag in argv[1] and answers no code when the flag is absent, so that the caller goes on to a
 * normal start. When the flag is present, a wrong argument count gives 2, a refusal or an
 * unparsable version gives 1, and success gives 0.
 */
#include "unpack_mode.h"

#include "context/app_config.h"
#include "plugins/updater/manifest.h"
#include "plugins/updater/package_archive.h"

#include <cstdio>
#include <string_view>

namespace kivo::app {

std::optional<int> run_unpack_mode(int argc, char** argv)
{
    constexpr std::string_view kMode = "--unpack-update-package";
    if (argc < 2 || argv[1] != kMode)
        return std::nullopt;
    if (argc != 4) {
        std::fprintf(stderr, "usage: kivo-desktop %s ZIP FOLDER\n", kMode.data());
        return 2;
    }
    if (auto unpacked = window_shell::updater::unpack_update_archive(argv[2], argv[3]); !unpacked) {
        std::fprintf(stderr, "%s\n", unpacked.error().c_str());
        return 1;
    }
    return 0;
}

std::optional<int> run_version_mode(int argc, char** argv)
{
    constexpr std::string_view kMode = "--compare-versions";
    if (argc < 2 || argv[1] != kMode)
        return std::nullopt;
    if (argc != 4) {
        std::fprintf(stderr, "usage: kivo-desktop %s A B\n", kMode.data());
        return 2;
    }
    const auto a = context::parse_semantic_version(argv[2]);
    const auto b = context::parse_semantic_version(argv[3]);
    // Both texts are parsed before either is checked, and the loop returns at the first bad one,
    // so when A and B are both bad only A is named.
    for (const auto& [parsed, text] : { std::pair { &a, argv[2] }, std::pair { &b, argv[3] } }) {
        if (!*parsed) {
            std::fprintf(stderr, "%s is no semantic version (major.minor.patch, no leading zeros)\n", text);
            return 1;
        }
    }
    // Only the sign of the result picks the word: below zero means A precedes B.
    const int order = window_shell::updater::compare_semantic_versions(*a, *b);
    std::puts(order < 0 ? "older" : order == 0 ? "same" : "newer");
    return 0;
}

} // namespace kivo::app
