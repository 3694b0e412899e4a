#include "platform/path_identity.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

namespace kivo::platform {
namespace {

namespace fs = std::filesystem;

TEST(ComparablePathText, FollowsTheRulesOfEachSystem)
{
    struct Case {
        std::string path;
        std::string posix;
        std::string windows;
    };
    const Case cases[] = {
        { "/opt/Kivo/kivo", "/opt/Kivo/kivo", "/opt/kivo/kivo" },
        { "C:\\Program Files\\Kivo\\kivo.exe", "C:\\Program Files\\Kivo\\kivo.exe", "c:/program files/kivo/kivo.exe" },
        // What the system shows for a program image replaced while it runs.
        { "/opt/kivo/kivo (deleted)", "/opt/kivo/kivo", "/opt/kivo/kivo" },
        { "/opt/kivo/kivo (deleted) ", "/opt/kivo/kivo (deleted) ", "/opt/kivo/kivo (deleted) " },
        { "/opt/kivo (deleted)/kivo", "/opt/kivo (deleted)/kivo", "/opt/kivo (deleted)/kivo" },
        // Ill-formed bytes become U+FFFD.
        { "/opt/k\xff/kivo", "/opt/k\xef\xbf\xbd/kivo", "/opt/k\xef\xbf\xbd/kivo" },
        // Full Unicode lower-casing under Windows rules: Ä, and a capital sigma ending a word.
        { "/Ä/ΟΔΟΣ", "/Ä/ΟΔΟΣ", "/ä/οδος" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(comparable_path_text(c.path, PathTextRules::Posix), c.posix) << c.path;
        EXPECT_EQ(comparable_path_text(c.path, PathTextRules::Windows), c.windows) << c.path;
    }
    EXPECT_EQ(native_path_text_rules(), PathTextRules::Posix);
}

TEST(PathsReferToSameFile, ComparesTextFirstAndCanonicalFormsSecond)
{
    testing::TempDir dir;
    const auto real = dir.write("real/kivo", "x");
    fs::create_directory_symlink(dir / "real", dir / "link");

    EXPECT_TRUE(paths_refer_to_same_file(dir / "link/kivo", real));
    EXPECT_TRUE(paths_refer_to_same_file(dir / "real/./kivo", real));
    // A replaced image still names its path.
    EXPECT_TRUE(paths_refer_to_same_file(real.string() + " (deleted)", real));
    // Neither exists: only the texts decide.
    EXPECT_TRUE(paths_refer_to_same_file("/no/such/kivo", "/no/such/kivo"));
    EXPECT_FALSE(paths_refer_to_same_file("/no/such/kivo", "/no/such/../such/kivo"));
    // Names are bytes here: case and backslashes differ.
    EXPECT_FALSE(paths_refer_to_same_file(dir / "real/KIVO", real));
    EXPECT_FALSE(paths_refer_to_same_file(dir / "real\\kivo", real));
    EXPECT_FALSE(paths_refer_to_same_file(dir / "real/other", real));
    // Under Windows rules the same texts match without touching the disk.
    EXPECT_TRUE(paths_refer_to_same_file("C:\\Kivo\\KIVO.EXE", "c:/kivo/kivo.exe", PathTextRules::Windows));
}

} // namespace
} // namespace kivo::platform
