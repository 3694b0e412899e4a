/*
 * Drives the command dispatcher through the run fixture's simulated page calls and checks each
 * answer. Each call goes in as a SimulatedCall with a command name, an optional JSON or bytes
 * body, an origin and a frame flag. Each comes back as a CallAnswer holding ok together with a
 * value or an error text. The tests cover name matching, the origin check on the dispatcher's own
 * commands, argument binding through ArgumentBinder and its error texts, and commands that answer
 * from a task.
 */
#include "run_fixture.h"

#include "commands/binding.h"
#include "core/dispatcher.h"
#include "support/surrogate_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using kivo::testing::RunFixture;
using kivo::window_shell::headless::CallAnswer;
using kivo::window_shell::headless::SimulatedCall;
using ::testing::HasSubstr;

namespace {

// Sends a single call and returns its answer; if no answer came back, the size check fails and an
// empty CallAnswer is returned instead of reading past the end.
CallAnswer call_one(SimulatedCall call, RunFixture& fixture)
{
    auto answers = fixture.call_in_order({ std::move(call) });
    EXPECT_EQ(answers.size(), 1u);
    return answers.empty() ? CallAnswer {} : answers.front();
}

// Overload with its own fresh fixture, for calls that need no prepared environment.
CallAnswer call_one(SimulatedCall call)
{
    RunFixture fixture;
    return call_one(std::move(call), fixture);
}

// A small binary payload, used wherever a test needs a bytes body rather than JSON.
std::vector<std::uint8_t> bytes()
{
    return { 1, 2, 3 };
}

} // namespace

TEST(Dispatcher, NamesMatchWholeAndByteForByte)
{
    // Each spelling differs from "get_home" by letter case, a missing or extra character, or a
    // space at either end, and must be reported as not found.
    for (const std::string name : { "Get_home", "get_hom", "get_home ", "get_home_x", " get_home" }) {
        auto answer = call_one({ .command = name });
        EXPECT_FALSE(answer.ok) << name;
        EXPECT_EQ(answer.error, "Command " + name + " not found") << name;
    }
    EXPECT_TRUE(call_one({ .command = "get_home" }).ok);
}

TEST(Dispatcher, EveryCommandNameIsOneOfTheThirtyFive)
{
    std::set<std::string_view> names(kivo::commands::kCommandNames.begin(), kivo::commands::kCommandNames.end());
    // The names must be distinct, 35 of them, each between 8 and 30 bytes long.
    EXPECT_EQ(names.size(), 35u);
    for (auto name : names) {
        EXPECT_GE(name.size(), 8u) << name;
        EXPECT_LE(name.size(), 30u) << name;
    }
}

TEST(Dispatcher, GetHomeAnswersTheHomeOrTheEmptyText)
{
    RunFixture fixture;
    // Spaces around HOME are trimmed from the answer.
    fixture.env.set("HOME", "  /home/alice  ");
    EXPECT_EQ(call_one({ .command = "get_home" }, fixture).value, "/home/alice");
    RunFixture without;
    without.env.unset("HOME");
    // With HOME unset the command still succeeds and answers the empty text; the config folder is
    // pointed into the fixture's own directory.
    without.env.set("XDG_CONFIG_HOME", (without.dir / "config").string());
    auto answer = call_one({ .command = "get_home" }, without);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, "");
}

TEST(Dispatcher, SetBadgeBindsAnOptionalSigned64BitCount)
{
    struct Case {
        kivo::window_shell::InvokeBody body;
        bool ok;
        std::string error;
    };
    // Accepted are an absent count, null, -1, the largest signed 64-bit value, and also an array
    // body. Refused are a fraction, 2^63 (one past that maximum), a string and a bytes payload,
    // each with an error naming count and set_badge.
    const std::vector<Case> cases = {
        { nlohmann::json::object(), true, "" },
        { nlohmann::json { { "count", nullptr } }, true, "" },
        { nlohmann::json { { "count", -1 } }, true, "" },
        { nlohmann::json { { "count", 9223372036854775807ll } }, true, "" },
        { nlohmann::json::array(), true, "" },
        { nlohmann::json { { "count", 1.5 } }, false, "invalid args `count` for command `set_badge`: " },
        { nlohmann::json { { "count", 9223372036854775808ull } }, false,
            "invalid args `count` for command `set_badge`: " },
        { nlohmann::json { { "count", "3" } }, false, "invalid args `count` for command `set_badge`: " },
        { bytes(), false,
            "invalid args `count` for command `set_badge`: command set_badge expected a value for key count but the "
            "IPC "
            "call used a bytes payload" },
    };
    for (const auto& c : cases) {
        RunFixture fixture;
        auto answer = call_one({ .command = "set_badge", .body = c.body }, fixture);
        EXPECT_EQ(answer.ok, c.ok);
        if (c.ok) {
            EXPECT_TRUE(answer.value.is_null());
        } else {
            EXPECT_THAT(answer.error, HasSubstr(c.error));
            // A refused binding never reaches the recorded calls, so no recorded call mentions
            // set_badge.
            EXPECT_THAT(fixture.calls(), ::testing::Not(::testing::Contains(::testing::HasSubstr("set_badge"))));
        }
    }
}

