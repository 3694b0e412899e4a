/*
 * Tests validate_workspace_discovery and ensure_private_workspace_dir. The validation requires the
 * root and four folders under it to be canonical non-symlink directories. It reads an identity
 * file and a serve discovery file through a bounded reader that refuses anything but regular
 * files, checks each discovery member with its own error text, and returns a WorkspaceConnection
 * carrying the discovery's values. Each case starts from a valid tree written by
 * WorkspaceRootFixture and changes one thing, so the expected text names that single fault.
 * ensure_private_workspace_dir creates a missing folder with mode 0700 and only checks a folder
 * that already exists.
 */
#include "engine/workspace_discovery.h"

#include "platform/process_spawn.h"
#include "workspace_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace kivo::engine {
namespace {

using testing::discovery_object;
using testing::identity_text;
using testing::WorkspaceRootFixture;

constexpr std::string_view kNonCanonical = "Workspace Dev requires canonical non-symlink directories";

// The id of a process that has ended and been reaped.
std::uint64_t ended_pid()
{
    // /bin/true exits at once, and wait reaps it, so its pid names a process that is no longer
    // running.
    auto child = platform::spawn_process({ .program = "/bin/true", .arguments = {}, .environment = {} });
    EXPECT_TRUE(child.has_value());
    if (!child)
        return 999999;
    const auto pid = child->pid().value();
    (void)child->wait();
    return static_cast<std::uint64_t>(pid);
}

std::string with_replaced(std::string text, std::string_view from, std::string_view to)
{
    // Only the first occurrence is replaced; a missing pattern is reported so a changed fixture
    // cannot turn a case into an unchanged valid file.
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

TEST(WorkspaceDiscovery, ValidatesAFormalRootAndCarriesTheDiscoveryValues)
{
    WorkspaceRootFixture fixture;
    fixture.write_valid();
    const auto connection = validate_workspace_discovery(fixture.root);
    ASSERT_TRUE(connection.has_value()) << connection.error();
    // 4321 is the port the fixture writes into its discovery file.
    EXPECT_EQ(connection->port, 4321);
    EXPECT_TRUE(connection->token == testing::kToken);
    // The identity's instanceId differs and is not compared: the discovery's is carried.
    EXPECT_EQ(connection->instance_id, testing::kInstanceId);
    EXPECT_EQ(connection->root, fixture.root.string());
    EXPECT_FALSE(connection->synthetic_only);
    EXPECT_EQ(connection->execution_mode, "workspace");
}

TEST(WorkspaceDiscovery, SerialisesTheConnectionInItsDeclaredOrder)
{
    // The root already holds the replacement bytes, and serialization passes them through
    // unchanged; syntheticOnly and executionMode keep their defaults.
    const WorkspaceConnection connection { .port = 7, .token = "t", .instance_id = "i", .root = "/r\xEF\xBF\xBD" };
    EXPECT_EQ(to_json(connection).dump(),
        R"({"port":7,"token":"t","instanceId":"i","root":"/r)"
        "\xEF\xBF\xBD"
        R"(","syntheticOnly":false,"executionMode":"workspace"})");
}

TEST(WorkspaceDiscovery, NamesTheRootWithIllFormedBytesReplaced)
{
    WorkspaceRootFixture fixture;
    // The new name holds a byte that is not valid UTF-8; fixture.root is updated so write_valid
    // writes under it.
    const auto odd_root = fixture.base / "r\xFFoot";
    std::filesystem::rename(fixture.root, odd_root);
    fixture.root = odd_root;
    fixture.write_valid();
    const auto connection = validate_workspace_discovery(odd_root);
    ASSERT_TRUE(connection.has_value()) << connection.error();
    // The returned root has that byte replaced by the three bytes in the expected path, even
    // though validation itself used the real name.
    EXPECT_EQ(connection->root, (fixture.base / "r\xEF\xBF\xBDoot").string());
}

struct IdentityCase {
    const char* name;
    std::string text;
    std::string expected;
};

