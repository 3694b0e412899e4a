/*
 * Installs, inspects and keeps current a copy of the command-line tool that ships beside the
 * running executable, placing it in the data directory's command folder with a JSON receipt of its
 * path, engine version and SHA-256. Every file is first examined without following links and
 * bounded in size, then opened and held to be that same device and inode before it is read. Each
 * write goes to a uniquely named staged file inside an open folder handle, is synced, renamed over
 * its target, and the folder is flushed. inspect_command_line_tool derives the status flags that
 * synchronize uses to do nothing, rewrite the receipt or run a full install, which re-inspects to
 * verify itself. CliFileSeams supplies process id, clock, rename and folder flush so that tests
 * can replace them.
 */
#include "engine/command_line_tool.h"

#include "platform/directory_entries.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/staged_files.h"
#include "support/sha256.h"
#include "support/strict_json.h"
#include "support/utf8.h"

#include <array>
#include <chrono>
#include <iostream>

namespace kivo::engine {

namespace fs = std::filesystem;

namespace {

// Named in every decoding error, so receipt faults read as faults of this record.
constexpr std::string_view kReceiptRecordName = "struct ManagedCliReceipt";
constexpr std::string_view kReceiptStagedPrefix = ".desktop-cli-receipt-";
constexpr std::string_view kCliStagedPrefix = ".kivo-install-";
// ".kivo-install-<pid>-<nanoseconds>-<attempt>", as staged_file_name makes it.
constexpr platform::StagedFileName kCliStagedName { .prefix = kCliStagedPrefix, .numbers = 2, .suffix = "" };
// ".desktop-cli-receipt-<pid>-<nanoseconds>-<attempt>".
constexpr platform::StagedFileName kReceiptStagedName { .prefix = kReceiptStagedPrefix, .numbers = 2, .suffix = "" };
// The data folder is owner-only when this code creates it; an existing folder keeps its mode.
constexpr unsigned kDataDirectoryMode = 0700;
constexpr unsigned kCommandDirectoryMode = 0755;
// Stages start owner-only; the tool's stage gets kInstalledToolMode before its move, while a
// receipt keeps this mode.
constexpr unsigned kStagedMode = 0600;
// Executable for everyone who may read it; set-id bits are never carried over.
constexpr unsigned kInstalledToolMode = 0755;

// The receipt's managed path and the status path both come through this lossy conversion, so they
// compare equal for the same path even when it is not valid UTF-8.
std::string path_text(const fs::path& path)
{
    return support::to_lossy_utf8(path.native());
}

std::string os_text(std::string_view step, const platform::OsError& error)
{
    return std::string(step) + ": " + error.text();
}

std::string labelled(std::string_view verb, std::string_view label, const platform::OsError& error)
{
    return std::string(verb) + std::string(label) + ": " + error.text();
}

// The entry examined without following links: absent, a regular file within 1..limit, or the
// texts of its caller.
struct EntryTexts {
    // Each caller supplies its own texts so that errors name the tool or the receipt.
    std::string inspect_prefix; // + OS error text
    std::string not_regular;
    std::string invalid_size;
};

// An entry that does not exist is an empty optional, not a failure; every other examine error
// fails. An empty file fails with invalid_size: with a limit of 100, sizes 0 and 101 are refused
// and 1 to 100 pass.
Result<std::optional<ExaminedFile>> examine_bounded(const fs::path& path, std::uint64_t limit, const EntryTexts& texts)
{
    const auto info = platform::examine(path, platform::Links::DontFollow);
    if (!info) {
        if (info.error().is_not_found())
            return std::optional<ExaminedFile>();
        return fail(texts.inspect_prefix + info.error().text());
    }
    // A FIFO or a device is no regular file either: reading one could hang or never end.
    if (!info->is_regular())
        return fail(texts.not_regular);
    if (info->size == 0 || info->size > limit)
        return fail(texts.invalid_size);
    return std::optional<ExaminedFile>(
        ExaminedFile { .size = info->size, .device = info->device, .inode = info->inode });
}

// Builds the three texts from a label; with the bundled label the size error reads "<label> has an
// invalid size".
EntryTexts tool_texts(std::string_view label)
{
    return { .inspect_prefix = "inspect " + std::string(label) + ": ",
        .not_regular = std::string(label) + " must be a regular file, not a link",
        .invalid_size = std::string(label) + " has an invalid size" };
}

// Opens the examined file without following a link and without blocking, and holds it to be that
// very regular file, still within the bounds.
Result<platform::File> open_examined(const fs::path& path, const ExaminedFile& examined, std::uint64_t limit,
    std::string_view open_prefix, const EntryTexts& texts)
{
    // The entry may change between examine and open; matching the opened file's device and inode
    // with the examined ones refuses a file swapped in meanwhile, and the size is checked again on
    // what was actually opened.
    auto file = platform::open_for_reading(path);
    if (!file)
        return fail(std::string(open_prefix) + file.error().text());
    const auto opened = file->info();
    if (!opened)
        return fail(std::string(open_prefix) + opened.error().text());
    if (!opened->is_regular() || opened->device != examined.device || opened->inode != examined.inode)
        return fail(texts.not_regular);
    if (opened->size == 0 || opened->size > limit)
        return fail(texts.invalid_size);
    return std::move(*file);
}

Result<platform::File> open_tool(const fs::path& path, const ExaminedFile& examined, std::string_view label)
{
    return open_examined(path, examined, kCliFileLimit, "open " + std::string(label) + ": ", tool_texts(label));
}

// One chunk, filled as far as the file allows: a short read of a regular file is legal.
Result<std::string> read_tool_chunk(const platform::File& file, std::string_view label)
{
    // A chunk shorter than kCliChunk is not the end; only an empty chunk is.
    auto chunk = file.read_up_to(kCliChunk);
    if (!chunk)
        return fail(labelled("read ", label, chunk.error()));
    return std::move(*chunk);
}

// A clock set before the epoch gives 0 rather than a wrapped unsigned value, so staged names can
// still be built.
std::uint64_t unix_nanoseconds_now()
{
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0)
        return 0;
    // The system clock counts in signed 64-bit nanoseconds, so the count fits.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

// Adapts rename_in to the replace seam's signature.
platform::OsResult<void> rename_over(
    const platform::DirectoryHandle& folder, std::string_view staged, std::string_view target)
{
    return platform::rename_in(folder, staged, target);
}

// The move is what makes the change; the folder flush after it only makes it durable, so its
// failure is logged and the change reported as done.
void sync_after_replace(const platform::DirectoryHandle& folder, std::string_view label, const CliFileSeams& seams)
{
    // A flush failure is only logged; the caller still reports success because the rename already
    // took effect.
    if (auto synced = seams.sync_folder(folder); !synced)
        std::cerr << "kivo: " << label << ": flushing the folder failed: " << synced.error().text() << '\n';
}

// An install killed mid-copy leaves its stage in `bin`; once its process has ended it is removed.
void remove_abandoned_cli_stages(const platform::DirectoryHandle& bin, const CliFileSeams& seams)
{
    (void)platform::remove_abandoned_staged_files(bin, kCliStagedName, seams.process_id());
}

// The open staged file and its name inside the folder; callers close the handle before moving or
// removing the entry.
struct StagedFile {
    platform::File file;
    std::string name;
};

// Creates the first free staged name of 32 attempts; `none_free` when all are taken.
Result<StagedFile> reserve_staged_file(const platform::DirectoryHandle& folder, std::string_view prefix,
    const CliFileSeams& seams, std::string_view create_step, std::string_view none_free)
{
    // Pid and time are read once, so the attempts differ only in their last number: pid 412 at 17
    // ns tries ".kivo-install-412-17-0", then "-1", up to the last attempt.
    const std::uint64_t nanoseconds = seams.unix_nanoseconds();
    const std::uint32_t pid = seams.process_id();
    for (unsigned attempt = 0; attempt < kStagedAttempts; ++attempt) {
        std::string name = staged_file_name(prefix, pid, nanoseconds, attempt);
        auto file = platform::create_new_file_in(folder, name, kStagedMode);
        if (file)
            return StagedFile { .file = std::move(*file), .name = std::move(name) };
        // Only a name that already exists moves on to the next attempt; any other create error
        // stops the reservation at once.
        if (file.error().code != EEXIST)
            return fail(os_text(create_step, file.error()));
    }
    return fail(none_free);
}

// Decodes ManagedCliReceipt while the text is parsed, so that its faults carry positions.
class ReceiptDecoder final : public support::StrictJsonHandler {
public:
    // Meaningful only after parsing succeeded; fields not yet filled keep their defaults.
    [[nodiscard]] ManagedCliReceipt receipt() const { return m_receipt; }

