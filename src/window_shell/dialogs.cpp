/*
 * Keeps a registry of open dialogs so that each gets exactly one answer and all are dismissed at
 * exit, and turns "file" URLs into local paths. add stores a dismiss callback under a fresh id
 * until close_all has run. finish removes an id so the caller may answer. close_all marks the
 * registry closed, takes the whole map and runs every stored dismiss.
 */
#include "window_shell/dialogs.h"

#include <glib.h>

namespace kivo::window_shell {

std::optional<std::uint64_t> OpenDialogs::add(std::function<void()> dismiss)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_closed) {
            const std::uint64_t id = m_next++;
            m_open.emplace(id, std::move(dismiss));
            return id;
        }
    }
    // Runs outside the lock once the registry has closed, so a dialog started after exit still
    // gets its one answer.
    dismiss();
    return std::nullopt;
}

bool OpenDialogs::finish(std::uint64_t id)
{
    std::lock_guard lock(m_mutex);
    // Only the first finish of an id erases it, so a second call, or one after close_all, returns
    // false.
    return m_open.erase(id) == 1;
}

bool OpenDialogs::is_open(std::uint64_t id) const
{
    std::lock_guard lock(m_mutex);
    return m_open.contains(id);
}

void OpenDialogs::close_all()
{
    std::map<std::uint64_t, std::function<void()>> open;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        open.swap(m_open);
    }
    // Answered outside the lock: an answer may start another dialog, which is then dismissed too.
    for (auto& [id, dismiss] : open)
        dismiss();
}

std::optional<std::filesystem::path> local_path_from_file_url(std::string_view url)
{
    const std::string text(url);
    // An embedded NUL would cut the C string short and parse a different URL.
    if (text.find('\0') != std::string::npos)
        return std::nullopt;
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(text.c_str(), &host, nullptr);
    std::optional<std::filesystem::path> local;
    const bool local_host = host == nullptr || *host == '\0' || std::string_view(host) == "localhost";
    if (path && local_host)
        local = std::filesystem::path(path);
    g_free(path);
    g_free(host);
    return local;
}

} // namespace kivo::window_shell
