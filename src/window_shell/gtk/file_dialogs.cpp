/*
 * Shows save, open and message dialogs on the main thread and turns each response into the
 * caller's answer. A request is first registered in m_open with a dismiss callback that gives an
 * empty answer. It is then posted to the main queue, where present builds the dialog under its
 * optional parent window, connects "response" with a heap Shown, and keeps one reference in
 * m_shown. on_response removes the dialog from m_shown, releases it on a later idle turn, and
 * calls the answer only if the registry still holds the request open. close_all disconnects and
 * destroys every shown dialog before closing the registry.
 */
#include "window_shell/gtk/file_dialogs.h"

#include <gtk/gtk.h>

#include <string>

namespace kivo::window_shell::gtk {

namespace {

// GTK 3 patterns match case-sensitively: "md" becomes "*.[mM][dD]". "*" stands for every file.
std::string case_blind_pattern(const std::string& extension)
{
    if (extension == "*")
        return "*";
    std::string pattern = "*.";
    for (const char c : extension) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter) {
            // Glob characters are preceded by a backslash, and other non-letters go in unchanged:
            // "tar.gz" becomes "*.[tT][aA][rR].[gG][zZ]".
            if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\')
                pattern += '\\';
            pattern += c;
            continue;
        }
        // Setting bit 0x20 lowercases an ASCII letter, for example 'M' (0x4D) to 'm' (0x6D); a
        // lowercase letter is unchanged.
        const char lower = static_cast<char>(c | 0x20);
        const char upper = static_cast<char>(lower - 'a' + 'A');
        pattern += '[';
        pattern += lower;
        pattern += upper;
        pattern += ']';
    }
    return pattern;
}

// A local path is preferred and the URI is the fallback; a file with neither gives nullopt.
std::optional<DialogLocation> location_of(GFile* file)
{
    std::optional<DialogLocation> location;
    if (gchar* path = g_file_get_path(file)) {
        location = DialogLocation { DialogLocation::Kind::Path, path };
        g_free(path);
    } else if (gchar* uri = g_file_get_uri(file)) {
        location = DialogLocation { DialogLocation::Kind::Url, uri };
        g_free(uri);
    }
    return location;
}

GtkFileChooserNative* new_file_chooser(const std::optional<std::string>& title, GtkWidget* parent,
    GtkFileChooserAction action, const std::optional<std::filesystem::path>& starting_folder,
    const std::vector<FileFilter>& filters)
{
    // The two null labels leave GTK's default accept and cancel buttons.
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title ? title->c_str() : nullptr, parent ? GTK_WINDOW(parent) : nullptr, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (starting_folder)
        gtk_file_chooser_set_current_folder(chooser, starting_folder->c_str());
    for (const auto& filter : filters) {
        GtkFileFilter* native = gtk_file_filter_new();
        gtk_file_filter_set_name(native, filter.name.c_str());
        for (const auto& extension : filter.extensions)
            gtk_file_filter_add_pattern(native, case_blind_pattern(extension).c_str());
        gtk_file_chooser_add_filter(chooser, native);
    }
    return dialog;
}

GtkMessageType message_type(MessageKind kind)
{
    // Info, and any value not listed, falls through to GTK_MESSAGE_INFO.
    switch (kind) {
    case MessageKind::Warning:
        return GTK_MESSAGE_WARNING;
    case MessageKind::Error:
        return GTK_MESSAGE_ERROR;
    case MessageKind::Info:
        break;
    }
    return GTK_MESSAGE_INFO;
}

// Drops the held reference once the signal has finished, not from inside it; a message dialog
// is a window of its own and is destroyed too.
void release_later(void* dialog)
{
    g_idle_add(
        [](gpointer held) {
            // A GtkFileChooserNative is not a widget, so only message dialogs are destroyed; both
            // lose the held reference.
            if (GTK_IS_WIDGET(held))
                gtk_widget_destroy(GTK_WIDGET(held));
            g_object_unref(held);
            return G_SOURCE_REMOVE;
        },
        dialog);
}

} // namespace

// What the "response" handler needs: the owner of the dialogs and the dialog's own answer.
struct GtkDialogs::Shown {
    // Weak, so a response that arrives after the GtkDialogs is gone does nothing.
    std::weak_ptr<GtkDialogs> owner;
    // The key shared by m_open and m_shown.
    std::uint64_t id = 0;
    std::function<void(void* dialog, int response)> answer;
};

