/*
 * Registers four front-end commands that each read one text argument and pass it to a workspace
 * file function. services_of builds that function's services from the app: the opener plugin for
 * open and reveal, the app's dialogs for saving, and the runtime's blocking pool for writes.
 * with_text_argument is the shared path from argument to answer, and the command table maps each
 * front-end name to its handler.
 */
#include "media/workspace_file_commands.h"

#include "media/save_dialog.h"
#include "media/workspace_files.h"
#include "plugins/opener/opener.h"

namespace kivo::media {

namespace {

using commands::Answer;
using commands::Call;
using commands::Shape;
using commands::Task;

// The app's opener and dialogs behind the commands' services.
WorkspaceFileServices services_of(Call& call)
{
    WorkspaceFileServices services;
    // dynamic_cast yields null when no plugin has this name or it is another type; open and reveal
    // then answer "no opener" rather than failing here.
    auto* opener = dynamic_cast<window_shell::OpenerPlugin*>(call.app.plugin(window_shell::OpenerPlugin::kName));
    // The lambdas capture the app by reference, so they are only valid while the call's app is
    // alive.
    window_shell::App& app = call.app;
    auto runtime = call.services.runtime;
    services.open_file = [opener, &app](const std::filesystem::path& path) -> asio::awaitable<Status> {
        if (!opener)
            co_return fail("no opener");
        // The opener runs on the main thread, and the task resumes with its answer.
        auto opening = commands::await_callback<Status>([opener, &app, path](std::function<void(Status)> done) {
            opener->open_path_then(app, path, std::move(done));
        });
        co_return co_await std::move(opening);
    };
    services.reveal_file = [opener, &app](const std::filesystem::path& path) -> asio::awaitable<Status> {
        if (!opener)
            co_return fail("no opener");
        // The file manager may take seconds to answer: the main loop waits for it, nobody else.
        auto revealing = commands::await_callback<Status>([opener, &app, path](std::function<void(Status)> done) {
            opener->reveal_path_then(app, path, std::move(done));
        });
        co_return co_await std::move(revealing);
    };
    services.save_dialog = [&app](std::string_view name, AllowedExtensions allowed) {
        return await_save_dialog(app.dialogs(), name, allowed);
    };
    // The guarded write, which blocks on file I/O and syncs, runs on the runtime's blocking pool
    // rather than on the task's thread.
    services.write_file
        = [runtime](std::function<Status()> write) { return runtime->on_blocking_pool(std::move(write)); };
    return services;
}

// Takes the workspace function as a template argument so each command below is one line and every
// command takes the same path.
template <asio::awaitable<Answer> (*Work)(const std::string&, const WorkspaceFileServices&)>
Task with_text_argument(Call& call, std::string_view key)
{
    auto argument = call.arguments().text(key);
    // A missing or non-text argument answers its own error before any service is built.
    if (!argument)
        co_return fail(argument.error());
    // Kept in this frame: Work receives it by reference, and it stays valid because Work is
    // awaited right here.
    const auto services = services_of(call);
    co_return co_await Work(*argument, services);
}

Task file_open(Call& call)
{
    return with_text_argument<workspace_file_open>(call, "id");
}
Task media_reveal(Call& call)
{
    return with_text_argument<workspace_media_reveal>(call, "id");
}
Task media_download(Call& call)
{
    return with_text_argument<workspace_media_download>(call, "id");
}
Task export_conversation(Call& call)
{
    return with_text_argument<workspace_export_conversation>(call, "text");
}

// The names here are the ones the front end calls the commands by.
constexpr commands::Command kCommands[] = {
    commands::task_command("workspace_file_open", file_open),
    commands::task_command("workspace_media_reveal", media_reveal),
    commands::task_command("workspace_media_download", media_download),
    commands::task_command("workspace_export_conversation", export_conversation),
};

} // namespace

std::span<const commands::Command> workspace_file_commands()
{
    return kCommands;
}

} // namespace kivo::media
