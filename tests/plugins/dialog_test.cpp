/*
 * Runs the dialog plugin's message, open and save commands inside a headless app whose scripted
 * user answers each native dialog from its title. For each call it checks the line the backend
 * records for the dialog it showed, the answer or error the call returns, and the order in which
 * answers arrive. run_calls drives everything: it installs the scripts, opens window "main", makes
 * every call at once, ends the app and gathers the recorder lines. call builds the command name
 * and shown turns an answer into comparable text. Each test builds a case list, runs it in one app
 * and compares results by index.
 */
#include "context/app_context.h"
#include "plugins/dialog/dialog.h"
#include "temp_dir.h"
#include "window_shell/builder.h"
#include "window_shell/headless/headless_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

using namespace kivo::window_shell;
using kivo::window_shell::headless::CallAnswer;
using kivo::window_shell::headless::ScriptedMessageDialog;
using kivo::window_shell::headless::ScriptedOpenDialog;
using kivo::window_shell::headless::ScriptedSaveDialog;
using kivo::window_shell::headless::SimulatedCall;
using ::testing::ElementsAre;

namespace {

// The scripted user reads what to do from the dialog's title: "press:<n>", "choose:<a>,<b>"
// (a "url:" prefix reports a URL), "stay" (left open); any other title dismisses.
std::vector<DialogLocation> chosen_in(const std::optional<std::string>& title)
{
    // Example: "choose:/a.md,url:x" yields a Path "/a.md" and then a Url "x". A bare "choose:"
    // leaves the stream empty, so the loop adds nothing and the dialog is dismissed.
    std::vector<DialogLocation> locations;
    // An empty list is what the open and save scripts read as dismiss. A missing title and any
    // title without the choose prefix both end here.
    if (!title || !title->starts_with("choose:"))
        return locations;
    // Seven is the length of "choose:", so only the comma-separated list is split.
    std::stringstream list(title->substr(7));
    for (std::string item; std::getline(list, item, ',');) {
        // Four is the length of "url:"; the rest of the item is kept as the URL text. Items are
        // not trimmed, so a space inside a path such as "b b.md" survives.
        if (item.starts_with("url:"))
            locations.push_back({ DialogLocation::Kind::Url, item.substr(4) });
        else
            locations.push_back({ DialogLocation::Kind::Path, item });
    }
    return locations;
}

bool stays(const std::optional<std::string>& title)
{
    // A missing title never equals "stay", so an untitled dialog never stays open.
    return title == "stay";
}

// The collected results of one run_calls pass.
struct DialogRun {
    // By call, in the order the calls were made; an answer given at Exit comes last in `order`.
    std::vector<std::optional<CallAnswer>> answers;
    // Indexes into answers, appended in the order the answer callbacks fired. The cap test
    // compares this against the expected completion order.
    std::vector<std::size_t> order;
    // Only the recorder lines for shown dialogs, in the order they were recorded.
    std::vector<std::string> dialogs;
};

// Makes every call at once from the page of window "main", then ends the app.
DialogRun run_calls(const std::vector<SimulatedCall>& calls)
{
    DialogRun run;
    // Sized up front so each callback writes its own slot by index. A call that is never answered
    // keeps nullopt, which shown prints as "(no answer)".
    run.answers.resize(calls.size());
    headless::HeadlessOptions options;
    options.message_dialog = [](const MessageDialogOptions& dialog) {
        if (stays(dialog.title))
            return ScriptedMessageDialog { ScriptedMessageDialog::Action::StayOpen };
        // Six is the length of "press:". The number is the index of the button pressed, e.g.
        // "press:1" on OkCancel presses Cancel. std::stoul throws on non-digits, so test titles
        // keep only digits after the prefix.
        if (dialog.title && dialog.title->starts_with("press:"))
            return ScriptedMessageDialog { ScriptedMessageDialog::Action::Press, std::stoul(dialog.title->substr(6)) };
        // The default script closes the dialog without pressing a button.
        return ScriptedMessageDialog {};
    };
    options.open_dialog = [](const OpenDialogOptions& dialog) {
        if (stays(dialog.title))
            return ScriptedOpenDialog { ScriptedOpenDialog::Action::StayOpen };
        auto chosen = chosen_in(dialog.title);
        if (chosen.empty())
            return ScriptedOpenDialog {};
        return ScriptedOpenDialog { ScriptedOpenDialog::Action::Choose, chosen };
    };
    options.save_dialog = [](const SaveDialogOptions& dialog) {
        if (stays(dialog.title))
            return ScriptedSaveDialog { ScriptedSaveDialog::Action::StayOpen };
        auto chosen = chosen_in(dialog.title);
        if (chosen.empty())
            return ScriptedSaveDialog {};
        // A save dialog answers one location, so only the first chosen item is used.
        return ScriptedSaveDialog { ScriptedSaveDialog::Action::Choose, chosen.front() };
    };
    // Runs once the app is ready. run and calls are captured by reference and outlive this use,
    // because run_calls stays blocked in run until the app exits.
    options.after_ready = [&run, &calls](App& app) {
        WindowBuilder builder;
        builder.declaration.label = "main";
        ASSERT_TRUE(app.build_window(builder));
        // Every call goes out before exit. Calls answered at once complete here in call order,
        // while dialogs left open are answered only when the app ends.
        for (std::size_t i = 0; i < calls.size(); ++i)
            headless::simulate_call(app, calls[i], [&run, i](CallAnswer answer) {
                run.answers[i] = std::move(answer);
                run.order.push_back(i);
            });
        // Ending the app is what answers the dialogs still open, which the cap test relies on.
        app.exit(0);
    };
    headless::HeadlessBackend backend(options);
    Builder builder;
    builder.plugin(std::make_unique<DialogPlugin>());
    auto app = builder.build(backend, kivo::context::build_app_context({}), {}, {});
    EXPECT_TRUE(app);
    // run blocks until the app.exit in after_ready, and the event handler ignores every event.
    if (app)
        (*app)->run([](App&, RunEvent&) {});
    // The trailing space matches the "message_dialog ", "open_dialog " and "save_dialog " record
    // lines and skips other recorder output.
    for (const auto& line : backend.recorder()->lines())
        if (line.find("_dialog ") != std::string::npos)
            run.dialogs.push_back(line);
    return run;
}

SimulatedCall call(const std::string& command, nlohmann::json body)
{
    // Commands are addressed as "plugin:dialog|<name>", e.g. "plugin:dialog|open".
    return { .command = "plugin:dialog|" + command, .body = std::move(body) };
}

std::string shown(const std::optional<CallAnswer>& answer)
{
    if (!answer)
        return "(no answer)";
    // Success dumps the JSON value, so a string answer keeps its quotes and an absent choice shows
    // as null. Failures get an "error: " prefix so they cannot collide with a value.
    return answer->ok ? answer->value.dump() : "error: " + answer->error;
}

} // namespace

