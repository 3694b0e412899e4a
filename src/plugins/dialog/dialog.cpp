/*
 * Turns the page's dialog commands into native message, open and save dialogs. Each handler binds
 * its JSON arguments into an options struct with the helpers below. Binding refuses unknown names,
 * wrong types and texts over the byte limits. The handler then reserves a place in the shared open
 * count and hands the options to the app's dialog service. The service's callback releases the
 * place and answers a copy of the call whose body is emptied, so the page gets its reply only when
 * the dialog closes.
 */
#include "plugins/dialog/dialog.h"

#include "window_shell/app.h"
#include "window_shell/argument_binding.h"
#include "window_shell/group_commands.h"
#include "window_shell/window.h"

#include <array>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace kivo::window_shell {

namespace {

// Maps the `kind` text to its MessageKind; the match is exact, so `Info` or `INFO` is refused by
// bind_kind.
constexpr std::array<std::pair<std::string_view, MessageKind>, 3> kKinds { {
    { "info", MessageKind::Info },
    { "warning", MessageKind::Warning },
    { "error", MessageKind::Error },
} };

// The affirmative button first; a dismissed dialog answers the last.
const std::array<std::pair<std::string_view, std::vector<std::string>>, 4> kButtonSets { {
    { "Ok", { "Ok" } },
    { "OkCancel", { "Ok", "Cancel" } },
    { "YesNo", { "Yes", "No" } },
    { "YesNoCancel", { "Yes", "No", "Cancel" } },
} };

// Wording shared by every length error: longer_than(20000, 16384) gives "text of 20000 bytes,
// longer than the limit of 16384 bytes".
std::string longer_than(std::size_t size, std::size_t limit)
{
    return "text of " + std::to_string(size) + " bytes, longer than the limit of " + std::to_string(limit) + " bytes";
}

// A text argument of at most `limit` bytes.
Result<std::optional<std::string>> bind_limited_text(
    const ArgumentBinder& arguments, std::string_view key, std::size_t limit)
{
    // A missing key gives an empty optional, while a binder error such as a wrong type returns at
    // once through the macro.
    KIVO_ASSIGN_OR_RETURN(auto text, arguments.optional_text(key));
    // The size is counted in bytes, not characters, so a title of 400 three-byte characters is
    // 1200 bytes and exceeds the 1024 limit.
    if (text && text->size() > limit)
        return fail(arguments.failure(key, longer_than(text->size(), limit)));
    return text;
}

Result<std::optional<std::string>> bind_title(const ArgumentBinder& arguments)
{
    return bind_limited_text(arguments, "title", kMaxDialogTitleBytes);
}

Result<MessageKind> bind_kind(const ArgumentBinder& arguments)
{
    KIVO_ASSIGN_OR_RETURN(auto kind, arguments.optional_text("kind"));
    // An absent kind shows as information.
    if (!kind)
        return MessageKind::Info;
    for (const auto& [name, value] : kKinds)
        if (name == *kind)
            return value;
    // Anything else, an empty text included, is an error that quotes the value found.
    return fail(arguments.failure("kind", "unknown kind `" + *kind + "`, expected `info`, `warning` or `error`"));
}

// Accepts no value, one of the set names, or a list of custom labels, and always returns at least
// one label, which the message handler relies on when it answers the last label for a dismissed
// dialog.
Result<std::vector<std::string>> bind_buttons(const ArgumentBinder& arguments)
{
    KIVO_ASSIGN_OR_RETURN(auto buttons, arguments.optional_value("buttons"));
    // Without `buttons` the dialog has a single Ok button.
    if (!buttons)
        return kButtonSets.front().second;
    if (buttons->is_string()) {
        const auto name = buttons->get<std::string>();
        for (const auto& [set, labels] : kButtonSets)
            if (set == name)
                return labels;
        return fail(arguments.failure(
            "buttons", "unknown buttons `" + name + "`, expected `Ok`, `OkCancel`, `YesNo`, `YesNoCancel` or labels"));
    }
    std::vector<std::string> labels;
    if (buttons->is_array()) {
        // The count is checked before any label, so a list of 9 labels fails even when every label
        // is valid.
        if (buttons->size() > kMaxDialogButtons)
            return fail(arguments.failure("buttons",
                std::to_string(buttons->size()) + " labels, more than the limit of "
                    + std::to_string(kMaxDialogButtons)));
        for (const auto& label : *buttons) {
            // Each label must be a non-empty text; the first one that is not stops binding with a
            // description of it.
            if (!label.is_string() || label.get<std::string>().empty())
                return fail(arguments.failure(
                    "buttons", "invalid label: " + describe_json_value(label) + ", expected a text that is not empty"));
            const auto& text = label.get_ref<const std::string&>();
            // Length is checked per label in bytes: a 300-byte label fails against the 256 limit.
            if (text.size() > kMaxDialogButtonBytes)
                return fail(arguments.failure("buttons", "label " + longer_than(text.size(), kMaxDialogButtonBytes)));
            labels.push_back(text);
        }
    }
    // Reached with no labels either for an empty list or for a value that is neither text nor
    // list, such as a number; both get the same type error.
    if (labels.empty())
        return fail(arguments.failure("buttons",
            "invalid type: " + describe_json_value(*buttons) + ", expected a button set or a list of labels"));
    return labels;
}

// An absent `filters` means no filters. Otherwise every entry must be an object with a text `name`
// and a list of text `extensions`, and the first entry or extension that breaks this is quoted in
// the error. An empty extensions list and repeated filters are kept as given.
Result<std::vector<FileFilter>> bind_filters(const ArgumentBinder& arguments)
{
    KIVO_ASSIGN_OR_RETURN(auto value, arguments.optional_value("filters"));
    std::vector<FileFilter> filters;
    if (!value)
        return filters;
    const auto invalid = [&](const nlohmann::json& found) {
        return fail(arguments.failure("filters",
            "invalid type: " + describe_json_value(found)
                + ", expected a list of {\"name\": text, \"extensions\": list of texts}"));
    };
    if (!value->is_array())
        return invalid(*value);
    for (const auto& entry : *value) {
        // A non-object entry yields end() for both lookups, so it fails the check below like an
        // object missing its keys.
        const auto name = entry.is_object() ? entry.find("name") : entry.end();
        const auto extensions = entry.is_object() ? entry.find("extensions") : entry.end();
        if (name == entry.end() || !name->is_string() || extensions == entry.end() || !extensions->is_array())
            return invalid(entry);
        FileFilter filter { name->get<std::string>(), {} };
        for (const auto& extension : *extensions) {
            if (!extension.is_string())
                return invalid(extension);
            filter.extensions.push_back(extension.get<std::string>());
        }
        filters.push_back(std::move(filter));
    }
    return filters;
}

// A `defaultPath` names a folder to start in, a file name to offer, or both: an existing folder
// is the folder; any other absolute path is a folder and a name; a relative one is a name.
struct StartingPoint {
    // Empty when the path is relative or absent.
    std::optional<std::filesystem::path> folder;
    // Empty when the path names an existing folder or is absent.
    std::string name;
};

// Examples: an existing "/home/u/docs" gives folder "/home/u/docs" and no name;
// "/home/u/report.txt" gives folder "/home/u" and name "report.txt"; "report.txt" gives no folder
// and name "report.txt".
Result<StartingPoint> bind_default_path(const ArgumentBinder& arguments)
{
    KIVO_ASSIGN_OR_RETURN(auto text, arguments.optional_text("defaultPath"));
    StartingPoint start;
    // An absent or empty `defaultPath` leaves both parts empty.
    if (!text || text->empty())
        return start;
    const std::filesystem::path path(*text);
    // With the error_code overload a failed lookup, such as a missing or unreadable path, returns
    // false instead of throwing, so that path is treated as a folder and a name.
    std::error_code error;
    if (path.is_absolute() && std::filesystem::is_directory(path, error))
        start.folder = path;
    else if (path.is_absolute())
        start.folder = path.parent_path();
    // The name is skipped only when the whole path became the folder, that is for an existing
    // folder.
    if (!start.folder || *start.folder != path)
        start.name = path.filename().string();
    return start;
}

} // namespace