TEST(WorkspaceDiscovery, RefusesIdentityFilesThatAreNotFormal)
{
    const std::string valid = identity_text();
    // Text that does not parse gives "Invalid"; parseable text of the wrong shape gives "Not a
    // formal". That covers a fourth or missing member, a non-integer version, a wrong-case kind,
    // an instance id one byte short, an array, or a repeated key.
    const std::vector<IdentityCase> cases = {
        { "not JSON", "{\"schemaVersion\":1,", "Invalid Workspace root identity" },
        { "empty", "", "Invalid Workspace root identity" },
        { "fourth member", with_replaced(valid, "{", "{\"extra\":0,"), "Not a formal Workspace root" },
        { "version as 1.0", with_replaced(valid, "\"schemaVersion\":1", "\"schemaVersion\":1.0"),
            "Not a formal Workspace root" },
        { "version as 1e0", with_replaced(valid, "\"schemaVersion\":1", "\"schemaVersion\":1e0"),
            "Not a formal Workspace root" },
        { "version as text", with_replaced(valid, "\"schemaVersion\":1", "\"schemaVersion\":\"1\""),
            "Not a formal Workspace root" },
        { "kind in capitals", with_replaced(valid, "kivo-workspace", "Kivo-Workspace"), "Not a formal Workspace root" },
        { "instance of 35 bytes", with_replaced(valid, "000000000001", "00000000001"), "Not a formal Workspace root" },
        { "an array", "[1,2,3]", "Not a formal Workspace root" },
        { "key written twice", with_replaced(valid, "{", "{\"kind\":\"kivo-workspace\","),
            "Not a formal Workspace root" },
        { "member missing", R"({"schemaVersion":1,"kind":"kivo-workspace"})", "Not a formal Workspace root" },
    };
    for (const auto& c : cases) {
        WorkspaceRootFixture fixture;
        fixture.write_valid();
        // The identity is written over a valid tree, so the discovery stays valid and only the
        // identity is at fault.
        fixture.write_identity(c.text);
        const auto result = validate_workspace_discovery(fixture.root);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), c.expected) << c.name;
    }
}

TEST(WorkspaceDiscovery, PassesOnTheReadersTextForAnUnreadableIdentity)
{
    WorkspaceRootFixture fixture;
    // With no identity file, the reader's text is returned as is, even though it names the serve
    // discovery.
    fixture.write_discovery(discovery_object().dump());
    auto result = validate_workspace_discovery(fixture.root);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "inspect serve discovery: No such file or directory (os error 2)");

    testing::write_text(fixture.base / "elsewhere.json", identity_text());
    // An identity that is a symlink to a valid file is refused rather than followed.
    std::filesystem::create_symlink(fixture.base / "elsewhere.json", fixture.identity());
    result = validate_workspace_discovery(fixture.root);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "serve discovery must be a regular file");
}

struct DiscoveryCase {
    const char* name;
    std::function<std::string()> text;
    std::string expected; // empty: valid
};

std::string mutated(const std::function<void(nlohmann::ordered_json&)>& change)
{
    // ordered_json keeps member order, so only the one change differs from the valid text.
    auto object = discovery_object();
    change(object);
    return object.dump();
}

