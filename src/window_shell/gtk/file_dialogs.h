#pragma once

#include "window_shell/dialogs.h"
#include "window_shell/gtk/main_queue.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

struct _GtkWidget;
struct _GtkFileChooserNative;

namespace kivo::window_shell::gtk {

// The native file dialogs of the GTK backend: GtkFileChooserNative, shown without a nested loop
// and answered from its "response" signal.
class GtkDialogs final : public Dialogs, public std::enable_shared_from_this<GtkDialogs> {
public:
    using FindToplevel = std::function<_GtkWidget*(const std::string& label)>;
    GtkDialogs(std::shared_ptr<MainQueue> queue, FindToplevel find_toplevel);
    ~GtkDialogs() override;

    void show_save(SaveDialogOptions options, SaveDialogAnswer answer) override;

    // Main thread, at Exit: closes every open dialog, each answering as dismissed.
    void close_all();

private:
    struct Shown;
    void present(std::uint64_t id, const SaveDialogOptions& options, std::shared_ptr<SaveDialogAnswer> answer);
    static void on_response(_GtkFileChooserNative* dialog, int response, void* data);

    std::shared_ptr<MainQueue> m_queue;
    FindToplevel m_find_toplevel;
    OpenDialogs m_open;
    // Main thread only: the native dialogs shown and not yet answered, each with a reference held.
    std::map<std::uint64_t, _GtkFileChooserNative*> m_shown;
};

} // namespace kivo::window_shell::gtk