// Answered by each handler when reserve() refuses, with the cap written out.
std::string too_many_dialogs_text()
{
    return "Too many dialogs are open: at most " + std::to_string(kMaxOpenPageDialogs) + " at once";
}

// The page's dialogs that have not answered yet.
struct DialogPlugin::OpenCount {
    // Dialogs shown and not yet answered; it stays between zero and kMaxOpenPageDialogs because
    // each release follows one successful reserve.
    std::atomic<std::size_t> open { 0 };

    [[nodiscard]] bool reserve()
    {
        // On failure compare_exchange_weak reloads `now`, so the cap is checked again before each
        // retry: two callers that both see 3 cannot both pass, since one makes it 4 and the other
        // then sees 4 and is refused.
        std::size_t now = open.load();
        do {
            if (now >= kMaxOpenPageDialogs)
                return false;
        } while (!open.compare_exchange_weak(now, now + 1));
        return true;
    }
    // Called once per successful reserve, from the dialog's answer callback.
    void release() { --open; }
};

// The handlers and the pending answer callbacks each copy this pointer, so the count outlives the
// plugin while a dialog is still open.
DialogPlugin::DialogPlugin()
    : m_open(std::make_shared<OpenCount>())
{
}

DialogPlugin::~DialogPlugin() = default;

