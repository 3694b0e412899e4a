// The GTK message and open dialogs on a real display: found among the top-level windows, checked
// through their own widgets, and answered the way their buttons would.

#include "context/app_context.h"
#include "dialog_session.h"
#include "window_shell/builder.h"
#include "window_shell/gtk/gtk_backend.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <functional>
#include <optional>

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;
using namespace window_shell;

// The labels of the dialog's buttons, left to right.
std::vector<std::string> button_labels(GtkWidget* dialog)
{
    std::vector<std::string> labels;
    // The widget for response 0 is one of the dialog's buttons, so its parent is the container
    // holding them all; a dialog with no response-0 button yields an empty list.
    GtkWidget* first = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 0);
    if (!first)
        return labels;
    GtkWidget* area = gtk_widget_get_parent(first);
    // gtk_container_get_children returns a new list that the caller frees, but not the widgets in
    // it, so only g_list_free is needed after the loop.
    GList* children = gtk_container_get_children(GTK_CONTAINER(area));
    for (GList* child = children; child; child = child->next)
        if (GTK_IS_BUTTON(child->data))
            labels.emplace_back(gtk_button_get_label(GTK_BUTTON(child->data)));
    g_list_free(children);
    return labels;
}

class GtkPageDialogs : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every test stops here unless kPrivateSession holds, before the display is even checked.
        ASSERT_TRUE(kPrivateSession);
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "DISPLAY is not set: the dialogs need a display (run under xvfb-run)";
    }

    // Runs the app; at Ready `open` shows a dialog whose answer ends the app (through the
    // `done` it is given), and `step` runs every tick until then, returning true once it acted.
    void run(std::function<void(App&, std::function<void()> done)> open, std::function<bool(App&)> step)
    {
        // Each call builds a fresh app on the GTK backend, so one test's dialogs and timers start
        // from a new app.
        auto backend = make_gtk_backend();
        Builder builder;
        context::AppContext context;
        context.config.identifier = "com.orvetta.kivo.dialog-test";
        auto app = builder.build(*backend, context, {}, {});
        // ASSERT_TRUE returns from run on a failed build, so neither `open` nor `step` runs and
        // the caller's checks see their initial values.
        ASSERT_TRUE(app) << app.error();
        // Drive is the state shared by the Ready handler and the timer, which gets it only as a
        // gpointer; it lives on this stack frame, so the timer must be removed before run returns.
        struct Drive {
            App* app;
            std::function<bool(App&)> step;
            int tick = 0;
            bool answered = false;
            bool acted = false;
            guint source = 0;
        } drive { app->get(), std::move(step) };
        (*app)->run([&](App& app, RunEvent& event) {
            if (event.kind() != RunEventKind::Ready)
                return;
            // The `done` handed to `open` marks the answer and exits with 0; a test's dialog
            // callback calls it after storing what it got.
            open(app, [&drive] {
                drive.answered = true;
                drive.app->exit(0);
            });
            // The timer fires every kPollMs milliseconds and keeps returning G_SOURCE_CONTINUE, so
            // its id stays valid for the g_source_remove after the loop.
            drive.source = g_timeout_add(
                kPollMs,
                [](gpointer data) -> gboolean {
                    auto* drive = static_cast<Drive*>(data);
                    // After the answer the timer does nothing more, even if the loop takes further
                    // ticks to stop.
                    if (drive->answered)
                        return G_SOURCE_CONTINUE;
                    // After kGiveUpTicks ticks with no answer the test fails and the app exits
                    // with 1; `answered` stays false, so the final check fails too.
                    if (++drive->tick > kGiveUpTicks) {
                        ADD_FAILURE() << "the dialog did not answer";
                        drive->app->exit(1);
                        return G_SOURCE_CONTINUE;
                    }
                    // `step` is retried each tick until it returns true once, then never called
                    // again, so it acts on the dialog only once.
                    if (!drive->acted)
                        drive->acted = drive->step(*drive->app);
                    return G_SOURCE_CONTINUE;
                },
                &drive);
        });
        // Drive is about to go out of scope, so the timer that points at it must not fire again.
        if (drive.source)
            g_source_remove(drive.source);
        EXPECT_TRUE(drive.answered);
    }
};