TEST(WorkspaceDiscovery, ChecksEveryMemberOfTheDiscoveryWithItsOwnText)
{
    const std::string valid = discovery_object().dump();
    // A member count other than seven, a wrong capability, mode or version, or a repeated key
    // gives kUnsupportedProtocol. The token must be 64 lowercase hex characters, and the port an
    // integer from 1 to 65535, so 4321.0 fails. An instance id of 35 or null fails, and pid 1 has
    // its own text. Parse failures have variable detail after the prefix, and the size limit is
    // 65536 bytes inclusive.
    const std::vector<DiscoveryCase> cases = {
        { "valid", [&] { return valid; }, "" },
        { "eight members", [] { return mutated([](auto& o) { o["extra"] = 1; }); }, std::string(kUnsupportedProtocol) },
        { "no capability", [] { return mutated([](auto& o) { o.erase("capability"); }); },
            std::string(kUnsupportedProtocol) },
        { "capability other", [] { return mutated([](auto& o) { o["capability"] = "workspace.v2"; }); },
            std::string(kUnsupportedProtocol) },
        { "mode legacy", [] { return mutated([](auto& o) { o["executionMode"] = "legacy"; }); },
            std::string(kUnsupportedProtocol) },
        { "version 2.0", [&] { return with_replaced(valid, "\"schemaVersion\":2", "\"schemaVersion\":2.0"); },
            std::string(kUnsupportedProtocol) },
        { "version 3", [] { return mutated([](auto& o) { o["schemaVersion"] = 3; }); },
            std::string(kUnsupportedProtocol) },
        { "key written twice", [&] { return with_replaced(valid, "{", "{\"capability\":\"workspace.v1\","); },
            std::string(kUnsupportedProtocol) },
        { "token in capitals", [] { return mutated([](auto& o) { o["token"] = std::string(64, 'C'); }); },
            std::string(kInvalidAuthentication) },
        { "token of 63", [] { return mutated([](auto& o) { o["token"] = std::string(63, 'c'); }); },
            std::string(kInvalidAuthentication) },
        { "token not hex", [] { return mutated([](auto& o) { o["token"] = std::string(64, 'g'); }); },
            std::string(kInvalidAuthentication) },
        { "token missing", [] { return mutated([](auto& o) { o.erase("token"); }); },
            std::string(kInvalidAuthentication) },
        { "port 0", [] { return mutated([](auto& o) { o["port"] = 0; }); }, std::string(kInvalidPort) },
        { "port 65536", [] { return mutated([](auto& o) { o["port"] = 65536; }); }, std::string(kInvalidPort) },
        { "port -1", [] { return mutated([](auto& o) { o["port"] = -1; }); }, std::string(kInvalidPort) },
        { "port 8080.5", [&] { return with_replaced(valid, "\"port\":4321", "\"port\":8080.5"); },
            std::string(kInvalidPort) },
        { "port 4321.0", [&] { return with_replaced(valid, "\"port\":4321", "\"port\":4321.0"); },
            std::string(kInvalidPort) },
        { "port as text", [] { return mutated([](auto& o) { o["port"] = "4321"; }); }, std::string(kInvalidPort) },
        { "port 65535", [] { return mutated([](auto& o) { o["port"] = 65535; }); }, "" },
        { "instance of 35", [] { return mutated([](auto& o) { o["instanceId"] = std::string(35, 'x'); }); },
            std::string(kInvalidInstance) },
        { "instance null", [] { return mutated([](auto& o) { o["instanceId"] = nullptr; }); },
            std::string(kInvalidInstance) },
        { "pid 1", [] { return mutated([](auto& o) { o["pid"] = 1; }); }, "serve discovery contains an invalid pid" },
        { "trailing bytes", [&] { return valid + " x"; }, "parse serve discovery: " },
        { "no pid", [] { return mutated([](auto& o) { o.erase("pid"); }); }, "parse serve discovery: " },
        // Liveness is tested before the content: a stopped engine is told apart from a bad file.
        { "ended process, bad token",
            [] {
                auto o = discovery_object(ended_pid());
                // The bad token goes unreported because the ended process is found first.
                o["token"] = "bad";
                return o.dump();
            },
            std::string(kEngineNotRunning) },
        { "exactly 65,536 bytes", [&] { return valid + std::string(65536 - valid.size(), ' '); }, "" },
        { "65,537 bytes", [&] { return valid + std::string(65537 - valid.size(), ' '); },
            "serve discovery is too large" },
    };
    for (const auto& c : cases) {
        WorkspaceRootFixture fixture;
        fixture.write_identity(identity_text());
        fixture.write_discovery(c.text());
        const auto result = validate_workspace_discovery(fixture.root);
        if (c.expected.empty()) {
            EXPECT_TRUE(result.has_value()) << c.name << ": " << (result ? "" : result.error());
            continue;
        }
        ASSERT_FALSE(result.has_value()) << c.name;
        // Expectations ending in ": " are prefixes, because the parser's own detail follows them.
        if (c.expected.ends_with(": "))
            EXPECT_TRUE(result.error().starts_with(c.expected)) << c.name << ": " << result.error();
        else
            EXPECT_EQ(result.error(), c.expected) << c.name;
    }
}

TEST(WorkspaceDiscovery, RefusesAFifoInPlaceOfTheDiscoveryWithoutBlocking)
{
    WorkspaceRootFixture fixture;
    fixture.write_identity(identity_text());
    // Opening a FIFO to read blocks until a writer appears, so the file type must be refused
    // without waiting; the two-second bound catches a hang.
    ASSERT_EQ(::mkfifo(fixture.discovery().c_str(), 0600), 0);
    const auto started = std::chrono::steady_clock::now();
    const auto result = validate_workspace_discovery(fixture.root);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "serve discovery must be a regular file");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