TEST(DialogCommands, BindTheirArgumentsIntoTheNativeDialogOfTheCallingWindow)
{
    // A real folder, so the path cases can tell a directory apart from a file inside it.
    kivo::testing::TempDir dir;
    const std::string folder = dir.path().string();
    // The first case shows the defaults: no kind gives info and no buttons gives Ok, and "-" marks
    // an unset title or folder. A named set expands to its labels, e.g. YesNoCancel to
    // Yes,No,Cancel, and printf markers in a message pass through verbatim. For save, a
    // defaultPath naming a file splits into name and folder. A relative path keeps only the name,
    // a folder gives an empty name, and null gives neither.
    const std::vector<std::pair<SimulatedCall, std::string>> cases {
        { call("message", { { "message", "Hi" } }),
            "message_dialog title=- kind=info buttons=Ok owner=main message=Hi" },
        { call("message",
              { { "message", "Sure?" }, { "title", "Q" }, { "kind", "warning" }, { "buttons", "YesNoCancel" } }),
            "message_dialog title=Q kind=warning buttons=Yes,No,Cancel owner=main message=Sure?" },
        { call("message", { { "message", "%s %n" }, { "kind", "error" }, { "buttons", { "Save_it", "Discard" } } }),
            "message_dialog title=- kind=error buttons=Save_it,Discard owner=main message=%s %n" },
        { call("message", { { "message", "" }, { "buttons", "OkCancel" } }),
            "message_dialog title=- kind=info buttons=Ok,Cancel owner=main message=" },
        { call("open", nlohmann::json::object()),
            "open_dialog title=- folder=- owner=main target=files selection=one filters=" },
        { call("open",
              { { "title", "Pick" }, { "defaultPath", folder }, { "directory", true }, { "multiple", true },
                  { "filters", { { { "name", "Text" }, { "extensions", { "md", "txt" } } } } } }),
            "open_dialog title=Pick folder=" + folder
                + " owner=main target=folders selection=many filters=Text:md,txt" },
        // A file, existing or not, starts in its folder.
        { call("open", { { "defaultPath", folder + "/notes.md" }, { "directory", false } }),
            "open_dialog title=- folder=" + folder + " owner=main target=files selection=one filters=" },
        { call("save",
              { { "defaultPath", folder + "/Talk.md" },
                  { "filters",
                      { { { "name", "Markdown" }, { "extensions", { "md" } } },
                          { { "name", "All" }, { "extensions", { "*" } } } } } }),
            "save_dialog name=Talk.md title=- folder=" + folder + " owner=main filters=Markdown:md;All:*" },
        { call("save", { { "defaultPath", "drafts/Talk.md" }, { "title", "Save" } }),
            "save_dialog name=Talk.md title=Save folder=- owner=main filters=" },
        { call("save", { { "defaultPath", folder } }),
            "save_dialog name= title=- folder=" + folder + " owner=main filters=" },
        { call("save", { { "defaultPath", nullptr } }), "save_dialog name= title=- folder=- owner=main filters=" },
    };
    std::vector<SimulatedCall> calls;
    for (const auto& [made, line] : cases)
        calls.push_back(made);
    const auto run = run_calls(calls);
    // Every case opens exactly one dialog. A size mismatch therefore means some call opened none
    // or more, and the index comparison below would pair the wrong lines.
    ASSERT_EQ(run.dialogs.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Lines match by index because the calls are made, and their dialogs shown, in call order.
        EXPECT_EQ(run.dialogs[i], cases[i].second);
        // Dismissed by the scripted user.
        EXPECT_TRUE(run.answers[i] && run.answers[i]->ok) << cases[i].second << ": " << shown(run.answers[i]);
    }
}