    bool null() override { return scalar("null"); }
    bool boolean(bool flag) override { return scalar(std::string("boolean `") + (flag ? "true" : "false") + "`"); }
    // The range test is passed along rather than applied here, so a number in the wrong place is
    // reported as a type error before any range error.
    bool number_integer(std::int64_t number) override
    {
        return integer("integer `" + std::to_string(number) + "`", number >= 0 && number <= 255, number);
    }
    bool number_unsigned(std::uint64_t number) override
    {
        // The low byte is passed along only to have a value; it is stored only when fits_u8 holds.
        // 300 is refused with "invalid value: integer `300`, expected u8".
        return integer(
            "integer `" + std::to_string(number) + "`", number <= 255, static_cast<std::int64_t>(number & 0xFF));
    }
    bool number_float(double, const std::string& literal) override
    {
        return scalar("floating point `" + literal + "`");
    }
    bool string(std::string& text) override
    {
        // The text is JSON-quoted for the error message, so control characters in it appear
        // escaped.
        const auto field = value_field("string " + nlohmann::json(text).dump());
        if (!field)
            return false;
        switch (*field) {
        case Field::ManagedPath:
            m_receipt.managed_path = std::move(text);
            break;
        case Field::BundledVersion:
            m_receipt.bundled_version = std::move(text);
            break;
        case Field::Sha256:
            m_receipt.sha256 = std::move(text);
            break;
        case Field::SchemaVersion:
            // The schema version must be a number; a string such as "1" is refused by type.
            return refuse("invalid type: string " + nlohmann::json(text).dump() + ", expected u8");
        case Field::Skipped:
            break;
        }
        return true;
    }
    bool start_object() override { return container("map", false); }
    bool start_array() override { return container("sequence", true); }
    // Only keys of the root object are tracked; keys inside nested values are left to the parser.
    bool key(std::string& name) override
    {
        if (m_depth != 1)
            return true;
        m_pending = field_named(name);
        // Unknown keys may repeat freely; each of the four record fields may appear once,
        // otherwise "duplicate field" is refused.
        if (m_pending != Field::Skipped) {
            auto& seen = m_seen[static_cast<std::size_t>(m_pending)];
            if (seen)
                return refuse("duplicate field `" + name + "`");
            seen = true;
        }
        return true;
    }
    bool end_object() override { return end(); }
    bool end_array() override { return end(); }

private:
    // Field order matches kFieldNames and the array form's element order, so element i fills Field
    // i; Skipped comes last and is never an element index.
    enum class Field { SchemaVersion, ManagedPath, BundledVersion, Sha256, Skipped };
    static constexpr std::array<std::string_view, 4> kFieldNames
        = { "schemaVersion", "managedPath", "bundledVersion", "sha256" };

