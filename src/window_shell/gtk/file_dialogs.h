#pragma once

#include "window_shell/dialogs.h"
#include "window_shell/gtk/main_queue.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

struct _GtkWidget;

namespace kivo::window_shell::gtk {

// The native dialogs of the GTK backend: GtkFileChooserNative for files, GtkMessageDialog for
// messages, each shown without a nested loop and answered from its "response" signal.
class GtkDialogs final : public Dialogs, public std::enable_shared_from_this<GtkDialogs> {
public:
    using FindToplevel = std::function<_GtkWidget*(const std::string& label)>;
    GtkDialogs(std::shared_ptr<MainQueue> queue, FindToplevel find_toplevel);
    ~GtkDialogs() override;

    void show_save(SaveDialogOptions options, SaveDialogAnswer answer) override;
    void show_message(MessageDialogOptions options, MessageDialogAnswer answer) override;
    void show_open(OpenDialogOptions options, OpenDialogAnswer answer) override;

    // Main thread, at Exit: closes every open dialog, each answering as dismissed.
    void close_all();

    // A dialog built on the main thread (a GtkNativeDialog or a GtkDialog, one reference held)
    // and how it answers from its response.
    struct Presented {
        void* dialog = nullptr;
        std::function<void(void* dialog, int response)> answer;
    };

private:
    struct Shown;
    using Build = std::function<Presented(_GtkWidget* parent)>;
    void enqueue(std::function<void()> dismiss, const std::optional<std::string>& owner, Build build);
    void present(std::uint64_t id, const std::optional<std::string>& owner, const Build& build);
    static void on_response(void* dialog, int response, void* data);

    std::shared_ptr<MainQueue> m_queue;
    FindToplevel m_find_toplevel;
    OpenDialogs m_open;
    // Main thread only: the dialogs shown and not yet answered, each with a reference held.
    std::map<std::uint64_t, void*> m_shown;
};

} // namespace kivo::window_shell::gtk