TEST(DialogCommands, RefuseArgumentsTheyCannotBindWithoutOpeningADialog)
{
    // Each case is refused while its arguments are bound, with an error naming the argument and
    // the command. The bytes payload case shows that save binds title first, so a non-JSON body is
    // reported against that key.
    const std::vector<std::pair<SimulatedCall, std::string>> cases {
        { call("message", { { "title", "T" } }),
            "invalid args `message` for command `message`: command message missing required key message" },
        { call("message", { { "message", 5 } }),
            "invalid args `message` for command `message`: invalid value: integer `5`, expected a string" },
        { call("message", { { "message", "m" }, { "kind", "loud" } }),
            "invalid args `kind` for command `message`: unknown kind `loud`, expected `info`, `warning` or `error`" },
        { call("message", { { "message", "m" }, { "buttons", "Maybe" } }),
            "invalid args `buttons` for command `message`: unknown buttons `Maybe`, expected `Ok`, `OkCancel`, "
            "`YesNo`, `YesNoCancel` or labels" },
        { call("message", { { "message", "m" }, { "buttons", nlohmann::json::array() } }),
            "invalid args `buttons` for command `message`: invalid type: sequence, expected a button set or a list "
            "of labels" },
        { call("message", { { "message", "m" }, { "buttons", { "Yes", "" } } }),
            "invalid args `buttons` for command `message`: invalid label: string \"\", expected a text that is not "
            "empty" },
        { call("open", { { "filters", "md" } }),
            "invalid args `filters` for command `open`: invalid type: string \"md\", expected a list of {\"name\": "
            "text, \"extensions\": list of texts}" },
        { call("open", { { "filters", { { { "name", "Text" } } } } }),
            "invalid args `filters` for command `open`: invalid type: map, expected a list of {\"name\": text, "
            "\"extensions\": list of texts}" },
        { call("open", { { "filters", { { { "name", "Text" }, { "extensions", { "md", 1 } } } } } }),
            "invalid args `filters` for command `open`: invalid type: integer `1`, expected a list of {\"name\": "
            "text, \"extensions\": list of texts}" },
        { call("open", { { "directory", "yes" } }),
            "invalid args `directory` for command `open`: invalid type: string \"yes\", expected a boolean" },
        { call("save", { { "defaultPath", 3 } }),
            "invalid args `defaultPath` for command `save`: invalid value: integer `3`, expected a string" },
        { { .command = "plugin:dialog|save", .body = std::vector<std::uint8_t> { 1, 2 } },
            "invalid args `title` for command `save`: command save expected a value for key title but the IPC call "
            "used a bytes payload" },
    };
    std::vector<SimulatedCall> calls;
    for (const auto& [made, error] : cases)
        calls.push_back(made);
    const auto run = run_calls(calls);
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(shown(run.answers[i]), "error: " + cases[i].second);
    // gtest evaluates the streamed message only when the expectation fails. front() is therefore
    // reached only when dialogs holds a line, and that line names the dialog that should not have
    // opened.
    EXPECT_TRUE(run.dialogs.empty()) << run.dialogs.front();
}