GtkDialogs::GtkDialogs(std::shared_ptr<MainQueue> queue, FindToplevel find_toplevel)
    : m_queue(std::move(queue))
    , m_find_toplevel(std::move(find_toplevel))
{
}

GtkDialogs::~GtkDialogs()
{
    // Unlike close_all, the dialogs are not destroyed here; only the held references are dropped
    // after the registry is closed.
    m_open.close_all();
    for (auto& [id, dialog] : m_shown)
        g_object_unref(dialog);
}

void GtkDialogs::show_save(SaveDialogOptions options, SaveDialogAnswer answer)
{
    // Shared by the dismiss closure and the response closure, since either may be the one to
    // answer.
    auto shared_answer = std::make_shared<SaveDialogAnswer>(std::move(answer));
    // Copied first because options is moved into the build lambda in the same call, and the order
    // in which arguments are evaluated is unspecified.
    auto owner = options.owner;
    enqueue([shared_answer] { (*shared_answer)(std::nullopt); }, owner,
        [options = std::move(options), shared_answer](GtkWidget* parent) {
            GtkFileChooserNative* dialog = new_file_chooser(
                options.title, parent, GTK_FILE_CHOOSER_ACTION_SAVE, options.starting_folder, options.filters);
            GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
            // GTK 3 does not ask before replacing a file unless told to; the user expects the question.
            gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
            gtk_file_chooser_set_current_name(chooser, options.default_name.c_str());
            return Presented { dialog, [shared_answer](void* shown, int response) {
                                  std::optional<DialogLocation> location;
                                  // Any response but accept, such as cancel or closing the dialog,
                                  // answers nullopt.
                                  if (response == GTK_RESPONSE_ACCEPT) {
                                      if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(shown))) {
                                          location = location_of(file);
                                          g_object_unref(file);
                                      }
                                  }
                                  (*shared_answer)(std::move(location));
                              } };
        });
}

void GtkDialogs::show_open(OpenDialogOptions options, OpenDialogAnswer answer)
{
    auto shared_answer = std::make_shared<OpenDialogAnswer>(std::move(answer));
    auto owner = options.owner;
    enqueue([shared_answer] { (*shared_answer)({}); }, owner,
        [options = std::move(options), shared_answer](GtkWidget* parent) {
            // Folder selection takes no filters.
            const bool folders = options.target == OpenTarget::Folders;
            GtkFileChooserNative* dialog = new_file_chooser(options.title, parent,
                folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, options.starting_folder,
                folders ? std::vector<FileFilter> {} : options.filters);
            gtk_file_chooser_set_select_multiple(
                GTK_FILE_CHOOSER(dialog), options.selection == OpenSelection::Many ? TRUE : FALSE);
            return Presented { dialog, [shared_answer](void* shown, int response) {
                                  std::vector<DialogLocation> picked;
                                  if (response == GTK_RESPONSE_ACCEPT) {
                                      GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(shown));
                                      for (GSList* at = files; at; at = at->next) {
                                          // A file with neither a path nor a URI is left out, so
                                          // the vector may be shorter than the selection.
                                          if (auto location = location_of(G_FILE(at->data)))
                                              picked.push_back(std::move(*location));
                                      }
                                      g_slist_free_full(files, g_object_unref);
                                  }
                                  (*shared_answer)(std::move(picked));
                              } };
        });
}