namespace {

// The copy of a call that a dialog's answer holds; the arguments are bound already.
GroupCall answer_later(const GroupCall& call)
{
    // The copy keeps what answer() needs; the body is replaced by an empty object because the
    // options were already bound from it, so a 16 KiB message is not held while the dialog is
    // open.
    GroupCall later = call;
    later.invoke.body = nlohmann::json::object();
    return later;
}

Result<MessageDialogOptions> bind_message(const GroupCall& call)
{
    const ArgumentBinder arguments(call.command, call.invoke.body);
    MessageDialogOptions options;
    // `message` is the only required key here, limited to kMaxDialogMessageBytes.
    KIVO_ASSIGN_OR_RETURN(options.message, arguments.text("message"));
    if (options.message.size() > kMaxDialogMessageBytes)
        return fail(arguments.failure("message", longer_than(options.message.size(), kMaxDialogMessageBytes)));
    KIVO_ASSIGN_OR_RETURN(options.title, bind_title(arguments));
    KIVO_ASSIGN_OR_RETURN(options.kind, bind_kind(arguments));
    KIVO_ASSIGN_OR_RETURN(options.buttons, bind_buttons(arguments));
    // The dialog is owned by the window that made the call, identified by its label.
    options.owner = call.invoke.window->label();
    return options;
}

Result<OpenDialogOptions> bind_open(const GroupCall& call)
{
    const ArgumentBinder arguments(call.command, call.invoke.body);
    OpenDialogOptions options;
    KIVO_ASSIGN_OR_RETURN(options.title, bind_title(arguments));
    KIVO_ASSIGN_OR_RETURN(auto start, bind_default_path(arguments));
    // Open dialogs take only the folder part of `defaultPath`; a name it carries is not used.
    options.starting_folder = std::move(start.folder);
    KIVO_ASSIGN_OR_RETURN(options.filters, bind_filters(arguments));
    KIVO_ASSIGN_OR_RETURN(auto directory, arguments.optional_boolean("directory"));
    KIVO_ASSIGN_OR_RETURN(auto multiple, arguments.optional_boolean("multiple"));
    // Both flags default to false, which picks a single file.
    options.target = directory.value_or(false) ? OpenTarget::Folders : OpenTarget::Files;
    options.selection = multiple.value_or(false) ? OpenSelection::Many : OpenSelection::One;
    options.owner = call.invoke.window->label();
    return options;
}

Result<SaveDialogOptions> bind_save(const GroupCall& call)
{
    const ArgumentBinder arguments(call.command, call.invoke.body);
    SaveDialogOptions options;
    KIVO_ASSIGN_OR_RETURN(options.title, bind_title(arguments));
    KIVO_ASSIGN_OR_RETURN(auto start, bind_default_path(arguments));
    options.starting_folder = std::move(start.folder);
    // Save dialogs use both parts, offering the name inside the folder.
    options.default_name = std::move(start.name);
    KIVO_ASSIGN_OR_RETURN(options.filters, bind_filters(arguments));
    options.owner = call.invoke.window->label();
    return options;
}

} // namespace

void DialogPlugin::add_group_commands(GroupCommands& groups)
{
    // Each handler binds, takes a place under the cap, and leaves the answer to the dialog.
    groups.add(kName, "message", [open = m_open](GroupCall& call) {
        // Binding happens before reserve(), so a malformed call never takes a place.
        auto options = bind_message(call);
        if (!options)
            return call.answer(fail(std::move(options.error())));
        if (!open->reserve())
            return call.answer(fail(too_many_dialogs_text()));
        // The labels are copied out before the options are moved into the dialog, since the
        // callback maps the pressed index back to a label.
        const auto buttons = options->buttons;
        call.app.dialogs().show_message(
            std::move(*options), [open, buttons, later = answer_later(call)](std::optional<std::size_t> pressed) {
                // The place is released before the answer is sent.
                open->release();
                // A pressed index answers that label; a dismissed dialog answers the last, so
                // YesNoCancel closed without a press gives "Cancel" and Ok gives "Ok".
                later.answer(nlohmann::ordered_json(buttons.at(pressed.value_or(buttons.size() - 1))));
            });
    });
    groups.add(kName, "open", [open = m_open](GroupCall& call) {
        auto options = bind_open(call);
        if (!options)
            return call.answer(fail(std::move(options.error())));
        if (!open->reserve())
            return call.answer(fail(too_many_dialogs_text()));
        // Read before the options are moved, to shape the answer.
        const bool many = options->selection == OpenSelection::Many;
        call.app.dialogs().show_open(
            std::move(*options), [open, many, later = answer_later(call)](std::vector<DialogLocation> picked) {
                open->release();
                nlohmann::ordered_json answer = nullptr;
                // With `multiple` the answer is a list of texts, otherwise the first pick alone;
                // nothing picked answers null in both cases, not an empty list.
                if (many && !picked.empty()) {
                    answer = nlohmann::ordered_json::array();
                    for (const auto& location : picked)
                        answer.push_back(location.text);
                } else if (!picked.empty()) {
                    answer = picked.front().text;
                }
                later.answer(std::move(answer));
            });
    });
    groups.add(kName, "save", [open = m_open](GroupCall& call) {
        auto options = bind_save(call);
        if (!options)
            return call.answer(fail(std::move(options.error())));
        if (!open->reserve())
            return call.answer(fail(too_many_dialogs_text()));
        call.app.dialogs().show_save(
            std::move(*options), [open, later = answer_later(call)](std::optional<DialogLocation> chosen) {
                open->release();
                // The chosen location's text, or null when the dialog was dismissed.
                later.answer(chosen ? nlohmann::ordered_json(chosen->text) : nlohmann::ordered_json(nullptr));
            });
    });
}

} // namespace kivo::window_shell