TEST(DialogCommands, RefuseTextsOverTheirLimitAtOnceAndShowTextsAtTheLimit)
{
    // Strings exactly at each limit; each refused case adds one byte. By the expected texts, the
    // limits are 16384 bytes for a message, 1024 for a title, 256 for a button label, and at most
    // 8 labels.
    const std::string message(kMaxDialogMessageBytes, 'm');
    const std::string title(kMaxDialogTitleBytes, 't');
    const std::string label(kMaxDialogButtonBytes, 'b');
    // A refusal reports the full length, even for a million-byte message. Every character here is
    // ASCII, so the character counts equal the byte counts in the errors.
    const std::vector<std::pair<SimulatedCall, std::string>> refused {
        { call("message", { { "message", message + "m" } }),
            "invalid args `message` for command `message`: text of 16385 bytes, longer than the limit of 16384 "
            "bytes" },
        { call("message", { { "message", std::string(1'000'000, 'm') } }),
            "invalid args `message` for command `message`: text of 1000000 bytes, longer than the limit of 16384 "
            "bytes" },
        { call("message", { { "message", "m" }, { "title", title + "t" } }),
            "invalid args `title` for command `message`: text of 1025 bytes, longer than the limit of 1024 bytes" },
        { call("open", { { "title", title + "t" } }),
            "invalid args `title` for command `open`: text of 1025 bytes, longer than the limit of 1024 bytes" },
        { call("save", { { "title", title + "t" } }),
            "invalid args `title` for command `save`: text of 1025 bytes, longer than the limit of 1024 bytes" },
        { call("message", { { "message", "m" }, { "buttons", { "Yes", label + "b" } } }),
            "invalid args `buttons` for command `message`: label text of 257 bytes, longer than the limit of 256 "
            "bytes" },
        { call("message", { { "message", "m" }, { "buttons", std::vector<std::string>(9, "B") } }),
            "invalid args `buttons` for command `message`: 9 labels, more than the limit of 8" },
    };
    std::vector<SimulatedCall> calls;
    for (const auto& [made, error] : refused)
        calls.push_back(made);
    const auto run = run_calls(calls);
    for (std::size_t i = 0; i < refused.size(); ++i)
        EXPECT_EQ(shown(run.answers[i]), "error: " + refused[i].second);
    // As above, front() runs only when the expectation fails.
    EXPECT_TRUE(run.dialogs.empty()) << run.dialogs.front();

    // At the limit the dialog shows.
    const auto at_limit = run_calls({ call("message",
        { { "message", message }, { "title", title }, { "buttons", std::vector<std::string>(8, label) } }) });
    // A single call with every text at its limit still opens exactly one dialog. Its title of
    // repeated 't' matches no script, so the dialog is dismissed and the call answers ok.
    ASSERT_EQ(at_limit.dialogs.size(), 1u);
    ASSERT_TRUE(at_limit.answers[0]);
    EXPECT_TRUE(at_limit.answers[0]->ok) << shown(at_limit.answers[0]);
}

