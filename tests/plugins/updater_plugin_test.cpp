/*
 * Runs the updater plug-in against a local HTTPS fake server that only the test certificate
 * authority vouches for. The tests cover update checks across several endpoints, redirects,
 * time-outs and size caps, signature checks made before any package is fetched, downloads staged
 * in private folders that vanish with their Update, and installs into a versioned layout switched
 * through a current symlink under a lock. The Updater fixture owns the temporary folder, the
 * certificates and the server. plugin() builds an UpdaterPlugin, check() runs a check for version
 * 1.2.1, and publish() with offer() serve a signed zip and a manifest naming it.
 */
#include "plugins/updater/updater_plugin.h"

#include "fake_update_server.h"
#include "plugins/updater/https_fetch.h"
#include "support/url.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Turns a result into the success word or its error text, so a single EXPECT_EQ covers both
// outcomes.
template <class R> std::string text_of(const R& outcome, const std::string& success)
{
    return outcome ? success : outcome.error();
}

namespace fs = std::filesystem;
using namespace kivo::window_shell;
using namespace kivo::window_shell::updater;
using kivo::testing::FakeUpdateServer;
using kivo::testing::TempDir;
using kivo::testing::UpdateAnswer;

// The running version for every check, so only a version strictly above 1.2.1 is offered.
const kivo::context::SemanticVersion kRunning = kivo::context::parse_semantic_version("1.2.1").value();

// The manifest carries only a linux-x86_64 entry. extra is spliced in before "platforms" and must
// end with a comma; its default gives body() and date() values.
std::string manifest(const std::string& version, const std::string& url, const std::string& signature,
    const std::string& extra = R"("notes":"Fixes","pub_date":"2025-01-31T21:05:07.25+02:00",)")
{
    return R"({"version":")" + version + "\"," + extra + R"("platforms":{"linux-x86_64":{"url":")" + url
        + R"(","signature":")" + signature + R"("}}})";
}

class Updater : public ::testing::Test {
protected:
    // certificates is declared before server, so it is built first and is ready when the server
    // takes it.
    Updater()
        : certificates(kivo::testing::make_test_certificates("Kivo update test authority"))
        , server(certificates)
    {
    }

    // With no installation the plug-in manages no layout, and every download or install answers
    // kManagedByPackageManager. The endpoints stay empty unless given, as check() sets them
    // through the builder.
    UpdaterPlugin plugin(std::optional<Installation> installation = std::nullopt,
        std::uint64_t package_limit = kPackageLimit, std::vector<std::string> endpoints = {})
    {
        return UpdaterPlugin(
            { .endpoints = std::move(endpoints), .pubkey = kivo::testing::test_update_public_key_base64() },
            { .trusted_certificates = certificates.authority_pem,
                .temp_dir = temp / "tmp",
                .installation = std::move(installation),
                .package_limit = package_limit });
    }

    // A path starting with "http" is used as it is, and any other path gets the server's origin in
    // front, so "/latest.json" becomes origin + "/latest.json". A build failure comes back as a
    // failed result, so tests can compare its text.
    kivo::Result<std::shared_ptr<Update>> check(const UpdaterPlugin& updater, const std::vector<std::string>& paths,
        std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        auto builder = updater.update_check_builder(kRunning);
        std::vector<kivo::support::Url> urls;
        for (const auto& path : paths)
            urls.push_back(kivo::support::parse_url(path.starts_with("http") ? path : server.origin() + path).value());
        EXPECT_TRUE(builder.set_endpoints(urls));
        builder.set_timeout(timeout);
        auto checker = builder.build();
        if (!checker)
            return kivo::fail(checker.error());
        return checker->check();
    }

