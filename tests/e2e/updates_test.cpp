#include "real_window.h"

#include "fake_update_server.h"
#include "window_shell/plugins/updater/installation.h"

#include <csignal>
#include <dirent.h>

using kivo::e2e::RealWindowTest;

namespace {

namespace fs = std::filesystem;

constexpr const char* kLauncher = "kivo-desktop-e2e-updates";

// The pid of a running process whose executable is the file, none when there is none.
std::optional<pid_t> process_running(const fs::path& executable)
{
    std::optional<pid_t> found;
    DIR* proc = ::opendir("/proc");
    while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code error;
        if (fs::read_symlink(fs::path("/proc") / name / "exe", error) == executable && !error)
            found = static_cast<pid_t>(std::stoi(name));
    }
    if (proc)
        ::closedir(proc);
    return found;
}

class UpdatesPage : public RealWindowTest {
protected:
    UpdatesPage()
        : certificates(kivo::testing::make_test_certificates("Kivo e2e update authority"))
    {
    }

    void TearDown() override
    {
        // The restarted program is nobody's child: it is ended by the pid it runs under.
        if (restarted)
            ::kill(*restarted, SIGTERM);
        RealWindowTest::TearDown();
    }

    void trust_the_test_authority() const
    {
        std::ofstream(KIVO_E2E_UPDATE_TRUST_FILE, std::ios::trunc) << certificates.authority_pem;
    }

    kivo::testing::TestCertificates certificates;
    std::optional<pid_t> restarted;
};

TEST_F(UpdatesPage, ChecksInstallsAndRestartsIntoTheNewVersionsLauncher)
{
    serve({ "updates.install", "updates.afterRestart" });
    trust_the_test_authority();
    kivo::testing::FakeUpdateServer updates(certificates, KIVO_E2E_UPDATE_PORT);

    // Our own install layout around a copy of the program, version 1.2.1 current.
    const fs::path root = session().root / "install";
    ASSERT_TRUE(kivo::window_shell::updater::create_installation(root, kLauncher, "1.2.1"));
    fs::copy_file(KIVO_E2E_UPDATES_PROGRAM, root / "versions/1.2.1" / kLauncher);

    // Version 1.2.2 is the same program, packaged, signed with Debian's minisign and offered.
    const fs::path zip = session().root / "Kivo-1.2.2-linux-x86_64.zip";
    kivo::testing::write_zip(
        zip, { { .name = kLauncher, .content = kivo::e2e::read_text(KIVO_E2E_UPDATES_PROGRAM), .mode = 0755 } });
    const auto signature
        = kivo::testing::minisign_sign(zip, kivo::testing::test_update_secret_key(), "kivo-update 1.2.2 linux-x86_64");
    updates.answer("/packages/Kivo-1.2.2-linux-x86_64.zip", { .body = kivo::e2e::read_text(zip) });
    updates.answer("/kivo/desktop/stable/latest.json",
        { .body
            = R"({"version":"1.2.2","notes":"Faster","pub_date":"2025-01-31T21:05:07.25+02:00","platforms":{"linux-x86_64":{"url":")"
                + updates.origin() + R"(/packages/Kivo-1.2.2-linux-x86_64.zip","signature":")"
                + kivo::testing::base64_of(signature) + R"("}}})" });

    start(root / kLauncher);
    auto page = report(std::chrono::seconds(120));
    ASSERT_EQ(page["scenario"], "updates.install") << page.dump();
    EXPECT_EQ(page["info"]["value"].dump(),
        R"({"arch":"x86_64","channel":"stable","desktop":"1.2.1","engine":"1.2.0","isolatedCandidate":false})");
    const auto& check = page["check"]["value"];
    ASSERT_TRUE(check.is_object()) << page.dump();
    EXPECT_EQ(check["version"], "1.2.2");
    EXPECT_EQ(check["currentVersion"], "1.2.1");
    EXPECT_EQ(check["body"], "Faster");
    EXPECT_EQ(check["date"], "2025-01-31 21:05:07.25 +02:00:00");
    EXPECT_TRUE(check["rid"].is_number_unsigned());
    EXPECT_EQ(page["installed"], (nlohmann::json { { "ok", true }, { "value", nullptr } })) << page.dump();
    // Once closed, the rid names nothing.
    EXPECT_EQ(page["closedRid"]["ok"], true) << page.dump();
    EXPECT_EQ(page["afterClose"]["ok"], false) << page.dump();
    EXPECT_EQ(page["marker"]["value"], false);
    EXPECT_EQ(fs::read_symlink(root / "current"), "versions/1.2.2");

    // The old process ends with 0 and the page comes up again from the new version's launcher.
    EXPECT_EQ(program().wait(std::chrono::seconds(30)), 0) << program().err();
    auto pages = reports(2, std::chrono::seconds(120));
    ASSERT_EQ(pages.size(), 2u) << program().err();
    const auto& again = pages[1];
    restarted = process_running(root / "versions/1.2.2" / kLauncher);
    EXPECT_TRUE(restarted) << "no process runs the installed 1.2.2 launcher";
    ASSERT_EQ(again["scenario"], "updates.afterRestart") << again.dump();
    EXPECT_EQ(again["first"]["value"], true) << again.dump();
    EXPECT_EQ(again["second"]["value"], false) << again.dump();
    EXPECT_EQ(again["pending"]["value"], nullptr) << again.dump();
    // The restart call was never answered, not even with a failure.
    EXPECT_EQ(server().reports().size(), 2u);
    const auto paths = updates.requested_paths();
    EXPECT_EQ(paths,
        (std::vector<std::string> { "/kivo/desktop/stable/latest.json", "/packages/Kivo-1.2.2-linux-x86_64.zip" }));
}

TEST_F(UpdatesPage, TheIsolatedCandidateAsksNoServer)
{
    serve({ "updates.candidate" });
    trust_the_test_authority();
    kivo::testing::FakeUpdateServer updates(certificates, KIVO_E2E_UPDATE_PORT);
    updates.answer("/kivo/desktop/stable/latest.json", { .body = R"({"version":"9.9.9","platforms":{}})" });
    auto env = session().environment();
    fs::create_directories(session().root / "workspace");
    env["KIVO_DESKTOP_WORKSPACE_ROOT"] = (session().root / "workspace").string();
    start(KIVO_E2E_UPDATES_CANDIDATE_PROGRAM, env);
    auto page = report();
    EXPECT_EQ(page["info"]["value"].dump(),
        R"({"arch":"x86_64","channel":"local-candidate","desktop":"1.2.1","engine":"1.2.0","isolatedCandidate":true})");
    EXPECT_EQ(page["check"]["error"], "Local candidate cannot install public updates") << page.dump();
    EXPECT_EQ(page["pluginCheck"]["error"], "Local candidate cannot install public updates") << page.dump();
    EXPECT_TRUE(updates.requested_paths().empty());
}

} // namespace