TEST(DialogCommands, AnswerWhatTheUserChoseInTheShapesTheyDocument)
{
    // A message answers the label at the pressed index, e.g. press:2 on A,B,C gives "C". An open
    // answers a single string unless multiple is set, and then an array even for one choice. A URL
    // choice answers its URL text. A dismissed open or save answers null whether or not multiple
    // is set.
    const std::vector<std::pair<SimulatedCall, std::string>> cases {
        { call("message", { { "message", "m" }, { "title", "press:1" }, { "buttons", "OkCancel" } }), R"("Cancel")" },
        { call("message", { { "message", "m" }, { "title", "press:0" }, { "buttons", "YesNo" } }), R"("Yes")" },
        { call("message", { { "message", "m" }, { "title", "press:2" }, { "buttons", { "A", "B", "C" } } }), R"("C")" },
        // Closed without a button: the button that cancels, the last one.
        { call("message", { { "message", "m" } }), R"("Ok")" },
        { call("message", { { "message", "m" }, { "buttons", "YesNo" } }), R"("No")" },
        { call("message", { { "message", "m" }, { "buttons", "YesNoCancel" } }), R"("Cancel")" },
        { call("message", { { "message", "m" }, { "buttons", { "Keep", "Drop" } } }), R"("Drop")" },
        { call("open", { { "title", "choose:/home/u/a.md" } }), R"("/home/u/a.md")" },
        { call("open", { { "title", "choose:/home/u/a.md,/home/u/b b.md" }, { "multiple", true } }),
            R"(["/home/u/a.md","/home/u/b b.md"])" },
        { call("open", { { "title", "choose:/home/u" }, { "directory", true }, { "multiple", true } }),
            R"(["/home/u"])" },
        { call("open", { { "title", "choose:url:sftp://host/x.md" } }), R"("sftp://host/x.md")" },
        { call("open", nlohmann::json::object()), "null" },
        { call("open", { { "multiple", true } }), "null" },
        { call("save", { { "title", "choose:/home/u/Talk.md" } }), R"("/home/u/Talk.md")" },
        { call("save", { { "title", "choose:url:sftp://host/Talk.md" } }), R"("sftp://host/Talk.md")" },
        { call("save", nlohmann::json::object()), "null" },
    };
    std::vector<SimulatedCall> calls;
    for (const auto& [made, answer] : cases)
        calls.push_back(made);
    const auto run = run_calls(calls);
    // The case index in the failure message locates the row, since many rows share a command.
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(shown(run.answers[i]), cases[i].second) << "case " << i;
}

TEST(DialogCommands, KeepAtMostTheCapOpenAndAnswerEveryOpenOneAsDismissedAtExit)
{
    // The call list below is built around exactly four places; a different cap would change which
    // calls are refused.
    ASSERT_EQ(kMaxOpenPageDialogs, 4u);
    const auto stay = [](const std::string& command, nlohmann::json body) {
        // Replaces any title so that the scripted user leaves this dialog open.
        body["title"] = "stay";
        return call(command, std::move(body));
    };
    // Trace: call 0 is answered at once and call 4 is refused, so neither holds a place. Calls 1,
    // 2, 3 and 5 fill the four places. Calls 6 and 7 find the cap reached and are refused at once.
    const auto run = run_calls({
        // Answered at once: it holds no place.
        call("message", { { "message", "first" }, { "title", "press:0" } }),
        stay("message", { { "message", "m" }, { "buttons", "OkCancel" } }),
        stay("open", { { "multiple", true } }),
        stay("save", nlohmann::json::object()),
        // A refused call holds no place either.
        call("message", { { "kind", "loud" }, { "message", "m" } }),
        stay("message", { { "message", "m" }, { "buttons", "YesNo" } }),
        stay("open", nlohmann::json::object()),
        stay("save", nlohmann::json::object()),
    });
    ASSERT_EQ(run.answers.size(), 8u);
    EXPECT_EQ(shown(run.answers[0]), R"("Ok")");
    // Answered at exit as dismissed: the message with OkCancel gives its last button, Cancel, and
    // the open and save dialogs give null.
    EXPECT_EQ(shown(run.answers[1]), R"("Cancel")");
    EXPECT_EQ(shown(run.answers[2]), "null");
    EXPECT_EQ(shown(run.answers[3]), "null");
    EXPECT_EQ(shown(run.answers[5]), R"("No")");
    EXPECT_EQ(shown(run.answers[6]), "error: " + too_many_dialogs_text());
    EXPECT_EQ(shown(run.answers[7]), "error: " + too_many_dialogs_text());
    EXPECT_EQ(too_many_dialogs_text(), "Too many dialogs are open: at most 4 at once");
    // The open ones answer only when the app ends, after the refusals.
    EXPECT_THAT(run.order, ElementsAre(0, 4, 6, 7, 1, 2, 3, 5));
    // Five dialogs were shown: call 0 and the four that stayed. Refusals record none, whether for
    // a bad argument or for the cap.
    EXPECT_EQ(run.dialogs.size(), 5u);
}