TEST(Dispatcher, CommandsWithoutJsonArgumentsNeverLookAtTheBody)
{
    // These commands take no JSON arguments, so a bytes body must not produce an error.
    for (const std::string name : { "get_home", "desktop_updater_target", "inspect_desktop_update_storage" }) {
        auto answer = call_one({ .command = name, .body = bytes() });
        EXPECT_TRUE(answer.ok) << name << ": " << answer.error;
    }
}

TEST(Dispatcher, AnswersTheFixedAnswersOfItsOwnCommands)
{
    // The three fixed answers are null for the updater target, an error for the dev connection and
    // the text "workspace" for the entry mode.
    auto answers = RunFixture().call_in_order({ { .command = "desktop_updater_target" },
        { .command = "workspace_dev_connection" }, { .command = "workspace_entry_mode" } });
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_TRUE(answers[0].ok);
    EXPECT_TRUE(answers[0].value.is_null());
    EXPECT_EQ(answers[1].error, "Workspace Dev is unavailable in release builds");
    EXPECT_EQ(answers[2].value, "workspace");
}

TEST(Dispatcher, OwnCommandsAnswerOnlyLocalTopFramePages)
{
    struct Case {
        std::string origin;
        bool main_frame;
        bool allowed;
    };
    // Only the kivo and kivo-media schemes on host localhost from the main frame are allowed. A
    // foreign site, a host that merely starts with localhost, and a subframe of an allowed page
    // are each refused with the ACL error.
    for (const auto& c : std::vector<Case> { { "kivo://localhost/index.html", true, true },
             { "kivo-media://localhost/abc", true, true }, { "https://evil.example/", true, false },
             { "kivo://localhost.evil.example/", true, false }, { "kivo://localhost/index.html", false, false } }) {
        auto answer = call_one({ .command = "get_home", .origin_url = c.origin, .from_main_frame = c.main_frame });
        EXPECT_EQ(answer.ok, c.allowed) << c.origin;
        if (!c.allowed) {
            EXPECT_EQ(answer.error, "Command get_home not allowed by ACL") << c.origin;
        }
    }
}

TEST(Binding, UnsignedThirtyTwoBitArgumentsRefuseEverythingOutOfRange)
{
    const kivo::window_shell::InvokeBody empty = nlohmann::json::object();
    kivo::commands::ArgumentBinder missing("terminate_legacy_serve", empty);
    // A missing required key gets its own wording after the common prefix.
    EXPECT_EQ(missing.unsigned32("expectedPid").error(),
        "invalid args `expectedPid` for command `terminate_legacy_serve`: command terminate_legacy_serve missing "
        "required key expectedPid");
    // Refused are a negative value, 2^32 (one past the unsigned 32-bit maximum), a fraction, a
    // string and null, and also 1.0 although its value is whole; the extra key plays no part.
    for (const nlohmann::json& value : { nlohmann::json(-1), nlohmann::json(4294967296ull), nlohmann::json(12.5),
             nlohmann::json("5"), nlohmann::json(nullptr), nlohmann::json(1.0) }) {
        const kivo::window_shell::InvokeBody body = nlohmann::json { { "expectedPid", value }, { "other", 1 } };
        kivo::commands::ArgumentBinder binder("terminate_legacy_serve", body);
        auto bound = binder.unsigned32("expectedPid");
        ASSERT_FALSE(bound) << value.dump();
        EXPECT_THAT(bound.error(), HasSubstr("invalid args `expectedPid` for command `terminate_legacy_serve`: "));
    }
    // 4294967295, the largest unsigned 32-bit value, binds unchanged next to an unrelated key.
    const kivo::window_shell::InvokeBody good
        = nlohmann::json { { "expectedPid", 4294967295u }, { "extra", "ignored" } };
    EXPECT_EQ(
        kivo::commands::ArgumentBinder("terminate_legacy_serve", good).unsigned32("expectedPid").value(), 4294967295u);
}

TEST(Binding, OptionalSixteenBitAndTextArguments)
{
    const kivo::window_shell::InvokeBody body = nlohmann::json { { "portHint", 65536 }, { "cwd", nullptr },
        { "args", { "a", 1 } }, { "command", "x" }, { "zero", 0 } };
    kivo::commands::ArgumentBinder binder("start_panel", body);
    // 65536 is one past the 16-bit range and is refused, while 0 binds; a missing optional key
    // gives nullopt rather than an error.
    EXPECT_FALSE(binder.optional_unsigned16("portHint"));
    EXPECT_EQ(binder.optional_unsigned16("zero").value(), std::optional<std::uint16_t>(0));
    EXPECT_EQ(binder.optional_unsigned16("missing").value(), std::nullopt);
    // A null optional text binds as nullopt, whereas a required text given null is refused with an
    // "invalid type: null" error.
    EXPECT_EQ(binder.optional_text("cwd").value(), std::nullopt);
    EXPECT_EQ(binder.text("command").value(), "x");
    // An array with a number among its texts is refused as a whole.
    EXPECT_FALSE(binder.text_array("args"));
    EXPECT_THAT(binder.text("missing").error(), HasSubstr("missing required key missing"));
    const kivo::window_shell::InvokeBody null_body = nlohmann::json { { "command", nullptr } };
    EXPECT_THAT(kivo::commands::ArgumentBinder("start_panel", null_body).text("command").error(),
        HasSubstr("invalid args `command` for command `start_panel`: invalid type: null"));
}

