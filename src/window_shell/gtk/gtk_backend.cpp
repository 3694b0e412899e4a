#include "window_shell/gtk/gtk_backend.h"

#include "window_shell/gtk/gtk_app.h"

#include <gtk/gtk.h>

namespace kivo::window_shell {

namespace {

class GtkBackend final : public Backend {
public:
    Result<std::unique_ptr<App>> build(AppParts parts) override
    {
        (void)gtk::catch_end_signals();
        if (!gtk_init_check(nullptr, nullptr)) {
            // Name the display that was tried, so a wrong one is told from none at all.
            for (const char* variable : { "WAYLAND_DISPLAY", "DISPLAY" })
                if (const auto display = parts.environment.get(variable); display && !display->empty())
                    return fail("cannot open a display: GTK could not be initialised (" + std::string(variable) + "="
                        + *display + ")");
            return fail("cannot open a display: GTK could not be initialised (is DISPLAY set?)");
        }
        auto app = std::make_unique<gtk::GtkApp>(std::move(parts));
        KIVO_TRY(app->set_up());
        return std::unique_ptr<App>(std::move(app));
    }
};

} // namespace

void catch_end_signals()
{
    (void)gtk::catch_end_signals();
}

std::unique_ptr<Backend> make_gtk_backend()
{
    return std::make_unique<GtkBackend>();
}

} // namespace kivo::window_shell
