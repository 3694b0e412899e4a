/*
 * Unpacks a zip update package into a folder in two passes over the same bytes. The first pass
 * reads the zip's own central directory straight from the bytes and checks counts, names,
 * announced sizes, encryption and entry kinds. It then indexes the entries by name together with
 * every parent folder their names imply. The second pass lets libarchive walk the entries, and
 * each one must match the index by name and kind before it is written. Files are created new with
 * fixed modes, each must unpack to exactly its listed size, and every file and folder touched is
 * flushed at the end.
 */
#include "plugins/updater/package_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include "platform/directory_entries.h"
#include "platform/durable_entries.h"
#include "platform/files.h"
#include "support/utf8.h"

#include <sys/stat.h>

#include <cerrno>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <vector>
namespace kivo::window_shell::updater {

namespace fs = std::filesystem;

bool is_safe_entry_name(std::string_view name)
{
    // A leading slash would make the name absolute, and invalid UTF-8 is refused before any
    // component is looked at.
    if (name.empty() || name.front() == '/' || !support::is_valid_utf8(name))
        return false;
    // Only one trailing slash is dropped, so "a//" leaves "a/", whose last component is empty and
    // fails below.
    if (name.back() == '/')
        name.remove_suffix(1);
    if (name.empty())
        return false;
    std::size_t start = 0;
    // Walks the slash-separated components; for "a/b" the first part is "a" (start 0, slash 1),
    // then start becomes 2 and "b" ends the walk with true.
    for (;;) {
        const auto slash = name.find('/', start);
        const auto part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        // Bytes below 0x20 and 0x7f are the ASCII control characters, which include NUL and
        // newline.
        for (const char c : part)
            if (c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                return false;
        if (slash == std::string_view::npos)
            return true;
        start = slash + 1;
    }
}

namespace {

constexpr std::string_view kUnreadable = "update package is not a readable zip";
constexpr std::string_view kNotFileOrFolder = "update package holds an entry that is not a file or a folder";
constexpr std::string_view kFileWhereFolder = "update package holds a file where a folder belongs";
constexpr std::string_view kPastSizeLimit = "update package unpacks past its size limit";
constexpr std::string_view kTooManyEntries = "update package holds too many entries";
// Bit 0 of an entry's general-purpose flags marks it as encrypted in the zip format.
constexpr std::uint16_t kEncryptedFlag = 1;

// What the zip's central directory says of one entry. libarchive hands names over as C strings,
// so a NUL inside one is only seen here, where the name comes with its length.
struct DirectoryEntry {
    std::string name;
    std::uint64_t size = 0;
    bool folder = false;
};

// Little-endian fields of the zip, each read only inside the bytes.
class ZipBytes {
public:
    explicit ZipBytes(std::span<const std::byte> bytes)
        : m_bytes(bytes)
    {
    }
    [[nodiscard]] std::size_t size() const { return m_bytes.size(); }
    // Written as a subtraction so that a huge offset or length cannot overflow the sum; callers
    // check this before reading with number or text.
    [[nodiscard]] bool holds(std::uint64_t at, std::uint64_t length) const
    {
        return at <= m_bytes.size() && length <= m_bytes.size() - at;
    }
    [[nodiscard]] std::uint64_t number(std::uint64_t at, int width) const
    {
        std::uint64_t value = 0;
        // Builds the value from the highest byte down, so the bytes 0x34 0x12 read with width 2
        // give 0x1234.
        for (int i = width - 1; i >= 0; --i)
            value = (value << 8) | static_cast<std::uint8_t>(m_bytes[at + static_cast<std::size_t>(i)]);
        return value;
    }
    [[nodiscard]] std::string text(std::uint64_t at, std::uint64_t length) const
    {
        return { reinterpret_cast<const char*>(m_bytes.data() + at), static_cast<std::size_t>(length) };
    }

private:
    std::span<const std::byte> m_bytes;
};

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kEnd64Signature = 0x06064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint64_t kDosSystem = 0;
constexpr std::uint64_t kUnixSystem = 3;
constexpr std::uint64_t kDosFolderAttribute = 0x10;

struct CentralDirectory {
    std::uint64_t entries = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// Finds where the central directory lies and how many entries it claims, using the end record and,
// when needed, the zip64 end record.
Result<CentralDirectory> find_central_directory(const ZipBytes& zip)
{
    constexpr std::uint64_t kEndSize = 22;
    if (zip.size() < kEndSize)
        return fail(kUnreadable);
    // The end record closes the file, followed only by its comment.
    for (std::uint64_t at = zip.size() - kEndSize;; --at) {
        // A match counts only if its comment length makes the record end exactly at the end of the
        // file. Offset 10 holds the total entry count, 12 the directory size and 16 its offset.
        if (zip.number(at, 4) == kEndSignature && at + kEndSize + zip.number(at + 20, 2) == zip.size()) {
            CentralDirectory found { zip.number(at + 10, 2), zip.number(at + 16, 4), zip.number(at + 12, 4) };
            // An all-ones field means the real value lives in the zip64 end record.
            if (found.entries != 0xffff && found.offset != 0xffffffff && found.size != 0xffffffff)
                return found;
            // The zip64 locator sits exactly 20 bytes before the end record, and at +8 it holds
            // the offset of the zip64 end record.
            const std::uint64_t locator = at >= 20 ? at - 20 : 0;
            if (at < 20 || zip.number(locator, 4) != kEnd64LocatorSignature)
                return fail(kUnreadable);
            const std::uint64_t end64 = zip.number(locator + 8, 8);
            if (!zip.holds(end64, 56) || zip.number(end64, 4) != kEnd64Signature)
                return fail(kUnreadable);
            // The zip64 record holds the entry count at +32, the directory size at +40 and its
            // offset at +48.
            return CentralDirectory { zip.number(end64 + 32, 8), zip.number(end64 + 48, 8), zip.number(end64 + 40, 8) };
        }
        // The comment is at most 0xffff bytes long, so the search never looks further back than 22
        // + 0xffff bytes from the end.
        if (at == 0 || zip.size() - at > kEndSize + 0xffff)
            return fail(kUnreadable);
    }
}

// The zip64 extra field holds, in this order, each of the sizes and the offset that the header
// gives as all ones.
bool read_zip64_extra(
    const ZipBytes& zip, std::uint64_t extra, std::uint64_t length, std::initializer_list<std::uint64_t*> wide)
{
    // Walks the extra field's records, each an id and a size followed by its data. Only a record
    // with id 1 fills in values, and only the values that read 0xffffffff. A record running past
    // the field, or a zip64 record too short for the values it must supply, fails. With no zip64
    // record, the values stay as the header gave them.
    for (std::uint64_t at = extra; at + 4 <= extra + length;) {
        const auto id = zip.number(at, 2);
        const auto size = zip.number(at + 2, 2);
        if (at + 4 + size > extra + length)
            return false;
        if (id == 1) {
            std::uint64_t field = at + 4;
            for (auto* value : wide) {
                if (*value != 0xffffffff)
                    continue;
                if (field + 8 > at + 4 + size)
                    return false;
                *value = zip.number(field, 8);
                field += 8;
            }
            return true;
        }
        at += 4 + size;
    }
    return true;
}

// Checks each entry against the caps and the rules before anything is unpacked. Each header has 46
// fixed bytes followed by the name, the extra field and the comment; an entry with a 5-byte name
// and no extra field or comment moves the cursor on by 51 bytes.
Result<std::vector<DirectoryEntry>> read_central_directory(
    std::span<const std::byte> bytes, const ArchiveLimits& limits)
{
    const ZipBytes zip(bytes);
    KIVO_ASSIGN_OR_RETURN(const auto directory, find_central_directory(zip));
    // The claimed count is refused before the loop, so a forged huge count costs no work.
    if (directory.entries > limits.max_entries)
        return fail(kTooManyEntries);
    if (!zip.holds(directory.offset, directory.size))
        return fail(kUnreadable);
    std::vector<DirectoryEntry> entries;
    std::uint64_t announced = 0;
    std::uint64_t at = directory.offset;
    const std::uint64_t end = directory.offset + directory.size;
    for (std::uint64_t i = 0; i < directory.entries; ++i) {
        if (at + 46 > end || zip.number(at, 4) != kCentralSignature)
            return fail(kUnreadable);
        const auto name_length = zip.number(at + 28, 2);
        const auto extra_length = zip.number(at + 30, 2);
        const auto comment_length = zip.number(at + 32, 2);
        if (at + 46 + name_length + extra_length + comment_length > end)
            return fail(kUnreadable);
        if (name_length > limits.max_name_bytes)
            return fail("update package holds a name longer than " + std::to_string(limits.max_name_bytes) + " bytes");
        // Unpacking one would need a password, and nothing here may ever ask for one.
        if ((zip.number(at + 8, 2) & kEncryptedFlag) != 0)
            return fail("update package holds an encrypted entry");
        DirectoryEntry entry { .name = zip.text(at + 46, name_length) };
        std::uint64_t compressed = zip.number(at + 20, 4);
        entry.size = zip.number(at + 24, 4);
        std::uint64_t local = zip.number(at + 42, 4);
        if (!read_zip64_extra(zip, at + 46 + name_length, extra_length, { &entry.size, &compressed, &local }))
            return fail(kUnreadable);
        if (!is_safe_entry_name(entry.name))
            return fail("update package holds an unsafe path");
        const auto attributes = zip.number(at + 38, 4);
        // The high byte of the version-made-by field names the system that wrote the entry, and
        // for a Unix entry the top 16 bits of its attributes hold its mode.
        const auto system = zip.number(at + 4, 2) >> 8;
        const auto type = (attributes >> 16) & S_IFMT;
        // A type of 0 means no type was recorded and is let through as a plain entry.
        if (system == kUnixSystem && type != 0 && type != S_IFREG && type != S_IFDIR)
            return fail(kNotFileOrFolder);
        // As libarchive reads the kind, so that both passes agree on what is a folder.
        entry.folder = entry.name.back() == '/' || (system == kUnixSystem && type == S_IFDIR)
            || (system == kDosSystem && (attributes & kDosFolderAttribute) != 0);
        // The local header repeats the name, and libarchive reads that one: both must agree.
        if (!zip.holds(local, 30) || zip.number(local, 4) != kLocalSignature || zip.number(local + 26, 2) != name_length
            || !zip.holds(local + 30, name_length) || zip.text(local + 30, name_length) != entry.name)
            return fail(kUnreadable);
        if (!entry.folder) {
            // Folders add nothing to the size. Checking the single size first keeps the sum from
            // wrapping: the sum is at most the cap before each addition, so with the default 2^30
            // it stays below 2^31.
            announced += entry.size;
            // An announced size is no promise, but one past the cap needs no unpacking to refuse.
            if (entry.size > limits.max_total_bytes || announced > limits.max_total_bytes)
                return fail(kPastSizeLimit);
        }
        entries.push_back(std::move(entry));
        at += 46 + name_length + extra_length + comment_length;
    }
    return entries;
}

// Makes "a/" and "a" one key, so a file and a folder of one name count as a duplicate.
std::string without_trailing_slash(std::string name)
{
    if (!name.empty() && name.back() == '/')
        name.pop_back();
    return name;
}

// Each name once, and no file where another entry needs a folder. Every folder a name implies
// counts toward the entry cap, so that deep names cannot make more folders than entries allow.
Result<std::map<std::string, DirectoryEntry>> index_entries(
    std::vector<DirectoryEntry> entries, const ArchiveLimits& limits)
{
    std::map<std::string, DirectoryEntry> index;
    std::set<std::string> folders;
    for (auto& entry : entries) {
        std::string key = without_trailing_slash(entry.name);
        // From the deepest folder up, stopping at one already known: each folder is copied once.
        for (auto slash = key.rfind('/'); slash != std::string::npos && slash > 0; slash = key.rfind('/', slash - 1)) {
            if (!folders.insert(key.substr(0, slash)).second)
                break;
            if (folders.size() > limits.max_entries)
                return fail(kTooManyEntries);
        }
        if (!index.emplace(std::move(key), std::move(entry)).second)
            return fail("update package holds an entry twice");
    }
    // Implied folders that no entry lists would still be created, so they count toward the cap.
    // With max_entries 2, the lone entry "x/y/z" gives 1 + 2 = 3 and fails.
    std::uint64_t unlisted_folders = 0;
    for (const auto& folder : folders)
        unlisted_folders += index.contains(folder) ? 0 : 1;
    if (index.size() + unlisted_folders > limits.max_entries)
        return fail(kTooManyEntries);
    // A name such as "a/b" needs "a" to be a folder, so a listed file named "a" fails.
    for (const auto& folder : folders)
        if (auto found = index.find(folder); found != index.end() && !found->second.folder)
            return fail(kFileWhereFolder);
    return index;
}

// Lets the reader be freed by unique_ptr on every return path of unpack_update_archive.
struct ArchiveDeleter {
    void operator()(archive* reader) const { archive_read_free(reader); }
};

std::string os_text(const char* step, const platform::OsError& error)
{
    return std::string(step) + ": " + error.text();
}

Status make_directory(const fs::path& path)
{
    const auto made = platform::make_directory(path, 0755);
    // An existing path is accepted only if it is a directory itself and not a link to one, so a
    // link or a file in the way is refused.
    if (made || made.error().code == EEXIST) {
        const auto info = platform::examine(path, platform::Links::DontFollow);
        if (!info || !info->is_directory())
            return fail(kFileWhereFolder);
        return {};
    }
    return fail(os_text("create update folder", made.error()));
}

// Every folder on the way to the entry that is not made yet, made under the destination from the
// top down. The walk up stops at the first known folder, so deep names cost no more than their length.
Status make_parents(const fs::path& destination, const fs::path& relative, std::set<fs::path>& folders)
{
    // For "a/b/c" this collects destination/a/b and then destination/a, stopping at the first
    // folder already known. It then makes them in reverse, top down.
    std::vector<fs::path> missing;
    for (fs::path at = relative.parent_path(); !at.empty() && !folders.contains(destination / at);
         at = at.parent_path())
        missing.push_back(destination / at);
    for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
        folders.insert(*folder);
        KIVO_TRY(make_directory(*folder));
    }
    return {};
}

Status sync_path(const fs::path& path)
{
    if (auto synced = platform::sync_directory(path); !synced)
        return fail(os_text("flush update folder", synced.error()));
    return {};
}

using Reader = std::unique_ptr<archive, ArchiveDeleter>;

// The second pass, driven by libarchive. folders holds every folder made under the destination,
// and written_folders holds each folder whose contents changed, so both can be flushed once at the
// end.
Status unpack_entries(archive* reader, const std::map<std::string, DirectoryEntry>& index, const fs::path& destination,
    const ArchiveLimits& limits)
{
    std::uint64_t entries = 0;
    std::uint64_t total = 0;
    std::set<fs::path> folders;
    std::set<std::string> names;
    std::vector<fs::path> written_folders { destination };
    std::vector<char> buffer(1 << 16);
    archive_entry* entry = nullptr;
    for (;;) {
        const int next = archive_read_next_header(reader, &entry);
        if (next == ARCHIVE_EOF)
            break;
        if (next != ARCHIVE_OK)
            return fail(kUnreadable);
        // Counted again here, apart from the central directory, so that entries libarchive finds
        // beyond the listed ones still hit the cap.
        if (++entries > limits.max_entries)
            return fail(kTooManyEntries);
        const char* raw_name = archive_entry_pathname(entry);
        // A missing name becomes empty, which is_safe_entry_name refuses.
        const std::string name = raw_name ? raw_name : "";
        if (!is_safe_entry_name(name))
            return fail("update package holds an unsafe path");
        const auto type = archive_entry_filetype(entry);
        const bool linked = archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr;
        if (linked || (type != AE_IFREG && type != AE_IFDIR))
            return fail(kNotFileOrFolder);
        const std::string key = without_trailing_slash(name);
        if (!names.insert(key).second)
            return fail("update package holds an entry twice");
        // Only what the central directory listed, as it listed it, is unpacked.
        const auto listed = index.find(key);
        // libarchive reads the local headers, so this ties every entry it yields to one listed in
        // the central directory with the same kind.
        if (listed == index.end() || listed->second.folder != (type == AE_IFDIR))
            return fail(kUnreadable);
        const fs::path relative(key);
        KIVO_TRY(make_parents(destination, relative, folders));
        const fs::path target = destination / relative;
        if (type == AE_IFDIR) {
            // A folder already made as a parent of an earlier entry is not made again.
            if (folders.insert(target).second)
                KIVO_TRY(make_directory(target));
            written_folders.push_back(target);
            continue;
        }
        written_folders.push_back(target.parent_path());
        // Any execute bit gives 0755 and all other modes give 0644, so set-id and sticky bits
        // never carry over.
        const bool executable = (archive_entry_perm(entry) & 0111) != 0;
        const unsigned mode = executable ? 0755 : 0644;
        auto file = platform::create_new_file(target, mode);
        if (!file)
            return fail(file.error().code == EEXIST ? std::string(kFileWhereFolder)
                                                    : os_text("create update file", file.error()));
        std::uint64_t written = 0;
        for (;;) {
            const la_ssize_t got = archive_read_data(reader, buffer.data(), buffer.size());
            if (got < 0)
                return fail(kUnreadable);
            if (got == 0)
                break;
            written += static_cast<std::uint64_t>(got);
            total += static_cast<std::uint64_t>(got);
            // The cap counts bytes actually unpacked across all files, so it holds even when the
            // announced sizes understate them.
            if (total > limits.max_total_bytes)
                return fail(kPastSizeLimit);
            if (auto wrote = file->write_all(std::span<const char>(buffer.data(), static_cast<std::size_t>(got)));
                !wrote)
                return fail(os_text("write update file", wrote.error()));
        }
        // A file shorter or longer than its listed size fails the archive, since the size caps
        // were judged on the listed sizes.
        if (written != listed->second.size)
            return fail(kUnreadable);
        // The umask must not decide what the new version may run.
        if (auto given = platform::set_file_mode(*file, mode); !given)
            return fail(os_text("persist update file", given.error()));
        if (auto synced = file->sync(); !synced)
            return fail(os_text("persist update file", synced.error()));
    }
    // Each name seen is in the index and seen once, so equal counts mean every listed entry was
    // unpacked.
    if (names.size() != index.size())
        return fail(kUnreadable);
    // Folders were made with 0755 under the umask; this sets their mode exactly, after all files
    // are written.
    for (const auto& folder : folders)
        if (auto given = platform::set_permissions(folder, 0755); !given)
            return fail(os_text("create update folder", given.error()));
    // Flushes each folder once, first the destination and the folders that received entries, then
    // any remaining implied folders.
    std::set<fs::path> synced;
    for (const auto& folder : written_folders)
        if (synced.insert(folder).second)
            KIVO_TRY(sync_path(folder));
    for (const auto& folder : folders)
        if (synced.insert(folder).second)
            KIVO_TRY(sync_path(folder));
    return {};
}

} // namespace

// Reads the whole package into memory, checking the size before the read and again during it.
Result<std::string> read_update_package(const fs::path& package, std::uint64_t limit)
{
    auto file = platform::open_for_reading(package);
    if (!file)
        return fail(os_text("read update package", file.error()));
    const auto info = file->info();
    if (!info || !info->is_regular())
        return fail("read update package: it is no regular file");
    if (info->size > limit)
        return fail(kPackageTooLarge);
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(info->size));
    bool over = false;
    auto read = platform::read_in_pieces(*file, 1 << 16, [&](std::span<const char> piece) {
        // The subtraction cannot wrap because bytes never grows past limit. With limit 100, 90
        // bytes held and a 16-byte piece, 16 > 10 sets over, and every later piece is dropped.
        over = over || piece.size() > limit - bytes.size();
        if (!over)
            bytes.append(piece.data(), piece.size());
    });
    if (!read)
        return fail(os_text("read update package", read.error()));
    if (over)
        return fail(kPackageTooLarge);
    return bytes;
}

Status unpack_update_archive(const fs::path& archive_path, const fs::path& destination, const ArchiveLimits& limits)
{
    // Reads the file whole first, so libarchive unpacks the same bytes the central directory was
    // checked on.
    KIVO_ASSIGN_OR_RETURN(const auto bytes, read_update_package(archive_path, limits.max_archive_bytes));
    return unpack_update_archive(std::as_bytes(std::span(bytes)), destination, limits);
}

Status unpack_update_archive(std::span<const std::byte> zip, const fs::path& destination, const ArchiveLimits& limits)
{
    // Both checks of the central directory run before a reader exists, so a refused archive writes
    // nothing.
    KIVO_ASSIGN_OR_RETURN(auto listed, read_central_directory(zip, limits));
    KIVO_ASSIGN_OR_RETURN(const auto index, index_entries(std::move(listed), limits));
    const Reader reader(archive_read_new());
    if (!reader)
        return fail("could not read the update package");
    // Only the zip format is enabled, so libarchive reads nothing in any other format.
    archive_read_support_format_zip(reader.get());
    if (archive_read_open_memory(reader.get(), zip.data(), zip.size()) != ARCHIVE_OK)
        return fail(kUnreadable);
    return unpack_entries(reader.get(), index, destination, limits);
}

} // namespace kivo::window_shell::updater