TEST(Dispatcher, ALoneSurrogateInATextIsAnsweredAsAValueThatCannotBeBound)
{
    // The bodies as the page's JSON.stringify writes them.
    const auto body = [](std::string_view json) -> kivo::window_shell::InvokeBody {
        // Parses while keeping lone surrogates in strings, so the binders see them as a page would
        // send them; a failed parse records a failure and yields a null body.
        auto value = kivo::support::parse_json_keeping_surrogates(json);
        EXPECT_TRUE(value) << json;
        return value.value_or(nullptr);
    };
    RunFixture fixture;
    auto answers = fixture.call_in_order({
        { .command = "read_presentation_image", .body = body(R"({"path":"/tmp/\uD800.png"})") },
        { .command = "start_panel", .body = body(R"({"command":"x","args":["ok","\uDC00"]})") },
        { .command = "workspace_connection", .body = body(R"({"clientLocale":"en-\uDBFF"})") },
        { .command = "submit_crash_report", .body = body(R"({"report":{"summary":"\uD800"}})") },
    });
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[0].error,
        "invalid args `path` for command `read_presentation_image`: invalid value: string \"/tmp/\\ud800.png\", "
        "expected text without a lone surrogate");
    // For an array argument only the offending element is quoted.
    EXPECT_EQ(answers[1].error,
        "invalid args `args` for command `start_panel`: invalid value: string \"\\udc00\", expected text without a "
        "lone surrogate");
    EXPECT_THAT(answers[2].error, HasSubstr("invalid args `clientLocale` for command `workspace_connection`: "));
    // The surrogate may sit inside a nested object; the error still names the top-level argument,
    // report.
    EXPECT_THAT(answers[3].error, HasSubstr("invalid args `report` for command `submit_crash_report`: "));
    for (const auto& answer : answers) {
        EXPECT_FALSE(answer.ok);
        EXPECT_THAT(answer.error, HasSubstr("lone surrogate"));
    }
}

TEST(Dispatcher, TaskCommandsBindAndAnswerOnTheirTask)
{
    RunFixture fixture;
    auto answers = fixture.call_in_order(
        { { .command = "workspace_connection", .body = nlohmann::json { { "clientLocale", 5 } } },
            { .command = "workspace_connection", .body = bytes() },
            { .command = "submit_crash_report", .body = nlohmann::json::object() } });
    ASSERT_EQ(answers.size(), 3u);
    // Binding errors of task commands arrive as ordinary answers: a wrong type, a bytes body and a
    // missing required key.
    EXPECT_THAT(answers[0].error, HasSubstr("invalid args `clientLocale` for command `workspace_connection`: "));
    EXPECT_THAT(answers[1].error, HasSubstr("but the IPC call used a bytes payload"));
    EXPECT_EQ(answers[2].error,
        "invalid args `report` for command `submit_crash_report`: command submit_crash_report missing required key "
        "report");
    // The recorded calls must not include an "answered twice" entry.
    EXPECT_THAT(fixture.calls(), ::testing::Not(::testing::Contains("answered twice")));
}

TEST(Dispatcher, TaskCommandsAnswerAfterTheirBlockingWork)
{
    RunFixture fixture;
    // SHELL is removed and PATH points at a folder that does not exist, so no tool can be found on
    // the path.
    fixture.env.unset("SHELL");
    fixture.env.set("PATH", (fixture.dir / "no-tools").string());
    auto answers = fixture.call_in_order({ { .command = "inspect_terminal_kivo" },
        { .command = "workspace_media_reveal", .body = nlohmann::json { { "id", "unknown" } } },
        { .command = "workspace_export_conversation", .body = nlohmann::json { { "text", "" } } } });
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_TRUE(answers[0].ok) << answers[0].error;
    // With nothing found, path and version are null and the path source is reported as the desktop
    // environment.
    EXPECT_EQ(answers[0].value.dump(),
        R"({"path":null,"version":null,"usesManagedCli":false,"pathSource":"desktopEnvironment"})");
    // An unknown media id and an empty export text each end in a fixed error.
    EXPECT_EQ(answers[1].error, "Media unavailable");
    EXPECT_EQ(answers[2].error, "Conversation export unavailable");
    EXPECT_THAT(fixture.calls(), ::testing::Not(::testing::Contains("answered twice")));
}