void GtkDialogs::show_message(MessageDialogOptions options, MessageDialogAnswer answer)
{
    auto shared_answer = std::make_shared<MessageDialogAnswer>(std::move(answer));
    auto owner = options.owner;
    enqueue([shared_answer] { (*shared_answer)(std::nullopt); }, owner,
        [options = std::move(options), shared_answer](GtkWidget* parent) {
            // The text is an argument of "%s", never a format of its own.
            // Not destroyed with its window: it would go unanswered, holding its place until Exit.
            GtkWidget* dialog = gtk_message_dialog_new(parent ? GTK_WINDOW(parent) : nullptr, GtkDialogFlags(0),
                message_type(options.kind), GTK_BUTTONS_NONE, "%s", options.message.c_str());
            // A toplevel belongs to GTK; the reference held here is ours.
            g_object_ref(dialog);
            // Without a title the dialog gets an empty one.
            gtk_window_set_title(GTK_WINDOW(dialog), options.title ? options.title->c_str() : "");
            // Modal only over a parent; a dialog with no owner blocks nothing.
            gtk_window_set_modal(GTK_WINDOW(dialog), parent ? TRUE : FALSE);
            // Plain labels: a page's "_" is no mnemonic. Added last first, so the first is at the right.
            for (std::size_t i = options.buttons.size(); i-- > 0;) {
                GtkWidget* button = gtk_button_new_with_label(options.buttons[i].c_str());
                gtk_widget_set_can_default(button, TRUE);
                gtk_widget_show(button);
                gtk_dialog_add_action_widget(GTK_DIALOG(dialog), button, static_cast<int>(i));
            }
            if (!options.buttons.empty())
                gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
            const std::size_t count = options.buttons.size();
            return Presented { dialog, [shared_answer, count](void* shown, int response) {
                                  // Hidden at once; the widget is destroyed on a later idle turn
                                  // by release_later.
                                  gtk_widget_hide(GTK_WIDGET(shown));
                                  std::optional<std::size_t> pressed;
                                  // Negative responses, such as the window being closed, and
                                  // out-of-range ids answer nullopt.
                                  if (response >= 0 && static_cast<std::size_t>(response) < count)
                                      pressed = static_cast<std::size_t>(response);
                                  (*shared_answer)(pressed);
                              } };
        });
}

void GtkDialogs::enqueue(std::function<void()> dismiss, const std::optional<std::string>& owner, Build build)
{
    // No id means the request was not registered, and nothing is posted.
    const auto id = m_open.add(std::move(dismiss));
    if (!id)
        return;
    // GTK is for the main thread only.
    m_queue->post([weak = weak_from_this(), id = *id, owner, build = std::move(build)] {
        if (auto self = weak.lock())
            self->present(id, owner, build);
    });
}

void GtkDialogs::present(std::uint64_t id, const std::optional<std::string>& owner, const Build& build)
{
    // A request closed before its turn came is never built.
    if (!m_open.is_open(id))
        return;
    GtkWidget* parent = nullptr;
    // A missing owner or a lookup that finds nothing leaves the dialog without a parent.
    if (owner && m_find_toplevel)
        parent = m_find_toplevel(*owner);
    Presented presented = build(parent);
    // Deleted by the closure notify when the handler is disconnected or the dialog is finalized.
    auto* shown = new Shown { weak_from_this(), id, std::move(presented.answer) };
    g_signal_connect_data(
        presented.dialog, "response", G_CALLBACK(&GtkDialogs::on_response), shown,
        [](gpointer data, GClosure*) { delete static_cast<Shown*>(data); }, GConnectFlags(0));
    // m_shown owns one reference: the native chooser's own, or the extra one taken for a message
    // dialog.
    m_shown.emplace(id, presented.dialog);
    if (GTK_IS_NATIVE_DIALOG(presented.dialog))
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(presented.dialog));
    else
        gtk_window_present(GTK_WINDOW(presented.dialog));
}

void GtkDialogs::on_response(void* dialog, int response, void* data)
{
    // Read before anything is released, because the handler's data may go with the dialog.
    auto* shown = static_cast<Shown*>(data);
    const std::uint64_t id = shown->id;
    // Copied: the handler's data may go with the dialog.
    auto answer = shown->answer;
    auto self = shown->owner.lock();
    if (!self)
        return;
    // Removing the entry here means close_all will not destroy this dialog a second time.
    if (auto found = self->m_shown.find(id); found != self->m_shown.end()) {
        self->m_shown.erase(found);
        release_later(dialog);
    }
    // finish fails when the request was already dismissed, and then the answer is not called.
    if (self->m_open.finish(id))
        answer(dialog, response);
}

void GtkDialogs::close_all()
{
    // Swapped out so m_shown is empty while the dialogs are torn down.
    auto shown = std::exchange(m_shown, {});
    for (auto& [id, dialog] : shown) {
        // The handler's data goes with the signal; the answer comes from the registry below.
        g_signal_handlers_disconnect_matched(
            dialog, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, reinterpret_cast<gpointer>(&GtkDialogs::on_response), nullptr);
        // Destroyed, then the reference held in m_shown is dropped.
        if (GTK_IS_NATIVE_DIALOG(dialog))
            gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
        else
            gtk_widget_destroy(GTK_WIDGET(dialog));
        g_object_unref(dialog);
    }
    // Also closes requests still queued, which present then skips because they are no longer open.
    m_open.close_all();
}

} // namespace kivo::window_shell::gtk
