#include "media/workspace_file_commands.h"

#include "media/save_dialog.h"
#include "media/workspace_files.h"
#include "window_shell/plugins/opener.h"

namespace kivo::media {

namespace {

using commands::Answer;
using commands::Call;
using commands::Shape;

// The app's opener and dialogs behind the commands' services.
WorkspaceFileServices services_of(Call& call)
{
    WorkspaceFileServices services;
    auto* opener = dynamic_cast<window_shell::OpenerPlugin*>(call.app.plugin(window_shell::OpenerPlugin::kName));
    window_shell::App& app = call.app;
    services.open_file = [opener, &app](const std::filesystem::path& path) -> Status {
        if (!opener)
            return fail("no opener");
        return opener->open_path(app, path);
    };
    services.reveal_file = [opener, &app](const std::filesystem::path& path) -> Status {
        if (!opener)
            return fail("no opener");
        return opener->reveal_path(app, path);
    };
    services.save_dialog = [runtime = call.services.runtime, &app](std::string_view name, AllowedExtensions allowed) {
        return await_save_dialog(*runtime, app.dialogs(), name, allowed);
    };
    return services;
}

template <Result<nlohmann::ordered_json> (*Work)(const std::string&, const WorkspaceFileServices&)>
Answer with_text_argument(Call& call, std::string_view key)
{
    auto argument = call.arguments().text(key);
    if (!argument)
        return fail(argument.error());
    return Work(*argument, services_of(call));
}

Answer file_open(Call& call)
{
    return with_text_argument<workspace_file_open>(call, "id");
}
Answer media_reveal(Call& call)
{
    return with_text_argument<workspace_media_reveal>(call, "id");
}
Answer media_download(Call& call)
{
    return with_text_argument<workspace_media_download>(call, "id");
}
Answer export_conversation(Call& call)
{
    return with_text_argument<workspace_export_conversation>(call, "text");
}

constexpr commands::Command kCommands[] = {
    { "workspace_file_open", Shape::Task, file_open },
    { "workspace_media_reveal", Shape::Task, media_reveal },
    { "workspace_media_download", Shape::Task, media_download },
    { "workspace_export_conversation", Shape::Task, export_conversation },
};

} // namespace

std::span<const commands::Command> workspace_file_commands()
{
    return kCommands;
}

} // namespace kivo::media
