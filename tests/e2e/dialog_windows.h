#pragma once

// Driving the program's native dialogs from outside, as a user would, with the keyboard.

#include <string>
#include <sys/types.h>
#include <vector>

namespace kivo::e2e {

// The visible top-level windows of the program other than its main window "Kivo" (X ids).
[[nodiscard]] std::vector<std::string> dialog_windows(pid_t pid);

// How the next dialog is answered: a whole path typed into its name or location field and
// Return, Escape, or one key pressed through XTest.
struct DialogAnswer {
    enum class Action { TypePath, Cancel, PressKey };
    Action action = Action::Cancel;
    // The path to type or the key to press ("Return").
    std::string text = {};
    // Typed before the path: "ctrl+a" selects the name of a save dialog, "ctrl+l" opens the
    // location field of an open dialog.
    std::string prefix = "ctrl+a";
};

// Waits for the program's next dialog, answers it, and waits until that dialog has gone; false
// when none came or it stayed.
[[nodiscard]] bool answer_dialog(pid_t pid, const DialogAnswer& answer);

} // namespace kivo::e2e
