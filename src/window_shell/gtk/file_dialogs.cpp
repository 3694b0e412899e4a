#include "window_shell/gtk/file_dialogs.h"

#include <gtk/gtk.h>

#include <string>

namespace kivo::window_shell::gtk {

namespace {

// GTK 3 patterns match case-sensitively: "md" becomes "*.[mM][dD]".
std::string case_blind_pattern(const std::string& extension)
{
    std::string pattern = "*.";
    for (const char c : extension) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter) {
            if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\')
                pattern += '\\';
            pattern += c;
            continue;
        }
        const char lower = static_cast<char>(c | 0x20);
        const char upper = static_cast<char>(lower - 'a' + 'A');
        pattern += '[';
        pattern += lower;
        pattern += upper;
        pattern += ']';
    }
    return pattern;
}

} // namespace

// What the "response" handler needs: the owner of the dialogs and the dialog's own answer.
struct GtkDialogs::Shown {
    std::weak_ptr<GtkDialogs> owner;
    std::uint64_t id = 0;
    std::shared_ptr<SaveDialogAnswer> answer;
};

GtkDialogs::GtkDialogs(std::shared_ptr<MainQueue> queue, FindToplevel find_toplevel)
    : m_queue(std::move(queue))
    , m_find_toplevel(std::move(find_toplevel))
{
}

GtkDialogs::~GtkDialogs()
{
    m_open.close_all();
    for (auto& [id, dialog] : m_shown)
        g_object_unref(dialog);
}

void GtkDialogs::show_save(SaveDialogOptions options, SaveDialogAnswer answer)
{
    auto shared_answer = std::make_shared<SaveDialogAnswer>(std::move(answer));
    const auto id = m_open.add([shared_answer] { (*shared_answer)(std::nullopt); });
    if (!id)
        return;
    // GTK is for the main thread only.
    m_queue->post([weak = weak_from_this(), id = *id, options = std::move(options), shared_answer] {
        if (auto self = weak.lock())
            self->present(id, options, shared_answer);
    });
}

void GtkDialogs::present(std::uint64_t id, const SaveDialogOptions& options, std::shared_ptr<SaveDialogAnswer> answer)
{
    if (!m_open.is_open(id))
        return;
    GtkWindow* parent = nullptr;
    if (options.owner && m_find_toplevel)
        parent = GTK_WINDOW(m_find_toplevel(*options.owner));
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        options.title ? options.title->c_str() : nullptr, parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // GTK 3 does not ask before replacing a file unless told to; the user expects the question.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (options.starting_folder)
        gtk_file_chooser_set_current_folder(chooser, options.starting_folder->c_str());
    gtk_file_chooser_set_current_name(chooser, options.default_name.c_str());
    for (const auto& filter : options.filters) {
        GtkFileFilter* native = gtk_file_filter_new();
        gtk_file_filter_set_name(native, filter.name.c_str());
        for (const auto& extension : filter.extensions)
            gtk_file_filter_add_pattern(native, case_blind_pattern(extension).c_str());
        gtk_file_chooser_add_filter(chooser, native);
    }
    auto* shown = new Shown { weak_from_this(), id, std::move(answer) };
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(&GtkDialogs::on_response), shown,
        [](gpointer data, GClosure*) { delete static_cast<Shown*>(data); }, GConnectFlags(0));
    m_shown.emplace(id, dialog);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void GtkDialogs::on_response(GtkFileChooserNative* dialog, int response, void* data)
{
    auto* shown = static_cast<Shown*>(data);
    std::optional<DialogLocation> location;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
            if (gchar* path = g_file_get_path(file)) {
                location = DialogLocation { DialogLocation::Kind::Path, path };
                g_free(path);
            } else if (gchar* uri = g_file_get_uri(file)) {
                location = DialogLocation { DialogLocation::Kind::Url, uri };
                g_free(uri);
            }
            g_object_unref(file);
        }
    }
    const std::uint64_t id = shown->id;
    auto answer = shown->answer;
    if (auto self = shown->owner.lock()) {
        if (auto found = self->m_shown.find(id); found != self->m_shown.end()) {
            self->m_shown.erase(found);
            // Let go of the dialog once its signal has finished, not from inside it.
            g_idle_add(
                [](gpointer held) {
                    g_object_unref(held);
                    return G_SOURCE_REMOVE;
                },
                dialog);
        }
        if (self->m_open.finish(id))
            (*answer)(std::move(location));
    }
}

void GtkDialogs::close_all()
{
    auto shown = std::exchange(m_shown, {});
    for (auto& [id, dialog] : shown) {
        // The handler's data goes with the signal; the answer comes from the registry below.
        g_signal_handlers_disconnect_matched(
            dialog, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, reinterpret_cast<gpointer>(&GtkDialogs::on_response), nullptr);
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
        g_object_unref(dialog);
    }
    m_open.close_all();
}

} // namespace kivo::window_shell::gtk
