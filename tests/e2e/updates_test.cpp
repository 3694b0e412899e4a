#include "real_window.h"

#include "fake_update_server.h"

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <regex>
#include <sys/stat.h>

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

std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (const char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a command line through the shell with the session's HOME and XDG_DATA_HOME; its exit status.
int run(const std::vector<std::string>& words, const std::map<std::string, std::string>& env)
{
    std::string line = "env HOME=" + quoted(env.at("HOME")) + " XDG_DATA_HOME=" + quoted(env.at("XDG_DATA_HOME"));
    for (const auto& word : words)
        line += " " + quoted(word);
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The release of a version as scripts/package makes it, around the update flavour of the plain
// build: the same program under each version's folder.
fs::path package(const fs::path& folder, const std::string& version, const std::map<std::string, std::string>& env)
{
    const fs::path payload = folder / ("payload-" + version);
    fs::create_directories(payload / "share/applications");
    fs::copy_file(KIVO_E2E_UPDATES_PROGRAM, payload / kLauncher);
    fs::copy_file(KIVO_E2E_DESKTOP_ENTRY, payload / "share/applications/com.orvetta.kivo.desktop");
    for (const char* size : { "32", "128", "256" }) {
        const fs::path apps = payload / "share/icons/hicolor" / (std::string(size) + "x" + size) / "apps";
        fs::create_directories(apps);
        fs::copy_file(fs::path(KIVO_E2E_ICONS) / ("kivo-" + std::string(size) + ".png"), apps / "com.orvetta.kivo.png");
    }
    const fs::path out = folder / ("release-" + version);
    EXPECT_EQ(
        run({ KIVO_E2E_MAKE_PACKAGE, "--version", version, "--payload", payload.string(), "--secret-key",
                kivo::testing::test_update_secret_key().string(), "--public-key",
                kivo::testing::test_update_public_key().string(), "--out", out.string(), "--asset-host",
                "127.0.0.1:" + std::to_string(KIVO_E2E_UPDATE_PORT), "--launcher", kLauncher, "--notes", "Faster" },
            env),
        0);
    return out;
}

// Entries that another account could not read (or, for folders and programs, enter and run).
std::vector<std::string> unreadable_by_others(const fs::path& folder)
{
    std::vector<std::string> faults;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        struct stat info { };
        if (::lstat(entry.path().c_str(), &info) != 0 || S_ISLNK(info.st_mode))
            continue;
        const bool runnable = S_ISDIR(info.st_mode) || (info.st_mode & S_IXUSR) != 0;
        const mode_t needed = S_IROTH | (runnable ? S_IXOTH : 0);
        if ((info.st_mode & needed) != needed)
            faults.push_back(entry.path().string());
    }
    return faults;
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

    // Version 1.2.1 installed from its package by its install.sh, as a user would; version 1.2.2
    // is offered by the update server with the files its package run wrote.
    const auto env = session().environment();
    const auto installed = package(session().root, "1.2.1", env);
    ASSERT_EQ(run({ (installed / "install.sh").string() }, env), 0);
    const fs::path root = fs::path(env.at("XDG_DATA_HOME")) / "kivo-desktop";
    const auto offered = package(session().root, "1.2.2", env);
    updates.answer("/kivo/desktop/stable/Kivo-1.2.2-linux-x86_64.zip",
        { .body = kivo::e2e::read_text(offered / "Kivo-1.2.2-linux-x86_64.zip") });
    updates.answer("/kivo/desktop/stable/latest.json", { .body = kivo::e2e::read_text(offered / "latest.json") });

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
    // The package run dates its manifest now, in UTC.
    EXPECT_TRUE(std::regex_match(check["date"].get<std::string>(),
        std::regex(R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{1,2}:[0-9]{2}:[0-9]{2}\.0 \+00:00:00)")))
        << check["date"];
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
        (std::vector<std::string> {
            "/kivo/desktop/stable/latest.json", "/kivo/desktop/stable/Kivo-1.2.2-linux-x86_64.zip" }));

    // The installed version stays beside the new one, and every account can start either.
    EXPECT_TRUE(fs::is_regular_file(root / "versions/1.2.1" / kLauncher));
    EXPECT_EQ(fs::read_symlink(root / "current"), "versions/1.2.2");
    EXPECT_EQ(unreadable_by_others(root), std::vector<std::string> {});
    EXPECT_EQ(unreadable_by_others(fs::path(env.at("XDG_DATA_HOME")) / "icons"), std::vector<std::string> {});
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
