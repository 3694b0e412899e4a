/*
 * Turns the shell's callback-based save dialog into an awaitable for coroutine tasks.
 * await_save_dialog hands the dialog a callback that owns a shared PendingSave, and
 * save_dialog_outcome converts the answer into a path, a dismissal or an error. The task is
 * resumed on its own executor. If the dialog drops the callback without answering, PendingSave's
 * destructor resumes the task with the unavailable error instead, so the task is never left
 * suspended and never resumed twice.
 */
#include "media/save_dialog.h"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

namespace kivo::media {

namespace {

// The suspended task's resumption, held by the dialog's answer alone: answers that are dropped
// unanswered resume it with "Save dialog unavailable".
template <class Handler> class PendingSave {
public:
    explicit PendingSave(Handler handler)
        : m_handler(std::move(handler))
    {
    }
    PendingSave(const PendingSave&) = delete;
    PendingSave& operator=(const PendingSave&) = delete;
    // Runs when the dialog's callback, the only owner, is destroyed; a handler still present means
    // no answer came.
    ~PendingSave()
    {
        if (m_handler)
            resume(fail(kSaveDialogUnavailable));
    }

    // On the task's own executor, never inside the dialog's callback.
    void resume(SaveDialogOutcome outcome)
    {
        if (!m_handler)
            return;
        // Taking the handler out first means a second resume, or the destructor after an answer,
        // finds nothing and does nothing.
        auto handler = std::move(*m_handler);
        m_handler.reset();
        auto executor = asio::get_associated_executor(handler);
        asio::post(executor, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
            std::move(handler)(std::move(outcome));
        });
    }

private:
    std::optional<Handler> m_handler;
};

} // namespace

SaveDialogOutcome save_dialog_outcome(const std::optional<window_shell::DialogLocation>& location)
{
    // A missing location is a dismissal: a success holding no path.
    if (!location)
        return std::optional<std::filesystem::path>();
    if (location->kind == window_shell::DialogLocation::Kind::Path) {
        // A NUL would cut the path short at the first system call.
        if (location->text.find('\0') != std::string::npos)
            return fail(kCannotSaveAtLocation);
        return std::optional<std::filesystem::path>(location->text);
    }
    auto path = window_shell::local_path_from_file_url(location->text);
    if (!path)
        return fail(kCannotSaveAtLocation);
    return std::optional<std::filesystem::path>(std::move(*path));
}

asio::awaitable<SaveDialogOutcome> await_save_dialog(
    window_shell::Dialogs& dialogs, std::string_view default_name, AllowedExtensions allowed)
{
    window_shell::SaveDialogOptions options;
    options.default_name = std::string(default_name);
    options.filters.push_back({ "File", std::vector<std::string>(allowed.begin(), allowed.end()) });
    // The initiation captures options by reference; it runs during this statement's co_await,
    // while options still lives in this frame.
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(SaveDialogOutcome)>(
        [&dialogs, &options](auto handler) {
            auto pending = std::make_shared<PendingSave<decltype(handler)>>(std::move(handler));
            dialogs.show_save(std::move(options),
                [pending = std::move(pending)](std::optional<window_shell::DialogLocation> location) {
                    pending->resume(save_dialog_outcome(location));
                });
        },
        asio::use_awaitable);
}

} // namespace kivo::media
