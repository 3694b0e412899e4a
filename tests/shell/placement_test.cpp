/*
 * Checks how the main window is sized and placed. scale_length turns design lengths into physical
 * pixels. The compute and plan calls pick a monitor (current monitor, then largest overlap, then
 * primary, then first non-empty candidate). They answer nullopt when the window already fits or no
 * usable area exists. Otherwise they return a Placement: the same size centred if the window is
 * off-screen, or the default size bounded by the area if it is too small or too large. Coordinates
 * are held in wide arithmetic so huge rectangles neither overflow nor wrap.
 */
#include "shell/placement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

using kivo::shell::compute_main_window_placement;
using kivo::shell::MonitorArea;
using kivo::shell::Placement;
using kivo::shell::plan_main_window_placement;
using kivo::shell::scale_length;
using kivo::shell::WindowRect;

TEST(Placement, ScalesDesignLengthsByTheMonitorScale)
{
    struct Case {
        std::uint32_t logical;
        double scale;
        std::uint32_t physical;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Halves round up, so 3 at 0.5 is 1.5 and becomes 2, and 5 at 0.5 becomes 3. Zero, negative,
    // NaN and infinite scales leave the length unchanged. 1 at 0.4 still gives 1. Doubling the
    // largest 32-bit value caps at that value instead of wrapping.
    for (const auto& c : std::vector<Case> { { 720, 1.25, 900 }, { 480, 1.25, 600 }, { 1100, 1.25, 1375 },
             { 760, 1.25, 950 }, { 720, 1.5, 1080 }, { 1100, 1.5, 1650 }, { 760, 1.5, 1140 }, { 1480, 1.25, 1850 },
             { 720, 0.0, 720 }, { 720, -2.0, 720 }, { 720, nan, 720 }, { 720, inf, 720 }, { 1, 0.4, 1 }, { 3, 0.5, 2 },
             { 5, 0.5, 3 }, { 4294967295u, 2.0, 4294967295u } }) {
        EXPECT_EQ(scale_length(c.logical, c.scale), c.physical) << c.logical << " at " << c.scale;
    }
}

TEST(Placement, PlansFromTheRulesOfTheWorkArea)
{
    const MonitorArea screen { 0, 0, 1920, 1040, 1.0 };
    struct Case {
        const char* name;
        WindowRect window;
        MonitorArea area;
        std::optional<Placement> expected;
    };
    // Worked numbers on the 1920 by 1040 screen: off-screen 1100 by 760 centres at (1920-1100)/2 =
    // 410 and (1040-760)/2 = 140. At scale 1.5 the default 1650 by 1140 is bounded to height 1040,
    // so x = (1920-1650)/2 = 135. A window starting at x 1920 has no overlap, so touching counts
    // as off-screen. Odd leftovers round down: 819/2 gives 409.
    const std::vector<Case> cases = {
        { "on-screen and fitting", { 100, 100, 1100, 760 }, screen, std::nullopt },
        { "off-screen keeps its size and is centred", { 3000, 100, 1100, 760 }, screen,
            Placement { 410, 140, 1100, 760 } },
        { "too tall takes the default bounded by the area", { 0, 0, 1100, 760 }, { 0, 0, 1366, 728, 1.0 },
            Placement { 133, 0, 1100, 728 } },
        { "scale 1.5 default bounded", { 0, 0, 2000, 2000 }, { 0, 0, 1920, 1040, 1.5 },
            Placement { 135, 0, 1650, 1040 } },
        { "too narrow takes the default", { 10, 10, 300, 200 }, screen, Placement { 410, 140, 1100, 760 } },
        { "touching an edge is off-screen", { 1920, 0, 800, 600 }, screen, Placement { 560, 220, 800, 600 } },
        { "tiny area raises to the area, never beyond", { 0, 0, 100, 100 }, { 0, 0, 600, 400, 1.0 },
            Placement { 0, 0, 600, 400 } },
        { "centring rounds down", { 5000, 0, 1101, 761 }, { 0, 0, 1920, 1040, 1.0 },
            Placement { 409, 139, 1101, 761 } },
    };
    for (const auto& c : cases) {
        // Each case offers its area both as the only candidate and as the primary monitor.
        const MonitorArea candidates[] = { c.area };
        EXPECT_EQ(compute_main_window_placement(c.window, candidates, c.area), c.expected) << c.name;
    }
}

TEST(Placement, PicksTheLaterOfTwoEqualOverlaps)
{
    const MonitorArea left { 0, 0, 1000, 1000, 1.0 };
    const MonitorArea right { 1000, 0, 1000, 1000, 1.0 };
    // Straddles both equally and is too large for either: the default size on the later one.
    const WindowRect window { 500, 0, 1000, 1200 };
    const MonitorArea candidates[] = { left, right };
    auto plan = plan_main_window_placement(window, candidates, left, std::nullopt);
    ASSERT_TRUE(plan);
    // Each monitor overlaps 500 by 1000, and the tie goes to the right one. The 1200 height is too
    // tall, so the default 1100 by 760 is bounded to width 1000. That centres at x 1000 + 0 and y
    // (1000-760)/2 = 120.
    EXPECT_EQ(*plan, (Placement { 1000 + (1000 - 1000) / 2, 120, 1000, 760 }));
}

TEST(Placement, TheLargerOverlapWinsAndTheCurrentMonitorIsTheOnlyCandidate)
{
    const MonitorArea left { 0, 0, 1000, 1000, 1.0 };
    const MonitorArea right { 1000, 0, 1000, 1000, 1.0 };
    const WindowRect window { 400, 0, 1000, 1200 }; // 600 wide on the left, 400 on the right
    const MonitorArea candidates[] = { left, right };
    // With no primary and no current monitor, the 600-wide overlap on the left beats the 400 on
    // the right.
    auto by_overlap = plan_main_window_placement(window, candidates, std::nullopt, std::nullopt);
    ASSERT_TRUE(by_overlap);
    EXPECT_EQ(by_overlap->x, 0);
    auto by_current = plan_main_window_placement(window, candidates, std::nullopt, right);
    ASSERT_TRUE(by_current);
    EXPECT_EQ(by_current->x, 1000);
    // An empty current monitor falls back to the list.
    auto empty_current = plan_main_window_placement(window, candidates, std::nullopt, MonitorArea { 0, 0, 0, 0, 1.0 });
    ASSERT_TRUE(empty_current);
    EXPECT_EQ(empty_current->x, 0);
}

TEST(Placement, FallsBackToThePrimaryThenToTheFirstNonEmptyCandidate)
{
    const MonitorArea empty { 0, 0, 0, 0, 1.0 };
    const MonitorArea second { 2000, 0, 1000, 800, 1.0 };
    const WindowRect nowhere { -9000, -9000, 900, 600 };
    const MonitorArea candidates[] = { empty, second };
    auto plan = compute_main_window_placement(nowhere, candidates, std::nullopt);
    ASSERT_TRUE(plan);
    // Nothing overlaps and there is no primary, so the first non-empty candidate is used. The
    // window keeps 900 by 600, centred at 2000+(1000-900)/2 = 2050 and (800-600)/2 = 100.
    EXPECT_EQ(*plan, (Placement { 2050, 100, 900, 600 }));
    const MonitorArea only_empty[] = { empty };
    // A zero-sized primary and candidate list, or no candidates at all, leave nothing to place on,
    // so the answer is nullopt.
    EXPECT_FALSE(compute_main_window_placement(nowhere, only_empty, empty));
    EXPECT_FALSE(compute_main_window_placement(WindowRect { 0, 0, 0, 0 }, {}, std::nullopt));
}

TEST(Placement, HugeRectanglesNeitherOverflowNorWrap)
{
    const MonitorArea huge { std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::min(),
        std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint32_t>::max(), 1.0 };
    const WindowRect window { std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::min(),
        std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint32_t>::max() };
    // The area is (2^32-1) squared, 2^64 - 2^33 + 1, which still fits in 64 bits.
    EXPECT_EQ(kivo::shell::intersection_area(window, huge), 18446744065119617025ull);
    const MonitorArea candidates[] = { huge };
    EXPECT_FALSE(compute_main_window_placement(window, candidates, huge)); // fits: nothing to change
    // Centring far to the right caps at the signed 32-bit range.
    const MonitorArea far { std::numeric_limits<std::int32_t>::max(), 0, 4000, 4000, 1.0 };
    const MonitorArea far_candidates[] = { far };
    auto plan = compute_main_window_placement(WindowRect { 0, 0, 1100, 760 }, far_candidates, far);
    ASSERT_TRUE(plan);
    // The centred x would be INT32_MAX plus (4000-1100)/2 = 1450, so it is clamped to INT32_MAX.
    EXPECT_EQ(plan->x, std::numeric_limits<std::int32_t>::max());
}

TEST(Placement, OnlyTheExactLabelMainIsRemembered)
{
    // The match is exact and case-sensitive, with no trimming or prefix match.
    EXPECT_TRUE(kivo::shell::is_main_window_label("main"));
    for (const char* label : { "Main", "main ", "main1", "", "mai" })
        EXPECT_FALSE(kivo::shell::is_main_window_label(label)) << label;
}
