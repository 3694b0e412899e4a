#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::window_shell {

struct FileFilter {
    std::string name;
    // Without the leading dot.
    std::vector<std::string> extensions;
};

struct SaveDialogOptions {
    std::optional<std::string> title;
    std::optional<std::filesystem::path> starting_folder;
    // Label of the window the dialog belongs to; none: no owner.
    std::optional<std::string> owner;
    std::string default_name;
    std::vector<FileFilter> filters;
};

// Where the user chose to save, as the dialog reports it: a path, or a URL when it knows no path.
struct DialogLocation {
    enum class Kind { Path, Url };
    Kind kind = Kind::Path;
    std::string text;
};

// None: the user dismissed the dialog.
using SaveDialogAnswer = std::function<void(std::optional<DialogLocation>)>;

enum class MessageKind { Info, Warning, Error };

struct MessageDialogOptions {
    std::optional<std::string> title;
    std::string message;
    MessageKind kind = MessageKind::Info;
    // The button labels, the affirmative one first; shown right to left, so it sits at the right.
    // The first is the default button.
    std::vector<std::string> buttons;
    std::optional<std::string> owner;
};

// The index into the options' buttons of the one pressed; none: the user closed the dialog.
using MessageDialogAnswer = std::function<void(std::optional<std::size_t>)>;

enum class OpenTarget { Files, Folders };
enum class OpenSelection { One, Many };

struct OpenDialogOptions {
    std::optional<std::string> title;
    std::optional<std::filesystem::path> starting_folder;
    std::optional<std::string> owner;
    OpenTarget target = OpenTarget::Files;
    OpenSelection selection = OpenSelection::One;
    // Files only; the dialog ignores them when it picks folders.
    std::vector<FileFilter> filters;
};

// What the user picked, in the dialog's order; empty: the user dismissed the dialog.
using OpenDialogAnswer = std::function<void(std::vector<DialogLocation>)>;

// The native dialogs of the window shell. The dialogs are not modal loops: each answers later
// through its callback, exactly once.
class Dialogs {
public:
    virtual ~Dialogs() = default;

    // From any thread; returns at once. The answer comes on the main thread when the user closes
    // the dialog, or as dismissed when the app ends first (at once when it has ended).
    virtual void show_save(SaveDialogOptions options, SaveDialogAnswer answer) = 0;
    // The same contract for a message with buttons and for picking existing files or folders.
    virtual void show_message(MessageDialogOptions options, MessageDialogAnswer answer) = 0;
    virtual void show_open(OpenDialogOptions options, OpenDialogAnswer answer) = 0;
};

// The dialogs that are open, so that each answers exactly once and all of them answer when the
// app ends. Thread-safe.
class OpenDialogs {
public:
    // Registers a dialog; `dismiss` answers it as dismissed. None when the app has ended: then
    // `dismiss` has already run.
    [[nodiscard]] std::optional<std::uint64_t> add(std::function<void()> dismiss);
    // True once for a dialog still open: the caller gives its answer.
    [[nodiscard]] bool finish(std::uint64_t id);
    [[nodiscard]] bool is_open(std::uint64_t id) const;
    // At Exit: every open dialog is answered as dismissed, and later ones at once.
    void close_all();

private:
    mutable std::mutex m_mutex;
    bool m_closed = false;
    std::uint64_t m_next = 1;
    std::map<std::uint64_t, std::function<void()>> m_open;
};

// A "file" URL with no host or the host "localhost" as a local path (percent-decoding
// included); none for anything else, and for a path that would hold a NUL byte.
[[nodiscard]] std::optional<std::filesystem::path> local_path_from_file_url(std::string_view url);

} // namespace kivo::window_shell