    // A zip holding a launcher for the version, signed with the tests' key; served at /pkg.zip.
    std::string publish(const std::string& version, const std::string& comment = "")
    {
        // The zip holds an executable launcher whose content names the version, so an install can
        // be told apart by reading the launcher.
        const fs::path zip = temp / ("Kivo-" + version + ".zip");
        kivo::testing::write_zip(zip,
            { { .name = "kivo-desktop", .content = "#!new " + version, .mode = 0755 },
                { .name = "lib/data.txt", .content = "data" } });
        // The trusted comment defaults to "kivo-update <version> linux-x86_64", the form checks
        // require. The base64 of the whole signature file is returned, which is what a manifest
        // carries.
        const auto signature = kivo::testing::minisign_sign(zip, kivo::testing::test_update_secret_key(),
            comment.empty() ? "kivo-update " + version + " linux-x86_64" : comment);
        // Every publish replaces the body served at /pkg.zip, so the newest published zip is the
        // one downloaded.
        server.answer("/pkg.zip", { .body = kivo::testing::read_file(zip) });
        return kivo::testing::base64_of(signature);
    }

    void offer(const std::string& version, const std::string& signature)
    {
        // The manifest names /pkg.zip on this server, so the download reaches whatever was last
        // published.
        server.answer("/latest.json", { .body = manifest(version, server.origin() + "/pkg.zip", signature) });
    }

    Installation install_root(const std::string& running_version = "1.2.1")
    {
        const fs::path root = temp / "install";
        EXPECT_TRUE(create_installation(root, "kivo-desktop", running_version));
        temp.write("install/versions/" + running_version + "/kivo-desktop", "#!old");
        // The installation is found from a launcher inside versions/<version>, as a running
        // program would find it.
        auto found = find_installation(root / "versions" / running_version / "kivo-desktop");
        EXPECT_TRUE(found);
        return *found;
    }

    // 1.2.2 offered, found and downloaded, ready for its install.
    std::shared_ptr<Update> downloaded(const UpdaterPlugin& updater)
    {
        fs::create_directories(temp / "tmp");
        offer("1.2.2", publish("1.2.2"));
        auto update = check(updater, { "/latest.json" }).value();
        EXPECT_TRUE(update && updater.download(*update));
        // nullptr when the download left no verified package, so callers can ASSERT on the result.
        return update && update->verified_package() ? update : nullptr;
    }

    TempDir temp;
    kivo::testing::TestCertificates certificates;
    FakeUpdateServer server;
};

