// The GTK save dialog on a real display: found among the top-level windows and driven the way
// a user would, through its own widgets.

#include "context/app_context.h"
#include "dialog_session.h"
#include "window_shell/builder.h"
#include "window_shell/gtk/gtk_backend.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;
using namespace window_shell;

// The members below are filled in by the step that `choose` returns and checked by each test after
// run returns.
class GtkSaveDialog : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kPrivateSession);
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "DISPLAY is not set: the dialog needs a display (run under xvfb-run)";
        // Canonical, so it compares equal to the folder the chooser reports back.
        m_folder = fs::canonical(m_dir.path());
    }

    // Runs the app; at Ready a save dialog opens, and `step` is called every tick with the tick
    // number until the dialog has answered. Answers what the dialog reported.
    std::optional<std::optional<DialogLocation>> run(std::function<bool(App&, int)> step)
    {
        auto backend = make_gtk_backend();
        Builder builder;
        context::AppContext context;
        context.config.identifier = "com.orvetta.kivo.dialog-test";
        auto app = builder.build(*backend, context, {}, {});
        // A failed build is recorded as a test failure, and no dialog is shown.
        if (!app) {
            ADD_FAILURE() << app.error();
            return std::nullopt;
        }
        struct Drive {
            App* app;
            std::function<bool(App&, int)> step;
            int tick = 0;
            std::optional<std::optional<DialogLocation>> answer = {};
            guint source = 0;
        } drive { app->get(), std::move(step) };
        (*app)->run([&drive](App& app, RunEvent& event) {
            if (event.kind() != RunEventKind::Ready)
                return;
            SaveDialogOptions options;
            options.default_name = "Conversation.md";
            options.filters.push_back({ "File", { "md", "txt" } });
            // The callback stores the location, then exits with 0, which ends the loop and lets
            // run return it.
            app.dialogs().show_save(options, [&drive](std::optional<DialogLocation> location) {
                drive.answer = std::move(location);
                drive.app->exit(0);
            });
            drive.source = g_timeout_add(
                kPollMs,
                [](gpointer data) -> gboolean {
                    auto* drive = static_cast<Drive*>(data);
                    // Once an answer is stored, the timer stops calling the step, even if the loop
                    // takes further ticks to end.
                    if (drive->answer)
                        return G_SOURCE_CONTINUE;
                    if (++drive->tick > kGiveUpTicks) {
                        ADD_FAILURE() << "the dialog did not answer";
                        drive->app->exit(1);
                        return G_SOURCE_CONTINUE;
                    }
                    (void)drive->step(*drive->app, drive->tick);
                    return G_SOURCE_CONTINUE;
                },
                &drive);
        });
        // The loop has ended; the next test's loop must not run this one's steps.
        if (drive.source)
            g_source_remove(drive.source);
        return drive.answer;
    }

    // Checks the dialog, then chooses `name` in the test's folder and accepts; a confirmation
    // that comes up is accepted too.
    std::function<bool(App&, int)> choose(std::string name)
    {
        // `stage` lives in the mutable lambda held by the std::function, so it keeps its value
        // from one tick to the next.
        return [this, name, stage = 0](App&, int) mutable {
            // The confirmation is looked for first because the file chooser is still open while it
            // is up; seeing it is what sets m_confirmed.
            if (GtkWidget* confirm = toplevel_of_type(GTK_TYPE_MESSAGE_DIALOG)) {
                m_confirmed = true;
                gtk_dialog_response(GTK_DIALOG(confirm), GTK_RESPONSE_ACCEPT);
                return true;
            }
            GtkWidget* dialog = toplevel_of_type(GTK_TYPE_FILE_CHOOSER_DIALOG);
            if (!dialog)
                return false;
            GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
            // Stage 0 records the default name, the filter names and whether overwrite
            // confirmation is on, before the step changes anything, then moves the chooser to the
            // test's folder.
            if (stage == 0) {
                gchar* current = gtk_file_chooser_get_current_name(chooser);
                m_default_name = current ? current : "";
                g_free(current);
                GSList* filters = gtk_file_chooser_list_filters(chooser);
                for (GSList* f = filters; f; f = f->next)
                    m_filter_names.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
                g_slist_free(filters);
                m_overwrite_confirmation = gtk_file_chooser_get_do_overwrite_confirmation(chooser);
                gtk_file_chooser_set_current_folder(chooser, m_folder.c_str());
                stage = 1;
                return false;
            }
            // Changing the folder does not show at once, so stage 1 waits until the chooser
            // reports m_folder before typing the name.
            if (stage == 1) {
                gchar* folder = gtk_file_chooser_get_current_folder(chooser);
                const bool there = folder && fs::path(folder) == m_folder;
                g_free(folder);
                if (!there)
                    return false;
                gtk_file_chooser_set_current_name(chooser, name.c_str());
                stage = 2;
                return false;
            }
            if (stage == 2) {
                // Accepting happens only once; stage 3 then just waits, so accept is never sent
                // twice.
                gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
                stage = 3;
            }
            // Stays until the answer or the confirmation comes.
            return false;
        };
    }

    // The temporary folder lives as long as the fixture, so files written by a test stay in place
    // until its run has finished.
    TempDir m_dir;
    fs::path m_folder;
    std::string m_default_name;
    std::vector<std::string> m_filter_names;
    bool m_overwrite_confirmation = false;
    bool m_confirmed = false;
};

TEST_F(GtkSaveDialog, OffersOneFilterAndTheDefaultNameAndReportsTheChosenPath)
{
    // Talk.md does not exist yet, so accepting gives its full path in m_folder and no confirmation
    // is asked.
    auto answer = run(choose("Talk.md"));
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ((*answer)->kind, DialogLocation::Kind::Path);
    EXPECT_EQ((*answer)->text, (m_folder / "Talk.md").string());
    EXPECT_EQ(m_default_name, "Conversation.md");
    EXPECT_EQ(m_filter_names, std::vector<std::string> { "File" });
    EXPECT_TRUE(m_overwrite_confirmation);
    EXPECT_FALSE(m_confirmed);
}

TEST_F(GtkSaveDialog, AsksBeforeReplacingAnExistingFile)
{
    // Writing the file first means accepting its name brings up the replace confirmation, which
    // `choose` accepts.
    std::ofstream(m_folder / "Existing.md") << "old";
    auto answer = run(choose("Existing.md"));
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ((*answer)->text, (m_folder / "Existing.md").string());
    EXPECT_TRUE(m_confirmed);
}

TEST_F(GtkSaveDialog, CancellingAnswersDismissed)
{
    // Cancelling the chooser must still call the callback, with an empty location.
    auto answer = run([](App&, int) {
        GtkWidget* dialog = toplevel_of_type(GTK_TYPE_FILE_CHOOSER_DIALOG);
        if (dialog)
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        return dialog != nullptr;
    });
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->has_value());
}

TEST_F(GtkSaveDialog, AnOpenDialogAnswersDismissedWhenTheAppEnds)
{
    bool was_shown = false;
    auto answer = run([&was_shown](App& app, int) {
        if (!toplevel_of_type(GTK_TYPE_FILE_CHOOSER_DIALOG))
            return false;
        was_shown = true;
        // Ending the app while the chooser is still open must still call its callback, with a
        // dismissal.
        app.exit(0);
        return true;
    });
    EXPECT_TRUE(was_shown);
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->has_value());
    // Ending the app also takes the chooser off the top-level windows.
    EXPECT_EQ(toplevel_of_type(GTK_TYPE_FILE_CHOOSER_DIALOG), nullptr);
}

} // namespace
} // namespace kivo::testing