// Each of the five folders in turn becomes a link to a complete, valid copy of itself: were any
// file read through the link, the validation would pass.
TEST(WorkspaceDiscovery, RefusesALinkAmongTheFiveFoldersBeforeReadingAnyFile)
{
    for (const char* folder : { "", ".kivo", "home", "home/.kivo", "home/.kivo/workspace-runtime" }) {
        WorkspaceRootFixture fixture;
        fixture.write_valid();
        // The empty name stands for the root itself.
        const auto linked = folder[0] ? fixture.root / folder : fixture.root;
        const auto real = fixture.base / "real-copy";
        // The copy is made before the removal, so the link points at a complete valid tree outside
        // the root.
        std::filesystem::copy(linked, real, std::filesystem::copy_options::recursive);
        std::filesystem::remove_all(linked);
        std::filesystem::create_symlink(real, linked);
        const auto result = validate_workspace_discovery(fixture.root);
        ASSERT_FALSE(result.has_value()) << folder;
        EXPECT_EQ(result.error(), kNonCanonical) << folder;
    }
}

TEST(WorkspaceDiscovery, AnswersTheFolderTextsForMissingOrMisshapenFolders)
{
    {
        WorkspaceRootFixture fixture;
        fixture.write_valid();
        // A missing folder gives the unavailable text.
        std::filesystem::remove_all(fixture.root / "home");
        const auto result = validate_workspace_discovery(fixture.root);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "Workspace Dev directory unavailable");
    }
    {
        WorkspaceRootFixture fixture;
        fixture.write_valid();
        std::filesystem::remove_all(fixture.root / ".kivo");
        // A file where a folder belongs gives the canonical text, not the unavailable one.
        testing::write_text(fixture.root / ".kivo", "a file where a folder belongs");
        const auto result = validate_workspace_discovery(fixture.root);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), kNonCanonical);
    }
    {
        // A root spelled with a ".." component is not its canonical form.
        WorkspaceRootFixture fixture;
        fixture.write_valid();
        // The ".." is not resolved for the caller; the path as given differs from its canonical
        // form and is refused.
        const auto result = validate_workspace_discovery(fixture.root / "home" / "..");
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), kNonCanonical);
    }
}

TEST(EnsurePrivateWorkspaceDir, CreatesAMissingFolderForTheUserAlone)
{
    testing::TempDir dir;
    // The base is made canonical so the new folder's path passes the canonical check.
    const auto base = std::filesystem::canonical(dir.path());
    const auto made = base / "workspaces-v1";
    ASSERT_TRUE(ensure_private_workspace_dir(made).has_value());
    struct stat info { };
    ASSERT_EQ(::stat(made.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // An existing canonical folder is left as it is.
    ::chmod(made.c_str(), 0750);
    ASSERT_TRUE(ensure_private_workspace_dir(made).has_value());
    ASSERT_EQ(::stat(made.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0750u);
}

TEST(EnsurePrivateWorkspaceDir, RefusesWhatItCannotMakeOrTrust)
{
    testing::TempDir dir;
    const auto base = std::filesystem::canonical(dir.path());
    testing::write_text(base / "file", "x");
    std::filesystem::create_directories(base / "real");
    std::filesystem::create_symlink(base / "real", base / "link");
    // Parents are not created, so a missing parent gives kCannotCreateDirectory. A file or a
    // symlink gives the canonical text, and a path below a file gives kCannotInspectDirectory.
    const std::vector<std::pair<std::filesystem::path, std::string>> cases = {
        { base / "missing-parent" / "child", std::string(kCannotCreateDirectory) },
        { base / "file", std::string(kNonCanonical) },
        { base / "link", std::string(kNonCanonical) },
        { base / "file" / "child", std::string(kCannotInspectDirectory) },
    };
    for (const auto& [path, expected] : cases) {
        const auto result = ensure_private_workspace_dir(path);
        ASSERT_FALSE(result.has_value()) << path;
        EXPECT_EQ(result.error(), expected) << path;
    }
    // Confirms that the failed call created no parent folder.
    EXPECT_FALSE(std::filesystem::exists(base / "missing-parent"));
}

} // namespace
} // namespace kivo::engine