TEST_F(Updater, OffersOnlyAStrictlyNewerVersionFromTheFirstEndpointThatAnswers)
{
    fs::create_directories(temp / "tmp");
    const auto updater = plugin();
    server.answer("/same.json", { .body = manifest("1.2.1", "https://x/p.zip", "c2ln") });
    server.answer("/older.json", { .body = manifest("1.0.0", "https://x/p.zip", "c2ln") });
    server.answer("/newer.json",
        { .body = manifest("1.2.2", "https://x/p.zip", kivo::testing::test_update_signature(temp.path(), "1.2.2")) });
    server.answer("/broken.json", { .body = "{not json" });
    server.answer("/no-target.json",
        { .body = R"({"version":"1.2.2","platforms":{"windows-x86_64":{"url":"https://x","signature":"c2ln"}}})" });

    // Same or older versions give no update (nullptr) rather than an error, while a manifest
    // without this target is an error.
    EXPECT_EQ(check(updater, { "/same.json" }).value(), nullptr);
    EXPECT_EQ(check(updater, { "/older.json" }).value(), nullptr);
    EXPECT_FALSE(check(updater, { "/no-target.json" }));

    // A missing and a malformed manifest are skipped; the third endpoint answers.
    auto found = check(updater, { "/missing.json", "/broken.json", "/newer.json" });
    ASSERT_TRUE(found) << found.error();
    ASSERT_NE(*found, nullptr);
    EXPECT_EQ((*found)->version(), "1.2.2");
    EXPECT_EQ((*found)->current_version(), "1.2.1");
    EXPECT_EQ((*found)->body(), "Fixes");
    // The manifest's pub_date comes back reformatted, with a space before the time and before the
    // offset.
    EXPECT_EQ((*found)->date(), "2025-01-31 21:05:07.25 +02:00:00");
    const auto paths = server.requested_paths();
    // The last three requests show that the endpoints were tried in the given order.
    EXPECT_EQ(std::vector<std::string>(paths.end() - 3, paths.end()),
        (std::vector<std::string> { "/missing.json", "/broken.json", "/newer.json" }));

    // Where every endpoint fails, each one's failure is answered, first to last.
    EXPECT_EQ(text_of(check(updater, { "/broken.json", "/missing.json" }), "offered"),
        server.origin() + "/broken.json: update manifest is malformed; " + server.origin()
            + "/missing.json: update server answered HTTP 404");
    EXPECT_EQ(text_of(check(updater, { "/missing.json" }), "offered"), "update server answered HTTP 404");
}

TEST_F(Updater, FollowsRedirectsToHttpsOnlyAndWithinItsCount)
{
    const auto updater = plugin();
    server.answer("/newer.json",
        { .body = manifest("1.2.2", "https://x/p.zip", kivo::testing::test_update_signature(temp.path(), "1.2.2")) });
    server.answer("/latest/download/latest.json", { .status = 302, .location = server.origin() + "/newer.json" });
    server.answer("/to-http.json", { .status = 302, .location = "http://" + server.host() + "/newer.json" });
    // A redirect to itself, so only the redirect limit ends it.
    server.answer("/loop.json", { .status = 302, .location = server.origin() + "/loop.json" });

    auto redirected = check(updater, { "/latest/download/latest.json" });
    ASSERT_TRUE(redirected) << redirected.error();
    ASSERT_NE(*redirected, nullptr);
    EXPECT_EQ((*redirected)->version(), "1.2.2");

    const auto before = server.requested_paths().size();
    EXPECT_FALSE(check(updater, { "/to-http.json" }));
    // The hop to http is never made.
    EXPECT_EQ(server.requested_paths().size(), before + 1);

    EXPECT_FALSE(check(updater, { "/loop.json" }));
    // The bound is the to-http request, the first loop request and at most kMaxRedirects followed
    // hops.
    EXPECT_LE(server.requested_paths().size(), before + 1 + 1 + kMaxRedirects);
}

TEST_F(Updater, GivesUpOnAStalledServerAtItsTimeOutAndOnOversizedManifests)
{
    const auto updater = plugin();
    server.answer("/stall.json", { .stall = true });
    const auto started = std::chrono::steady_clock::now();
    // The stall must end at the 300 ms time-out, well before 5 s.
    EXPECT_FALSE(check(updater, { "/stall.json" }, std::chrono::milliseconds(300)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

    server.answer("/huge.json", { .body = std::string(kManifestLimit + 10, ' ') });
    // The body is only "{}", yet the announced length alone exceeds the limit and is refused.
    server.answer("/announced.json", { .body = "{}", .announced_length = kManifestLimit + 10 });
    EXPECT_FALSE(check(updater, { "/huge.json" }));
    EXPECT_FALSE(check(updater, { "/announced.json" }));
}

TEST_F(Updater, RefusesPlainEndpointsAndAnInvalidKeyBeforeAnyRequest)
{
    auto builder = plugin().update_check_builder(kRunning);
    EXPECT_EQ(
        text_of(builder.set_endpoints({ kivo::support::parse_url("http://127.0.0.1/latest.json").value() }), "set"),
        "update endpoints must use https");

    // A 152-character key that does not decode, so build() fails before any request.
    const UpdaterPlugin placeholder(
        { .endpoints = { server.origin() + "/latest.json" }, .pubkey = std::string(152, 'A') });
    EXPECT_FALSE(placeholder.update_check_builder(kRunning).build());
    EXPECT_TRUE(server.requested_paths().empty());
}

// The download is staged under temp/tmp in a folder named after the version and "-updater-", open
// only to its owner. The progress callback's last count equals the package size, and releasing the
// Update deletes the folder.
TEST_F(Updater, DownloadsIntoAPrivateLeftoverFolderAndKeepsOnlyAVerifiedPackage)
{
    fs::create_directories(temp / "tmp");
    const auto updater = plugin(install_root());
    offer("1.2.2", publish("1.2.2"));
    auto update = check(updater, { "/latest.json" }).value();
    ASSERT_NE(update, nullptr);

    std::uint64_t last_progress = 0;
    auto downloaded = updater.download(
        *update, [&](std::uint64_t received, std::optional<std::uint64_t>) { last_progress = received; });
    ASSERT_TRUE(downloaded) << downloaded.error();
    const auto package = update->verified_package();
    ASSERT_TRUE(package);
    EXPECT_EQ(package->filename(), "Kivo-1.2.2-linux-x86_64.zip");
    EXPECT_TRUE(package->parent_path().filename().string().starts_with("Kivo-1.2.2-updater-"));
    EXPECT_EQ(package->parent_path().parent_path(), temp / "tmp");
    struct stat info { };
    ASSERT_EQ(::stat(package->parent_path().c_str(), &info), 0);
    // Only the owner may read, write or enter the folder (mode 0700).
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(last_progress, fs::file_size(*package));

    // Dropping the update takes its staged download with it.
    const auto folder = package->parent_path();
    // The update was the last holder of the staged download, so resetting it removes the folder.
    update.reset();
    EXPECT_FALSE(fs::exists(folder));
}

// Every refusal happens at the check. That covers an empty, malformed or undecodable signature,
// another key, a package signed for 1.2.2 offered as 1.2.3, and a comment that lacks the target.
// So only manifests are requested and nothing is staged.
TEST_F(Updater, OffersNoUpdateWhoseSignatureIsMissingMalformedForeignOrForAnotherVersion)
{
    fs::create_directories(temp / "tmp");
    fs::create_directories(temp / "other");
    const auto [other_secret, other_public] = kivo::testing::minisign_generate(temp / "other");
    // The zip is signed by a freshly generated key instead of the tests' key.
    const auto signed_by_other = [&] {
        const fs::path zip = temp / "other.zip";
        kivo::testing::write_zip(zip, { { .name = "kivo-desktop", .content = "#!", .mode = 0755 } });
        return kivo::testing::base64_of(
            kivo::testing::minisign_sign(zip, other_secret, "kivo-update 1.2.2 linux-x86_64"));
    };
    struct Case {
        std::string version;
        std::string signature;
        std::string text;
    };
    const std::vector<Case> cases = {
        { "1.2.2", "", "the update has no signature" },
        { "1.2.2", "not base64!", "update signature is malformed" },
        { "1.2.2", kivo::testing::base64_of("untrusted comment: x\nnot a signature\n"),
            "update signature is malformed" },
        { "1.2.2", signed_by_other(), "update signature was made with another key" },
        // An older package replayed under a newer manifest, and a comment without the target.
        { "1.2.3", publish("1.2.2"), "update signature does not name this version and target" },
        { "1.2.2", publish("1.2.2", "kivo-update 1.2.2"), "update signature does not name this version and target" },
    };
    const auto updater = plugin();
    for (const auto& c : cases) {
        // Each case replaces the manifest at /latest.json, so each check sees only its own case.
        offer(c.version, c.signature);
        EXPECT_EQ(text_of(check(updater, { "/latest.json" }), "offered"), c.text) << c.signature;
    }
    // Not one package was asked for.
    for (const auto& path : server.requested_paths())
        EXPECT_EQ(path, "/latest.json");
    EXPECT_TRUE(fs::is_empty(temp / "tmp"));
}

// An Update built by hand with another key's signature is refused before any request. Packages
// whose bytes do not match their signature, or that exceed the package limit, are refused after
// exactly one request, and nothing stays staged.
TEST_F(Updater, ComparesTheKeyBeforeTheFirstByteAndRefusesBadOrOversizedPackages)
{
    fs::create_directories(temp / "tmp");
    // An update made by hand, as a check never offers one signed with another key.
    fs::create_directories(temp / "other");
    const auto [other_secret, other_public] = kivo::testing::minisign_generate(temp / "other");
    const fs::path zip = temp / "other.zip";
    kivo::testing::write_zip(zip, { { .name = "kivo-desktop", .content = "#!", .mode = 0755 } });
    server.answer("/pkg.zip", { .body = kivo::testing::read_file(zip) });
    auto manifest_of = [&](const std::string& signature) {
        return parse_update_manifest(manifest("1.2.2", server.origin() + "/pkg.zip", signature)).value();
    };
    const auto foreign_signature
        = kivo::testing::base64_of(kivo::testing::minisign_sign(zip, other_secret, "kivo-update 1.2.2 linux-x86_64"));
    auto foreign_manifest = manifest_of(foreign_signature);
    const auto entry = foreign_manifest.platforms.at("linux-x86_64");
    // Built directly from the parsed manifest, since check() never offers an update signed with
    // another key.
    Update foreign(std::move(foreign_manifest), kRunning, entry);
    const auto installation = install_root();
    EXPECT_EQ(
        text_of(plugin(installation).download(foreign), "downloaded"), "update signature was made with another key");
    EXPECT_TRUE(server.requested_paths().empty());

    struct Case {
        const char* what;
        std::function<std::string()> signature;
        std::uint64_t limit = kPackageLimit;
    };
    const std::vector<Case> cases = {
        { "flipped byte",
            [&] {
                const auto signature = publish("1.2.2");
                auto body = kivo::testing::read_file(temp / "Kivo-1.2.2.zip");
                // The middle byte of the served body is altered after signing, so the manifest's
                // signature no longer matches the package.
                body[body.size() / 2] ^= 0x20;
                server.answer("/pkg.zip", { .body = body });
                return signature;
            } },
        { "past the package cap", [&] { return publish("1.2.2"); }, 100 },
    };
    for (const auto& c : cases) {
        const auto updater = plugin(installation, c.limit);
        offer("1.2.2", c.signature());
        auto update = check(updater, { "/latest.json" }).value();
        ASSERT_NE(update, nullptr) << c.what;
        const auto before = server.requested_paths().size();
        EXPECT_FALSE(updater.download(*update)) << c.what;
        EXPECT_FALSE(update->verified_package()) << c.what;
        // Exactly one request was made, the package fetch, before the refusal.
        EXPECT_EQ(server.requested_paths().size(), before + 1) << c.what;
        // Nothing is left staged.
        EXPECT_TRUE(fs::is_empty(temp / "tmp")) << c.what;
        EXPECT_TRUE(update->download_folders().empty()) << c.what;
    }
}

// A second download of the same Update reuses the first verified package and fetches nothing.
// Three downloads running at once on another Update each stage a folder of their own. Releasing
// both updates empties temp/tmp.
TEST_F(Updater, KeepsTheFirstDownloadOnASecondAndDeletesEveryDownloadWhenReleased)
{
    fs::create_directories(temp / "tmp");
    const auto updater = plugin(install_root());
    offer("1.2.2", publish("1.2.2"));
    auto update = check(updater, { "/latest.json" }).value();
    ASSERT_NE(update, nullptr);
    ASSERT_TRUE(updater.download(*update));
    const auto first = update->verified_package();
    ASSERT_TRUE(first);
    const auto fetched = server.requested_paths().size();
    ASSERT_TRUE(updater.download(*update));
    EXPECT_EQ(update->verified_package(), first);
    EXPECT_EQ(server.requested_paths().size(), fetched);

    // Downloads running side by side each stage their own copy; the update holds them all.
    auto twin = check(updater, { "/latest.json" }).value();
    std::vector<std::thread> downloads;
    for (int i = 0; i < 3; ++i)
        downloads.emplace_back([&] { EXPECT_TRUE(updater.download(*twin)); });
    for (auto& download : downloads)
        download.join();
    EXPECT_TRUE(twin->verified_package());
    const auto staged = std::distance(fs::directory_iterator(temp / "tmp"), fs::directory_iterator());
    // The extra entry is the first update's folder, still held; the others are the twin's download
    // folders.
    EXPECT_EQ(static_cast<std::size_t>(staged), 1 + twin->download_folders().size());

    update.reset();
    twin.reset();
    EXPECT_TRUE(fs::is_empty(temp / "tmp"));
}

// Without an installation, check, download and install all answer kManagedByPackageManager and
// stage nothing. With one, download_and_install unpacks the package into versions/1.2.2, gives it
// world-readable modes and points current at it, leaving 1.2.1 in place. A repeated install
// answers kAlreadyInstalled without any fetch.
TEST_F(Updater, InstallsIntoOurLayoutOnlyAndSwitchesCurrentByOneRename)
{
    fs::create_directories(temp / "tmp");
    offer("1.2.2", publish("1.2.2"));

    // A build tree or a distribution package: said by the check, and nothing is downloaded.
    const std::string managed_elsewhere(kManagedByPackageManager);
    const auto unmanaged = plugin(std::nullopt, kPackageLimit, { server.origin() + "/latest.json" });
    // This check uses the endpoints given to the plug-in itself rather than a builder.
    EXPECT_EQ(text_of(unmanaged.check(kRunning), "offered"), managed_elsewhere);
    auto update = check(unmanaged, { "/latest.json" }).value();
    EXPECT_EQ(text_of(unmanaged.download(*update), "downloaded"), managed_elsewhere);
    EXPECT_EQ(text_of(unmanaged.install(*update), "installed"), managed_elsewhere);
    EXPECT_TRUE(fs::is_empty(temp / "tmp"));

    const auto installation = install_root();
    const auto managed = plugin(installation);
    auto second = check(managed, { "/latest.json" }).value();
    auto installed = managed.download_and_install(*second);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(fs::read_symlink(installation.root / "current"), "versions/1.2.2");
    // Read through the launcher at the root, which now leads to the new version.
    EXPECT_EQ(kivo::testing::read_file(installation.launcher()), "#!new 1.2.2");
    EXPECT_EQ(kivo::testing::read_file(installation.root / "versions" / "1.2.1" / "kivo-desktop"), "#!old");
    EXPECT_EQ(kivo::testing::read_file(installation.root / "versions" / "1.2.2" / "lib" / "data.txt"), "data");
    // Every account can start the new version.
    for (const auto& [entry, mode] : std::vector<std::pair<std::string, unsigned>> {
             { "", 0755 }, { "/kivo-desktop", 0755 }, { "/lib", 0755 }, { "/lib/data.txt", 0644 } }) {
        EXPECT_EQ(kivo::testing::mode_of(installation.root / "versions" / ("1.2.2" + entry)), mode)
            << "versions/1.2.2" << entry;
    }
    // The staged download and the unpacking folder are gone.
    EXPECT_FALSE(second->verified_package());
    for (const auto& entry : fs::directory_iterator(installation.root / "versions"))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    EXPECT_TRUE(fs::is_empty(temp / "tmp"));

    // Once more: it is installed, and nothing is fetched to say so.
    const auto fetched = server.requested_paths().size();
    EXPECT_EQ(text_of(managed.install(*second), "installed"), std::string(kAlreadyInstalled));
    EXPECT_EQ(text_of(managed.download_and_install(*second), "installed"), std::string(kAlreadyInstalled));
    EXPECT_EQ(server.requested_paths().size(), fetched);
}

// A package without the launcher is refused before current moves, and no version folder is left
// behind.
TEST_F(Updater, KeepsTheRunningVersionWhenThePackageHasNoLauncher)
{
    fs::create_directories(temp / "tmp");
    const fs::path zip = temp / "nolauncher.zip";
    kivo::testing::write_zip(zip, { { .name = "readme.txt", .content = "no program" } });
    server.answer("/pkg.zip", { .body = kivo::testing::read_file(zip) });
    offer("1.2.2",
        kivo::testing::base64_of(kivo::testing::minisign_sign(
            zip, kivo::testing::test_update_secret_key(), "kivo-update 1.2.2 linux-x86_64")));
    const auto installation = install_root();
    const auto updater = plugin(installation);
    auto update = check(updater, { "/latest.json" }).value();
    EXPECT_EQ(
        text_of(updater.download_and_install(*update), "installed"), "update package holds no launcher kivo-desktop");
    EXPECT_EQ(fs::read_symlink(installation.root / "current"), "versions/1.2.1");
    EXPECT_FALSE(fs::exists(installation.root / "versions" / "1.2.2"));
}

TEST_F(Updater, RefusesAtTheCheckAnOfferItsDownloadWouldRefuse)
{
    fs::create_directories(temp / "tmp");
    const auto updater = plugin(install_root());
    server.answer(
        "/plain.json", { .body = manifest("1.2.2", "http://" + server.host() + "/pkg.zip", publish("1.2.2")) });
    // The check refuses an http package address in the manifest, which the download would refuse
    // too.
    EXPECT_EQ(text_of(check(updater, { "/plain.json" }), "offered"), "update address is not https");

    // A trusted comment edited to name this version, under the global signature of another.
    const auto signature = kivo::testing::minisign_sign(
        temp / "Kivo-1.2.2.zip", kivo::testing::test_update_secret_key(), "kivo-update 1.2.3 linux-x86_64");
    auto forged = signature;
    // "kivo-update 1.2.3" is 17 characters, so the replace swaps exactly the version in the
    // trusted comment.
    forged.replace(forged.find("kivo-update 1.2.3"), 17, "kivo-update 1.2.2");
    offer("1.2.2", kivo::testing::base64_of(forged));
    EXPECT_EQ(
        text_of(check(updater, { "/latest.json" }), "offered"), "update signature's trusted comment does not verify");
    for (const auto& path : server.requested_paths())
        EXPECT_NE(path, "/pkg.zip");
}

// With 1.2.3 already current, installing 1.2.2 is refused, and download_and_install is refused
// before fetching. current keeps 1.2.3 and no 1.2.2 folder appears.
TEST_F(Updater, NeverMovesCurrentBackToAnOlderVersion)
{
    const auto installation = install_root();
    const auto updater = plugin(installation);
    auto update = downloaded(updater);
    ASSERT_TRUE(update);

    // A newer version installed by another installer after this program started.
    temp.write("install/versions/1.2.3/kivo-desktop", "#!newest");
    fs::remove(installation.root / "current");
    fs::create_directory_symlink("versions/1.2.3", installation.root / "current");
    const std::string refusal = "version 1.2.3 is installed, newer than 1.2.2; nothing was changed";
    EXPECT_EQ(text_of(updater.install(*update), "installed"), refusal);
    auto again = check(updater, { "/latest.json" }).value();
    const auto fetched = server.requested_paths().size();
    EXPECT_EQ(text_of(updater.download_and_install(*again), "installed"), refusal);
    EXPECT_EQ(server.requested_paths().size(), fetched);
    EXPECT_EQ(fs::read_symlink(installation.root / "current"), "versions/1.2.3");
    EXPECT_FALSE(fs::exists(installation.root / "versions" / "1.2.2"));
}

// Killed between its folder move and its link switch, an install leaves versions/1.2.2 that
// `current` does not name: the old version still starts, and the next install replaces the folder.
TEST_F(Updater, ReplacesTheVersionFolderOfAnInstallKilledBeforeItsSwitch)
{
    const auto installation = install_root();
    const auto updater = plugin(installation);
    auto update = downloaded(updater);
    ASSERT_TRUE(update);
    // A half-written version folder with an extra file, which the install must replace whole
    // instead of merging into it.
    temp.write("install/versions/1.2.2/kivo-desktop", "#!half");
    temp.write("install/versions/1.2.2/stale.txt", "left");
    EXPECT_EQ(kivo::testing::read_file(installation.launcher()), "#!old");

    auto installed = updater.install(*update);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(fs::read_symlink(installation.root / "current"), "versions/1.2.2");
    EXPECT_EQ(kivo::testing::read_file(installation.launcher()), "#!new 1.2.2");
    // stale.txt is gone, so the folder was replaced rather than overwritten in place.
    EXPECT_EQ(kivo::testing::names_in(installation.root / "versions" / "1.2.2"),
        (std::vector<std::string> { "kivo-desktop", "lib" }));
}

// While another process holds the lock file beside the layout, install is refused and leaves even
// the stale stages alone. Once the lock is free, the install removes our dot-prefixed stages in
// versions and beside the root. Names that merely resemble them, and a stage owned by another
// account, are kept.
TEST_F(Updater, InstallsOneAtATimeAndRemovesTheStagesOfAKilledInstaller)
{
    const auto installation = install_root();
    const auto updater = plugin(installation);
    auto update = downloaded(updater);
    ASSERT_TRUE(update);
    // Ours: left by a killed updater and a killed install.sh; the others are no stages of ours.
    for (const char* stage : { "install/versions/.staging-1.2.2-aB3dE9/lib/data.txt",
             ".kivo-desktop-install-Xy12Ab/v/x", "install/versions/staging-1.2.2/keep", ".kivo-desktop-other/keep" })
        temp.write(stage, "left");

    // The lock file beside the layout, held as install.sh holds it.
    const fs::path lock = temp / ".kivo-desktop.lock";
    const int held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    // An exclusive, non-blocking flock on the lock file, which makes the updater's own attempt to
    // lock it fail.
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(text_of(updater.install(*update), "installed"), "another install of Kivo is running");
    EXPECT_EQ(fs::read_symlink(installation.root / "current"), "versions/1.2.1");
    EXPECT_TRUE(fs::exists(temp / "install/versions/.staging-1.2.2-aB3dE9"));
    EXPECT_TRUE(fs::exists(temp / ".kivo-desktop-install-Xy12Ab"));
    ::close(held);

    // Another account's stage is not ours to remove (only root can make one here).
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
        temp.write(".kivo-desktop-install-0ther1/x", "theirs");
        // The stage is handed to another uid, so the install must leave it.
        ASSERT_EQ(::lchown((temp / ".kivo-desktop-install-0ther1").c_str(), 12345, 12345), 0);
    }
    auto installed = updater.install(*update);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(fs::read_symlink(installation.root / "current"), "versions/1.2.2");
    // Only the undotted staging-1.2.2 is left beside the two versions; the dotted stage was ours
    // and is removed.
    EXPECT_EQ(kivo::testing::names_in(installation.root / "versions"),
        (std::vector<std::string> { "1.2.1", "1.2.2", "staging-1.2.2" }));
    std::vector<std::string> beside { ".kivo-desktop-other", ".kivo-desktop.lock", "Kivo-1.2.2.zip",
        "Kivo-1.2.2.zip.minisig", "install", "tmp" };
    if (as_root)
        beside.insert(beside.begin(), ".kivo-desktop-install-0ther1");
    EXPECT_EQ(kivo::testing::names_in(temp.path()), beside);
}

// Only a layout carrying the expected marker file is found, and its launcher sits at the root. A
// system path is not found, nor is the same layout once the marker holds other content.
TEST(UpdateInstallation, IsFoundOnlyForOurMarkedLayout)
{
    TempDir temp;
    EXPECT_FALSE(find_installation("/usr/bin/kivo-desktop"));
    ASSERT_TRUE(create_installation(temp / "root", "kivo-desktop", "1.2.1"));
    temp.write("root/versions/1.2.1/kivo-desktop", "#!");
    const auto found = find_installation(temp / "root" / "versions" / "1.2.1" / "kivo-desktop");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->launcher(), temp / "root" / "kivo-desktop");

    temp.write("root/.kivo-installation", "something else\n");
    EXPECT_FALSE(find_installation(temp / "root" / "versions" / "1.2.1" / "kivo-desktop"));
}

} // namespace
