/*
 * Checks the image page: an image made from RGBA bytes reports its size and pixels, cannot be used
 * once closed, and is refused when its bytes are not width×height×4.
 */
#include "real_window.h"

using kivo::e2e::RealWindowTest;

class ImagePage : public RealWindowTest { };

TEST_F(ImagePage, MakesReadsAndClosesAnImage)
{
    serve({ "image.main" });
    start(KIVO_E2E_PROGRAM);
    const auto page = report();
    ASSERT_EQ(page["scenario"], "image.main") << page.dump();
    ASSERT_TRUE(page["made"]["ok"]) << page.dump();
    const auto rid = page["made"]["value"].get<std::uint32_t>();

    EXPECT_EQ(page["size"]["value"], (nlohmann::json { { "width", 2 }, { "height", 1 } })) << page.dump();
    // Two pixels of 4 bytes each: 2×1×4 = 8 values, alpha 255 and 128 kept as given.
    EXPECT_EQ(page["rgba"]["value"], (nlohmann::json { 255, 0, 0, 255, 10, 20, 200, 128 })) << page.dump();
    EXPECT_TRUE(page["closed"]["ok"]) << page.dump();
    EXPECT_FALSE(page["sizeAfterClose"]["ok"]);
    EXPECT_EQ(page["sizeAfterClose"]["error"], "resource id " + std::to_string(rid) + " is invalid");
    EXPECT_EQ(page["mismatch"]["error"], "rgba holds 3 bytes, but an image of 1x1 needs 4");
}
