/*
 * Checks the generated embedded asset table against the many-file fixture folder. Every regular
 * file under that folder is keyed as "/" plus its path relative to the folder, with forward
 * slashes. Each one must be found with identical bytes, the table must hold exactly those paths
 * and at least one displacement pair, and strings just off a real path must not be found.
 */
#include "context/generated_assets.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;

// Several hundred files, so that the generator's displacement search has real collisions to solve.
TEST(EmbeddedAssetTable, PlacesEveryOneOfSeveralHundredFilesAtItsOwnIndex)
{
    const auto table = kivo::generated::embedded_asset_table();
    std::set<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(KIVO_MANY_FIXTURE)) {
        if (!entry.is_regular_file())
            continue;
        const std::string path = "/" + entry.path().lexically_relative(KIVO_MANY_FIXTURE).generic_string();
        paths.insert(path);
        const auto bytes = table.get(path);
        ASSERT_TRUE(bytes) << path;
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), kivo::testing::read_file(entry.path())) << path;
    }
    ASSERT_GE(paths.size(), 300u);
    EXPECT_EQ(table.files.entries.size(), paths.size());
    EXPECT_FALSE(table.files.displacements.empty());

    std::set<std::string> stored;
    for (const auto& entry : table.files.entries)
        stored.emplace(entry.path);
    EXPECT_EQ(stored, paths);

    for (const std::string& path : paths) {
        for (const std::string& near_miss : { path + "x", path.substr(0, path.size() - 1), "/" + path }) {
            // A near miss that is itself a fixture path, such as "/a.j" when a file "/a.j" also
            // exists, is skipped, because finding it would be correct.
            if (!paths.contains(near_miss)) {
                EXPECT_FALSE(table.lookup(near_miss)) << near_miss;
            }
        }
    }
}

} // namespace
