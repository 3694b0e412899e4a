#include "legacy_fixture.h"

#include <gmock/gmock.h>

namespace kivo::engine {
namespace {

using ::testing::Contains;
using ::testing::Not;

// The one test that uses the real preferred port: it runs alone (RUN_SERIAL).
TEST(StartServePort, Prefers8790AndFallsBackWhenItIsTaken)
{
    testing::LegacyFixture fixture;
    fixture.options.preferred_port = LegacyEngineOptions {}.preferred_port;
    {
        auto holder = platform::LoopbackListener::open(8790);
        const auto pid = fixture.start_and_wait();
        EXPECT_THAT(fixture.launch_record(pid), Not(Contains("arg 8790")));
        EXPECT_THAT(fixture.launch_record(pid), Contains("arg serve"));
        ASSERT_TRUE(terminate_legacy_serve(pid.value(), fixture.options).has_value());
        ASSERT_TRUE(testing::eventually([&] { return !testing::proc_entry_exists(pid); }));
    }
    // Free again (unless another program holds it, which this machine's tests never do).
    const auto pid = fixture.start_and_wait();
    EXPECT_THAT(fixture.launch_record(pid), Contains("arg 8790"));
}

} // namespace
} // namespace kivo::engine