    static Field field_named(std::string_view name)
    {
        for (std::size_t i = 0; i < kFieldNames.size(); ++i)
            if (name == kFieldNames[i])
                return static_cast<Field>(i);
        return Field::Skipped;
    }

    // Only the schema version is numeric; the other three fields expect strings.
    static std::string expectation(Field field) { return field == Field::SchemaVersion ? "u8" : "a string"; }

    // Which field a value at this point fills; refuses a value of the wrong kind for the record.
    std::optional<Field> value_field(const std::string& kind)
    {
        // At the root only a map or a sequence is accepted; anything else is refused as the wrong
        // type for the record.
        if (m_depth == 0) {
            if (kind != "map" && kind != "sequence") {
                refuse("invalid type: " + kind + ", expected " + std::string(kReceiptRecordName));
                return std::nullopt;
            }
            return Field::Skipped;
        }
        // Values nested below the root belong to a member being skipped, or to a field's container
        // already refused, so they fill nothing.
        if (m_depth > 1)
            return Field::Skipped;
        // In object form the field comes from the key just read.
        if (!m_root_is_array)
            return m_pending;
        // In array form the element count picks the field: the third element fills BundledVersion,
        // and a fifth element is refused.
        if (m_elements == kFieldNames.size()) {
            refuse("invalid length, expected " + std::string(kReceiptRecordName) + " with 4 elements");
            return std::nullopt;
        }
        m_seen[m_elements] = true;
        return static_cast<Field>(m_elements++);
    }

    // Null, booleans and floats fit no field, so they pass only where the value is being skipped.
    bool scalar(const std::string& kind)
    {
        const auto field = value_field(kind);
        if (!field)
            return false;
        // A named field given a scalar of the wrong kind is refused with the field's expected
        // type.
        if (*field != Field::Skipped)
            return refuse("invalid type: " + kind + ", expected " + expectation(*field));
        return true;
    }

    bool integer(const std::string& kind, bool fits_u8, std::int64_t number)
    {
        const auto field = value_field(kind);
        if (!field)
            return false;
        if (*field == Field::Skipped)
            return true;
        if (*field != Field::SchemaVersion)
            return refuse("invalid type: " + kind + ", expected a string");
        if (!fits_u8)
            return refuse("invalid value: " + kind + ", expected u8");
        m_receipt.schema_version = static_cast<std::uint8_t>(number);
        return true;
    }

    // value_field runs before the depth grows, so the root container is judged at depth 0 and a
    // nested one at depth 1.
    bool container(const std::string& kind, bool is_array)
    {
        const bool root = m_depth == 0;
        const auto field = value_field(kind);
        if (!field)
            return false;
        if (*field != Field::Skipped)
            return refuse("invalid type: " + kind + ", expected " + expectation(*field));
        // The root container decides between object and array form for the rest of the parse.
        if (root)
            m_root_is_array = is_array;
        ++m_depth;
        return true;
    }