TEST_F(GtkPageDialogs, AMessageShowsItsButtonsWithTheFirstAsDefaultAtTheRightAndAnswersThePressedOne)
{
    // The outer optional stays empty if the callback never runs; the inner one is empty when the
    // message was dismissed instead of answered with a button index.
    std::optional<std::optional<std::size_t>> pressed;
    std::vector<std::string> labels;
    std::string text;
    std::string title;
    int default_response = -100;
    run(
        [&](App& app, std::function<void()> done) {
            MessageDialogOptions options;
            options.title = "Leave";
            // The percent signs check that the text is shown exactly as given, not treated as a
            // format string.
            options.message = "Save the draft? 100% %s";
            options.kind = MessageKind::Warning;
            options.buttons = { "Yes", "No_way", "Cancel" };
            app.dialogs().show_message(options, [&, done](std::optional<std::size_t> index) {
                pressed = index;
                done();
            });
        },
        [&](App&) {
            GtkWidget* dialog = toplevel_of_type(GTK_TYPE_MESSAGE_DIALOG);
            // Returning false until the dialog is among the top-level windows makes the timer try
            // again on the next tick.
            if (!dialog)
                return false;
            labels = button_labels(dialog);
            gchar* shown = nullptr;
            // g_object_get hands back its own copy of the string, which is why it is freed right
            // after being copied into `text`.
            g_object_get(dialog, "text", &shown, nullptr);
            text = shown ? shown : "";
            g_free(shown);
            title = gtk_window_get_title(GTK_WINDOW(dialog));
            GtkWidget* yes = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 0);
            // Gives 0 only when the button for response 0, the first option "Yes", holds the
            // default.
            default_response = yes && gtk_widget_has_default(yes) ? 0 : -1;
            // Response 1 is the button for the second option, "No_way", so the callback must
            // report index 1.
            gtk_dialog_response(GTK_DIALOG(dialog), 1);
            return true;
        });
    // The container lists the buttons in the reverse of the options' order, so the first option,
    // "Yes", comes last.
    EXPECT_EQ(labels, (std::vector<std::string> { "Cancel", "No_way", "Yes" }));
    EXPECT_EQ(text, "Save the draft? 100% %s");
    EXPECT_EQ(title, "Leave");
    EXPECT_EQ(default_response, 0);
    ASSERT_TRUE(pressed.has_value());
    EXPECT_EQ(*pressed, std::optional<std::size_t>(1));
    // Once the answer has come, no message dialog is left among the top-level windows.
    EXPECT_EQ(toplevel_of_type(GTK_TYPE_MESSAGE_DIALOG), nullptr);
}

TEST_F(GtkPageDialogs, ClosingAMessageIsADismissal)
{
    std::optional<std::optional<std::size_t>> pressed;
    run(
        [&](App& app, std::function<void()> done) {
            MessageDialogOptions options;
            options.message = "Hello";
            options.buttons = { "Ok" };
            app.dialogs().show_message(options, [&, done](std::optional<std::size_t> index) {
                pressed = index;
                done();
            });
        },
        [](App&) {
            GtkWidget* dialog = toplevel_of_type(GTK_TYPE_MESSAGE_DIALOG);
            if (dialog)
                gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
            return dialog != nullptr;
        });
    ASSERT_TRUE(pressed.has_value());
    EXPECT_FALSE(pressed->has_value());
}

TEST_F(GtkPageDialogs, AnOpenDialogPicksFoldersOrManyFilesAsAskedAndCancellingPicksNothing)
{
    TempDir dir;
    // The canonical path is compared with the folder the chooser reports, which may have resolved
    // links in the temporary path.
    const fs::path folder = fs::canonical(dir.path());
    struct Case {
        OpenTarget target;
        OpenSelection selection;
        GtkFileChooserAction action;
        bool multiple;
        int filters;
    };
    // A folder pick with many selections expects no filters, while a one-file pick expects both
    // filters given in the options.
    const std::vector<Case> cases {
        { OpenTarget::Folders, OpenSelection::Many, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, true, 0 },
        { OpenTarget::Files, OpenSelection::One, GTK_FILE_CHOOSER_ACTION_OPEN, false, 2 },
    };
    // Each case runs a whole app of its own and opens one dialog.
    for (const auto& c : cases) {
        std::optional<std::vector<DialogLocation>> picked;
        // These start at values that differ from what the case expects (SAVE matches neither
        // action), so a step that never read the dialog fails the checks.
        GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_SAVE;
        bool multiple = !c.multiple;
        int filters = -1;
        std::string title;
        run(
            [&](App& app, std::function<void()> done) {
                OpenDialogOptions options;
                options.title = "Pick";
                options.starting_folder = folder;
                options.target = c.target;
                options.selection = c.selection;
                options.filters = { { "Text", { "md" } }, { "All", { "*" } } };
                app.dialogs().show_open(options, [&, done](std::vector<DialogLocation> locations) {
                    picked = std::move(locations);
                    done();
                });
            },
            [&](App&) {
                GtkWidget* dialog = toplevel_of_type(GTK_TYPE_FILE_CHOOSER_DIALOG);
                if (!dialog)
                    return false;
                GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
                gchar* current = gtk_file_chooser_get_current_folder(chooser);
                const bool there = current && fs::path(current) == folder;
                g_free(current);
                // The folder is set once the dialog has loaded it.
                if (!there)
                    return false;
                action = gtk_file_chooser_get_action(chooser);
                multiple = gtk_file_chooser_get_select_multiple(chooser);
                GSList* list = gtk_file_chooser_list_filters(chooser);
                filters = static_cast<int>(g_slist_length(list));
                g_slist_free(list);
                title = gtk_window_get_title(GTK_WINDOW(dialog));
                // Cancelling must still call the callback, with an empty list, which is what
                // picked->empty() checks.
                gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
                return true;
            });
        EXPECT_EQ(action, c.action);
        EXPECT_EQ(multiple, c.multiple);
        EXPECT_EQ(filters, c.filters);
        EXPECT_EQ(title, "Pick");
        ASSERT_TRUE(picked.has_value());
        EXPECT_TRUE(picked->empty());
    }
}

} // namespace
} // namespace kivo::testing
