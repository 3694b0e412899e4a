#include "dialog_windows.h"

#include "x11_window.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace kivo::e2e {

namespace {

using namespace std::chrono_literals;

// What a command prints, its trailing newline dropped.
std::string output_of(const std::string& command)
{
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe))
            text.append(buffer, got);
        ::pclose(pipe);
    }
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

} // namespace

std::vector<std::string> dialog_windows(pid_t pid)
{
    std::vector<std::string> found;
    std::istringstream ids(output_of("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null"));
    for (std::string id; std::getline(ids, id);)
        if (!id.empty() && output_of("xdotool getwindowname " + id + " 2>/dev/null") != "Kivo")
            found.push_back(id);
    return found;
}

bool answer_dialog(pid_t pid, const DialogAnswer& answer)
{
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
        const auto windows = dialog_windows(pid);
        if (!windows.empty()) {
            const std::string& id = windows.front();
            // This dialog goes away once it has answered (the page may open the next at once).
            const auto open = [&] {
                const auto now = dialog_windows(pid);
                return std::find(now.begin(), now.end(), id) != now.end();
            };
            const auto closes_within = [&](int ticks) {
                for (int i = 0; i < ticks && open(); ++i)
                    std::this_thread::sleep_for(50ms);
                return !open();
            };
            if (answer.action == DialogAnswer::Action::PressKey) {
                // A mapped message dialog has its buttons and its default: the key can go at once.
                if (!press_x11_key(std::stoul(id), answer.text.c_str()))
                    return false;
                return closes_within(200);
            }
            // Give the file chooser its first frame and the name field its focus.
            std::this_thread::sleep_for(500ms);
            std::system(("xdotool windowfocus --sync " + id + " 2>/dev/null").c_str());
            if (answer.action == DialogAnswer::Action::Cancel) {
                std::system("xdotool key Escape");
                return closes_within(200);
            }
            std::system(("xdotool key " + answer.prefix).c_str());
            std::system(("xdotool type --delay 5 '" + answer.text + "'").c_str());
            // The location field may take the first Return for its completion; a user presses again.
            for (int attempt = 0; attempt < 3; ++attempt) {
                if (!open() || std::system(("xdotool windowfocus --sync " + id + " 2>/dev/null").c_str()) != 0)
                    break;
                std::system("xdotool key Return");
                if (closes_within(60))
                    return true;
            }
            return closes_within(200);
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

} // namespace kivo::e2e