    // Checks happen only when the root closes; nested closes just lower the depth.
    bool end()
    {
        if (--m_depth != 0)
            return true;
        // A short array is reported by its length before any field is named missing: [1, "p", "v"]
        // gives "invalid length 3".
        if (m_root_is_array && m_elements < kFieldNames.size())
            return refuse("invalid length " + std::to_string(m_elements) + ", expected "
                + std::string(kReceiptRecordName) + " with 4 elements");
        // Reports the first absent field in declared order, so an object lacking both sha256 and
        // managedPath names managedPath.
        for (std::size_t i = 0; i < kFieldNames.size(); ++i)
            if (!m_seen[i])
                return refuse("missing field `" + std::string(kFieldNames[i]) + "`");
        return true;
    }

    // Nesting of open containers; 1 while inside the root.
    std::size_t m_depth = 0;
    bool m_root_is_array = false;
    // The field named by the last root key, Skipped for unknown keys.
    Field m_pending = Field::Skipped;
    // Root array elements consumed so far, at most four.
    std::size_t m_elements = 0;
    // Indexed by Field; set by keys in object form and by elements in array form.
    std::array<bool, 4> m_seen {};
    ManagedCliReceipt m_receipt;
};

bool is_blank(std::string_view text)
{
    return support::trim_unicode_white_space(text).empty();
}

// Accepts exactly 64 hex digits in either case; the digest comparison in inspect ignores ASCII
// case to match.
bool is_hex_digest(std::string_view text)
{
    if (text.size() != 64)
        return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

const EntryTexts& receipt_texts()
{
    // Built once on first use and shared by every receipt read.
    static const EntryTexts texts { .inspect_prefix = "inspect Desktop CLI receipt: ",
        .not_regular = std::string(kReceiptNotRegular),
        .invalid_size = std::string(kReceiptInvalidSize) };
    return texts;
}

// A folder of the install: a real directory, or created when nothing is there.
Status ensure_real_directory(const fs::path& path, std::string_view label, unsigned mode)
{
    // An existing directory is accepted with whatever mode it has; the mode applies only when one
    // is created. A link, even to a directory, is refused because it is examined without
    // following.
    const auto info = platform::examine(path, platform::Links::DontFollow);
    if (info) {
        if (info->is_directory())
            return {};
        return fail(std::string(label) + " must be a real directory, not a link");
    }
    if (!info.error().is_not_found())
        return fail(labelled("inspect ", label, info.error()));
    if (auto made = platform::make_directory(path, mode); !made)
        return fail(labelled("create ", label, made.error()));
    return {};
}

// Holds only references; it must not outlive the install call that owns the file, stage and
// folder.
struct CopyContext {
    const platform::File& bundled;
    std::uint64_t expected_length;
    const fs::path& bundled_path;
    StagedFile& staged;
    const fs::path& installed_path;
    const platform::DirectoryHandle& command_directory;
};

Status finish_staged_cli_copy(CopyContext context, const CliFileSeams& seams)
{
    // Reads until an empty chunk, writing each chunk to the stage before counting it.
    std::uint64_t copied = 0;
    for (;;) {
        auto chunk = context.bundled.read_up_to(kCliChunk);
        if (!chunk)
            return fail(os_text("copy bundled Kivo CLI", chunk.error()));
        if (chunk->empty())
            break;
        if (auto written = context.staged.file.write_all(*chunk); !written)
            return fail(os_text("copy bundled Kivo CLI", written.error()));
        copied += chunk->size();
        // A file that grows while it is copied never ends: stop once it is past its length.
        if (copied > context.expected_length)
            break;
    }
    // A file that grew during the copy breaks out with more than expected: expecting 1000 bytes
    // and copying 1500 fails with kStagedIncomplete, as does one that shrank.
    if (copied != context.expected_length)
        return fail(kStagedIncomplete);
    // Mode and contents are both flushed before the stage is compared or moved into place.
    if (auto mode = platform::set_file_mode(context.staged.file, kInstalledToolMode); !mode)
        return fail(os_text("persist staged Kivo CLI", mode.error()));
    if (auto synced = context.staged.file.sync(); !synced)
        return fail(os_text("persist staged Kivo CLI", synced.error()));
    // The stage is compared by path with the bundled file, so any difference between what was
    // written and the bundled file now refuses the move.
    const auto staged_path = context.installed_path.parent_path() / context.staged.name;
    KIVO_ASSIGN_OR_RETURN(const bool same, files_have_same_content(context.bundled_path, staged_path));
    if (!same)
        return fail(kStagedMismatch);
    // The stage's handle is closed before it is renamed.
    context.staged.file = platform::File();
    // The rename within `bin` is the step that replaces any earlier installed tool; every failure
    // before it leaves that tool untouched.
    if (auto moved = seams.replace(context.command_directory, context.staged.name, kCliFileName); !moved)
        return fail(os_text(kCliReplaceLabel, moved.error()));
    sync_after_replace(context.command_directory, kCliReplaceLabel, seams);
    return {};
}

// Rewrites the receipt for an installed tool whose contents already equal the bundled one. The
// status is returned unchanged when there is no receipt, its path names another file, or the
// bundled tool is gone. When the installed file is gone or its digest differs from the bundled
// one, a fresh inspection is returned and nothing is written.
Result<CommandLineToolStatus> recover_receipt(const fs::path& executable, const fs::path& data_directory,
    const CommandLineToolStatus& status, const CliFileSeams& seams)
{
    KIVO_ASSIGN_OR_RETURN(const auto receipt, read_cli_receipt(data_directory));
    if (!receipt)
        return status;
    const fs::path installed = installed_cli_path(data_directory);
    if (receipt->managed_path != path_text(installed))
        return status;
    const auto bundled = bundled_cli_path(executable);
    if (!bundled)
        return status;
    KIVO_ASSIGN_OR_RETURN(const auto bundled_digest, hash_cli_file(*bundled, kBundledLabel));
    if (!bundled_digest)
        return status;
    KIVO_ASSIGN_OR_RETURN(const auto installed_digest, hash_cli_file(installed, kInstalledLabel));
    if (!installed_digest || *bundled_digest != *installed_digest)
        return inspect_command_line_tool(executable, data_directory);
    KIVO_TRY(write_cli_receipt(data_directory, installed, *installed_digest, seams));
    // The new receipt must make the status both current and managed, otherwise recovery fails.
    auto after = inspect_command_line_tool(executable, data_directory);
    if (!after.current || !after.managed)
        return fail(kRecoveryNotVerified);
    return after;
}

} // namespace

std::string engine_version()
{
    // White space around the compiled-in version text is dropped before it is shown or written to
    // a receipt.
    return std::string(support::trim_unicode_white_space(kEngineVersionText));
}

std::optional<fs::path> bundled_cli_path(const fs::path& executable)
{
    // A bare file name has no folder to look in, so there is no bundled path.
    if (!executable.has_parent_path())
        return std::nullopt;
    return executable.parent_path() / kCliFileName;
}

fs::path installed_cli_path(const fs::path& data_directory)
{
    return data_directory / kCommandDirectoryName / kCliFileName;
}

Result<std::optional<ExaminedFile>> inspect_cli_file(const fs::path& path, std::string_view label)
{
    return examine_bounded(path, kCliFileLimit, tool_texts(label));
}

// A missing file is an empty optional rather than a failure; size and link checks run before
// reading.
Result<std::optional<std::string>> hash_cli_file(const fs::path& path, std::string_view label)
{
    KIVO_ASSIGN_OR_RETURN(const auto examined, inspect_cli_file(path, label));
    if (!examined)
        return std::optional<std::string>();
    KIVO_ASSIGN_OR_RETURN(const auto file, open_tool(path, *examined, label));
    support::Sha256 hash;
    std::uint64_t total = 0;
    for (;;) {
        KIVO_ASSIGN_OR_RETURN(const auto chunk, read_tool_chunk(file, label));
        if (chunk.empty())
            break;
        // The running total keeps a file grown past kCliFileLimit after open from being hashed
        // without end.
        total += chunk.size();
        // A file that grows while it is read would never end.
        if (total > kCliFileLimit)
            return fail(tool_texts(label).invalid_size);
        hash.update(chunk);
    }
    return std::optional<std::string>(hash.finish_hex());
}

// A missing file or a size difference answers false without reading. Otherwise chunks are compared
// in step, and equality holds only when both files reach their end in the same round.
Result<bool> files_have_same_content(const fs::path& first, const fs::path& second)
{
    KIVO_ASSIGN_OR_RETURN(const auto first_examined, inspect_cli_file(first, kBundledLabel));
    if (!first_examined)
        return false;
    KIVO_ASSIGN_OR_RETURN(const auto second_examined, inspect_cli_file(second, kInstalledLabel));
    if (!second_examined)
        return false;
    if (first_examined->size != second_examined->size)
        return false;
    KIVO_ASSIGN_OR_RETURN(const auto first_file, open_tool(first, *first_examined, kBundledLabel));
    KIVO_ASSIGN_OR_RETURN(const auto second_file, open_tool(second, *second_examined, kInstalledLabel));
    std::uint64_t total = 0;
    for (;;) {
        KIVO_ASSIGN_OR_RETURN(const auto a, read_tool_chunk(first_file, kBundledLabel));
        KIVO_ASSIGN_OR_RETURN(const auto b, read_tool_chunk(second_file, kInstalledLabel));
        if (a != b)
            return false;
        if (a.empty())
            return true;
        total += a.size();
        if (total > kCliFileLimit)
            return fail(tool_texts(kBundledLabel).invalid_size);
    }
}

nlohmann::ordered_json cli_status_json(const CommandLineToolStatus& status)
{
    // Key order is fixed by ordered_json, so the page sees the same key order each time.
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["path"] = status.path;
    json["bundledVersion"] = status.bundled_version;
    json["available"] = status.available;
    json["installed"] = status.installed;
    json["current"] = status.current;
    json["managed"] = status.managed;
    json["blocked"] = status.blocked;
    return json;
}

std::string serialize_cli_status(const CommandLineToolStatus& status)
{
    return cli_status_json(status).dump();
}

// Never fails: each error becomes a flag. available means the bundled tool exists within bounds;
// installed, that the installed file exists; managed, that the receipt's path and digest match it;
// current, that both contents are equal. blocked is set when examining the installed file, reading
// the receipt or hashing fails, e.g. a receipt that is not valid JSON gives blocked true and
// managed false.
CommandLineToolStatus inspect_command_line_tool(const fs::path& executable, const fs::path& data_directory)
{
    const auto bundled = bundled_cli_path(executable);
    const fs::path installed = installed_cli_path(data_directory);
    CommandLineToolStatus status { .path = path_text(installed), .bundled_version = engine_version() };

    // A failure to examine the bundled tool only clears available; it never sets blocked.
    if (bundled) {
        const auto examined = inspect_cli_file(*bundled, kBundledLabel);
        status.available = examined && examined->has_value();
    }
    const auto installed_file = inspect_cli_file(installed, kInstalledLabel);
    status.installed = installed_file && installed_file->has_value();
    const auto receipt = read_cli_receipt(data_directory);

    bool digest_failed = false;
    // The installed file is hashed only when a receipt exists to compare it with.
    if (status.installed && receipt && receipt->has_value()) {
        const auto digest = hash_cli_file(installed, kInstalledLabel);
        digest_failed = !digest;
        if (digest && digest->has_value())
            status.managed
                = (*receipt)->managed_path == status.path && equal_ignoring_ascii_case((*receipt)->sha256, **digest);
    }
    if (status.available && status.installed) {
        const auto same = files_have_same_content(*bundled, installed);
        status.current = same && *same;
    }
    // A missing receipt or missing installed file does not block; only a read or inspect failure
    // does.
    status.blocked = !installed_file || !receipt || digest_failed;
    return status;
}

Result<ManagedCliReceipt> decode_cli_receipt(std::string_view text)
{
    // Empty or white-space text gets an end-of-input error carrying the text's end position
    // instead of going to the parser.
    if (text.find_first_not_of(" \t\n\r") == std::string_view::npos)
        return fail("EOF while parsing a value, expected " + std::string(kReceiptRecordName)
            + support::describe_position(support::end_position(text)));
    ReceiptDecoder decoder;
    // Only the record's own members must be unique; skipped members need only be well-formed.
    const support::StrictJsonOptions options { .max_depth = 128, .duplicate_keys = support::DuplicateKeys::Allow };
    KIVO_TRY(support::parse_strict_json_events(text, decoder, options));
    return decoder.receipt();
}

bool is_valid_cli_receipt(const ManagedCliReceipt& receipt)
{
    // Schema 1 only; path and version must hold more than Unicode white space, and the digest must
    // be 64 hex digits.
    return receipt.schema_version == 1 && !is_blank(receipt.managed_path) && !is_blank(receipt.bundled_version)
        && is_hex_digest(receipt.sha256);
}

Result<std::string> serialize_cli_receipt(const ManagedCliReceipt& receipt)
{
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["schemaVersion"] = receipt.schema_version;
    json["managedPath"] = receipt.managed_path;
    json["bundledVersion"] = receipt.bundled_version;
    json["sha256"] = receipt.sha256;
    // dump throws for strings that are not valid UTF-8, which is turned into a failure here.
    try {
        return json.dump();
    } catch (const nlohmann::json::exception& error) {
        return fail("serialize Desktop CLI receipt: " + std::string(error.what()));
    }
}

Result<std::optional<ManagedCliReceipt>> read_cli_receipt(const fs::path& data_directory)
{
    const fs::path path = data_directory / kReceiptFileName;
    const auto& texts = receipt_texts();
    // A missing receipt is an empty optional, which callers read as "not managed" rather than an
    // error.
    KIVO_ASSIGN_OR_RETURN(const auto examined, examine_bounded(path, kReceiptLimit, texts));
    if (!examined)
        return std::optional<ManagedCliReceipt>();
    KIVO_ASSIGN_OR_RETURN(
        const auto file, open_examined(path, *examined, kReceiptLimit, "read Desktop CLI receipt: ", texts));
    // One byte more than the limit is asked for, so a file that grew past the limit after it was
    // opened shows up as too long.
    auto bytes = file.read_up_to(kReceiptLimit + 1);
    if (!bytes)
        return fail(os_text("read Desktop CLI receipt", bytes.error()));
    if (bytes->empty() || bytes->size() > kReceiptLimit)
        return fail(kReceiptInvalidSize);
    auto receipt = decode_cli_receipt(*bytes);
    if (!receipt)
        return fail("parse Desktop CLI receipt: " + receipt.error());
    if (!is_valid_cli_receipt(*receipt))
        return fail(kReceiptInvalid);
    return std::optional<ManagedCliReceipt>(std::move(*receipt));
}

CliFileSeams CliFileSeams::system()
{
    // The live seams: real pid, wall-clock nanoseconds, rename within the folder and a real folder
    // flush.
    return { .process_id = [] { return platform::current_process_id(); },
        .unix_nanoseconds = unix_nanoseconds_now,
        .replace = rename_over,
        .sync_folder = [](const platform::DirectoryHandle& folder) { return platform::sync_directory(folder); } };
}

std::string staged_file_name(std::string_view prefix, std::uint32_t pid, std::uint64_t nanoseconds, unsigned attempt)
{
    // pid 412, 17 ns and attempt 3 with the receipt prefix give ".desktop-cli-receipt-412-17-3".
    return std::string(prefix) + std::to_string(pid) + "-" + std::to_string(nanoseconds) + "-"
        + std::to_string(attempt);
}

Status write_cli_receipt(const fs::path& data_directory, const fs::path& installed_path, std::string_view digest)
{
    return write_cli_receipt(data_directory, installed_path, digest, CliFileSeams::system());
}

Status write_cli_receipt(
    const fs::path& data_directory, const fs::path& installed_path, std::string_view digest, const CliFileSeams& seams)
{
    // The receipt always records the running engine's version and schema 1, whatever digest is
    // passed in.
    KIVO_ASSIGN_OR_RETURN(const std::string text,
        serialize_cli_receipt({ .schema_version = 1,
            .managed_path = path_text(installed_path),
            .bundled_version = engine_version(),
            .sha256 = std::string(digest) }));
    // Every step names entries of this one open folder, whatever happens to its path meanwhile.
    auto folder = platform::DirectoryHandle::open(data_directory, platform::Links::DontFollow);
    if (!folder)
        return fail(os_text("create staged Desktop CLI receipt", folder.error()));
    // A receipt write killed before its move leaves its stage; once its writer has ended it goes.
    (void)platform::remove_abandoned_staged_files(*folder, kReceiptStagedName, seams.process_id());
    KIVO_ASSIGN_OR_RETURN(auto staged,
        reserve_staged_file(
            *folder, kReceiptStagedPrefix, seams, "create staged Desktop CLI receipt", kReceiptNoStagedName));
    // Removes the stage by name inside the open folder; a failed removal is ignored since the
    // write has already failed.
    const auto discard = [&] { (void)folder->remove_file_entry(staged.name); };
    // Each failure path closes the stage's handle before removing its entry, leaving any earlier
    // receipt in place.
    if (auto written = staged.file.write_all(text); !written) {
        staged.file = platform::File();
        discard();
        return fail(os_text("persist staged Desktop CLI receipt", written.error()));
    }
    if (auto synced = staged.file.sync(); !synced) {
        staged.file = platform::File();
        discard();
        return fail(os_text("persist staged Desktop CLI receipt", synced.error()));
    }
    // The handle is closed before the move so that only the named entry is renamed.
    staged.file = platform::File();
    // A failed move leaves the old receipt in place and removes the stage.
    if (auto moved = seams.replace(*folder, staged.name, kReceiptFileName); !moved) {
        discard();
        return fail(os_text(kReceiptReplaceLabel, moved.error()));
    }
    sync_after_replace(*folder, kReceiptReplaceLabel, seams);
    return {};
}

Result<CommandLineToolStatus> install_command_line_tool(const fs::path& executable, const fs::path& data_directory)
{
    return install_command_line_tool(executable, data_directory, CliFileSeams::system());
}

// The bundled tool must exist; both folders are made if absent; then reading the receipt and
// examining the installed file must not fail, so a blocked state refuses to install. The bundled
// digest is taken before copying and is what the receipt records, while the copy is later compared
// byte for byte with the bundled file.
Result<CommandLineToolStatus> install_command_line_tool(
    const fs::path& executable, const fs::path& data_directory, const CliFileSeams& seams)
{
    const auto bundled = bundled_cli_path(executable);
    if (!bundled)
        return fail(kNoBundledCli);
    const fs::path installed = installed_cli_path(data_directory);
    KIVO_ASSIGN_OR_RETURN(const auto bundled_examined, inspect_cli_file(*bundled, kBundledLabel));
    if (!bundled_examined)
        return fail(kNoInstallableCli);

    const fs::path command_directory = data_directory / kCommandDirectoryName;
    KIVO_TRY(ensure_real_directory(data_directory, kDataDirectoryLabel, kDataDirectoryMode));
    KIVO_TRY(ensure_real_directory(command_directory, kCommandDirectoryLabel, kCommandDirectoryMode));
    KIVO_TRY(read_cli_receipt(data_directory));
    KIVO_TRY(inspect_cli_file(installed, kInstalledLabel));
    KIVO_ASSIGN_OR_RETURN(const auto digest, hash_cli_file(*bundled, kBundledLabel));
    if (!digest)
        return fail(kNoInstallableCli);

    // The bundled tool is opened again and checked as a regular, bounded file; the size seen
    // through this handle sets how many bytes the copy expects.
    auto source = platform::open_for_reading(*bundled);
    if (!source)
        return fail(os_text("open bundled Kivo CLI", source.error()));
    const auto opened = source->info();
    if (!opened)
        return fail(os_text("inspect opened Kivo CLI", opened.error()));
    const auto texts = tool_texts(kBundledLabel);
    if (!opened->is_regular())
        return fail(texts.not_regular);
    if (opened->size == 0 || opened->size > kCliFileLimit)
        return fail(texts.invalid_size);
    // Test hook, run after the bundled file is opened and before anything is staged.
    if (seams.after_open_bundled)
        seams.after_open_bundled();

    // `bin` is opened once, without following links, and the stage is made, moved and flushed
    // inside that very folder.
    auto data_folder = platform::DirectoryHandle::open(data_directory, platform::Links::DontFollow);
    if (!data_folder)
        return fail(labelled("inspect ", kDataDirectoryLabel, data_folder.error()));
    // `bin` is opened relative to the data folder's handle, so the stage, move and flush all act
    // on that folder even if the path changes meanwhile.
    auto bin = data_folder->open_entry(kCommandDirectoryName);
    if (!bin)
        return fail(labelled("inspect ", kCommandDirectoryLabel, bin.error()));

    // Stages of ended installs are cleared before a new name is reserved.
    remove_abandoned_cli_stages(*bin, seams);
    KIVO_ASSIGN_OR_RETURN(
        auto staged, reserve_staged_file(*bin, kCliStagedPrefix, seams, "create staged Kivo CLI", kNoStagedCliName));
    const CopyContext context { .bundled = *source,
        .expected_length = opened->size,
        .bundled_path = *bundled,
        .staged = staged,
        .installed_path = installed,
        .command_directory = *bin };
    // On failure the stage is closed and removed; since the move comes last, the earlier installed
    // tool, if any, is still there.
    if (auto finished = finish_staged_cli_copy(context, seams); !finished) {
        staged.file = platform::File();
        (void)bin->remove_file_entry(staged.name);
        return fail(finished.error());
    }

    // The receipt follows the move; if writing it fails, the new tool stays in place and the call
    // fails, so later inspections no longer see it as managed.
    KIVO_TRY(write_cli_receipt(data_directory, installed, *digest, seams));
    auto status = inspect_command_line_tool(executable, data_directory);
    // Install succeeds only when a fresh inspection finds the tool both current and managed.
    if (!status.current || !status.managed)
        return fail(kInstallNotVerified);
    return status;
}

Result<CommandLineToolStatus> synchronize_command_line_tool(const fs::path& executable, const fs::path& data_directory)
{
    return synchronize_command_line_tool(executable, data_directory, CliFileSeams::system());
}

Result<CommandLineToolStatus> synchronize_command_line_tool(
    const fs::path& executable, const fs::path& data_directory, const CliFileSeams& seams)
{
    // `bin` is opened without following links; when it cannot be, there is nothing of ours to sweep.
    if (auto data_folder = platform::DirectoryHandle::open(data_directory, platform::Links::DontFollow)) {
        if (auto bin = data_folder->open_entry(kCommandDirectoryName))
            remove_abandoned_cli_stages(*bin, seams);
    }
    const auto status = inspect_command_line_tool(executable, data_directory);
    // Nothing is done when inspection is blocked, when there is no bundled tool to copy, or when
    // the installed one is already current and managed.
    if (status.blocked || !status.available || (status.current && status.managed))
        return status;
    // Contents already match, so only the receipt needs rewriting.
    if (status.current)
        return recover_receipt(executable, data_directory, status, seams);
    // An installed file that is not ours is the user's, and stays as it is.
    if (status.installed && !status.managed)
        return status;
    // Reached when nothing is installed, or a managed tool differs from the bundled one, e.g.
    // after an app update.
    return install_command_line_tool(executable, data_directory, seams);
}

} // namespace kivo::engine
