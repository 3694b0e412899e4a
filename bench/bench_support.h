#pragma once

// What the real-window benchmarks share: a fresh home for one run of a program, and the median.

#include "program.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kivo::bench {

// The environment of a run whose home, temporary, configuration and data folders lie under `root`;
// the home is named after `port`, so that two runs never share one.
inline std::map<std::string, std::string> fresh_home_environment(const std::filesystem::path& root, int port)
{
    const auto home = root / ("home-" + std::to_string(port));
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(root / "tmp");
    auto env = kivo::e2e::base_environment();
    env["HOME"] = home.string();
    env["TMPDIR"] = (root / "tmp").string();
    env["XDG_CONFIG_HOME"] = (root / "config").string();
    env["XDG_DATA_HOME"] = (root / "data").string();
    return env;
}

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace kivo::bench
