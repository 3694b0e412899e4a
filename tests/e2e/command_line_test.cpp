/*
 * End-to-end checks of the program's command-line tool page against a real window. Each test
 * writes files into the session home, starts the program with `start`, and reads the page's JSON
 * answers with `report` or `reports`. The first test installs the bundled tool, then replaces it
 * with a user's own script, restarts, and expects a second report from the synchronize scenario.
 * The second test ends the program during a login-shell probe that never finishes and checks that
 * the shell and its job end too. Helpers in the anonymous namespace hash bytes, capture shell
 * output, read process state from /proc and wait for files.
 */
#include "real_window.h"

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>
#include <unistd.h>

using kivo::e2e::read_text;
using kivo::e2e::RealWindowTest;
namespace fs = std::filesystem;

namespace {

// Lowercase hex SHA-256 of the bytes, two digits per digest byte, so a byte 0x0a becomes "0a" and
// a full digest gives 64 characters.
std::string sha256_of(const std::string& bytes)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    std::string hex;
    // Two hex digits plus the terminating NUL that snprintf writes.
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

// What a program prints on its standard output, run through the shell as a user would.
std::string output_of(const std::string& command)
{
    std::string out;
    // pclose is the deleter, so the pipe is closed on every return path; a failed popen yields an
    // empty string.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe)
        return out;
    char buffer[256];
    // fread returns 0 at end of output or on error, which ends the loop.
    while (const auto got = std::fread(buffer, 1, sizeof buffer, pipe.get()))
        out.append(buffer, got);
    return out;
}

// The process is gone, or only a zombie waits for its reaper.
bool has_ended(const std::string& pid)
{
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text;
    // An unreadable stat file means no such process, which counts as ended.
    if (!std::getline(stat, text))
        return true;
    // The command name sits in parentheses and may itself contain ')' or spaces, so the last ')'
    // is searched for; the state letter follows it after one space, as in "123 (sh) Z ...".
    const auto close = text.rfind(')');
    return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

// The text of a file once it holds a whole line, waited for up to the deadline.
std::string line_when_written(const fs::path& path, std::chrono::seconds deadline)
{
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        const auto text = read_text(path);
        // Only a trailing newline shows the writer has finished, so a half-written pid is never
        // returned; the newline is stripped.
        if (!text.empty() && text.back() == '\n')
            return text.substr(0, text.size() - 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // An empty result means the deadline passed; callers assert it is non-empty.
    return "";
}

// Each answer is an object with "ok" and "value"; a failed answer is recorded as a test failure,
// and a missing value comes back as JSON null.
nlohmann::json status(const nlohmann::json& answer)
{
    EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
    return answer.value("value", nlohmann::json());
}

} // namespace

class CommandLinePage : public RealWindowTest {
protected:
    // A login shell of the user's whose profile greets and puts the installed tool first on PATH.
    std::map<std::string, std::string> environment()
    {
        // Overwrites any existing profile in the session home each time it is called.
        std::ofstream profile(session().home / ".profile");
        // The greeting makes the login shell print text of its own before anything the program
        // reads from it.
        profile << "echo 'Welcome to the test login'\nPATH=\"$HOME/.kivo/bin:$PATH\"\nexport PATH\n";
        auto env = session().environment();
        env["SHELL"] = "/bin/sh";
        return env;
    }
};

TEST_F(CommandLinePage, InstallsAManagedToolThatRunsAndLeavesAForeignOneAlone)
{
    serve({ "command_line.install", "command_line.synchronize" });
    const auto env = environment();
    // Stages of ended writers (ids above any pid range): this account's go, another's stays.
    const fs::path bin = session().home / ".kivo/bin";
    fs::create_directories(bin);
    // Leftover staging files in the bin directory and next to the receipt, both owned by the test
    // account.
    std::ofstream(bin / ".kivo-install-4000000001-5-0") << "killed mid-copy";
    std::ofstream(session().home / ".kivo/.desktop-cli-receipt-4000000001-5-0") << "killed mid-write";
    const fs::path theirs = bin / ".kivo-install-4000000002-5-0";
    // Only root can hand a file to another uid, so the foreign-owner case runs only as root.
    if (::geteuid() == 0) {
        std::ofstream(theirs) << "another account's install";
        ASSERT_EQ(::chown(theirs.c_str(), 12345, 12345), 0);
    }
    start(KIVO_E2E_PROGRAM, env);
    const auto page = report();
    const fs::path installed = session().home / ".kivo/bin/kivo";
    const fs::path bundled = fs::path(KIVO_E2E_PROGRAM).parent_path() / "kivo";

    // Before installing, the page sees the bundled 1.2.0 tool as available but nothing installed;
    // comparing dumps checks every key and value at once.
    const auto before = status(page["before"]);
    EXPECT_EQ(before.dump(),
        nlohmann::json::parse("{\"path\":" + nlohmann::json(installed.string()).dump()
            + ",\"bundledVersion\":\"1.2.0\",\"available\":true,\"installed\":false,"
              "\"current\":false,\"managed\":false,\"blocked\":false}")
            .dump());
    // The same four flags must hold after installing, on the later check and after synchronizing.
    for (const char* step : { "installed", "after", "synchronized" }) {
        const auto answered = status(page[step]);
        EXPECT_EQ(answered["installed"], true) << step << page.dump();
        EXPECT_EQ(answered["current"], true) << step;
        EXPECT_EQ(answered["managed"], true) << step;
        EXPECT_EQ(answered["blocked"], false) << step;
    }
    const auto terminal = status(page["terminal"]);
    EXPECT_EQ(terminal["path"], installed.string()) << page.dump();
    EXPECT_EQ(terminal["version"], "1.2.0");
    EXPECT_EQ(terminal["usesManagedCli"], true);
    // The path the terminal reports must come from the login shell's PATH, which the profile sets.
    EXPECT_EQ(terminal["pathSource"], "loginShell");

    EXPECT_EQ(output_of("'" + installed.string() + "' --version"), "kivo 1.2.0\n");
    const auto receipt = nlohmann::json::parse(read_text(session().home / ".kivo/desktop-cli.json"));
    // The receipt must record the hash of the bundled binary beside the program and the path it
    // was installed to.
    EXPECT_EQ(receipt["sha256"], sha256_of(read_text(bundled)));
    EXPECT_EQ(receipt["managedPath"], installed.string());
    EXPECT_FALSE(fs::exists(bin / ".kivo-install-4000000001-5-0"));
    EXPECT_FALSE(fs::exists(session().home / ".kivo/.desktop-cli-receipt-4000000001-5-0"));
    if (::geteuid() == 0) {
        EXPECT_EQ(read_text(theirs), "another account's install");
    }

    program().terminate();
    // A tool of the user's own at the installed path: synchronize must leave it as it is.
    const std::string foreign = "#!/bin/sh\necho 'kivo 9.9.9'\n";
    // The managed file is removed first so the script is written as a new file and not into the
    // installed one.
    fs::remove(installed);
    {
        std::ofstream out(installed, std::ios::binary);
        out << foreign;
    }
    // owner_all (rwx for the owner only) makes the script executable for the shell.
    fs::permissions(installed, fs::perms::owner_all);
    start(KIVO_E2E_PROGRAM, env);
    // Two reports are expected on this run; the second comes from the synchronize scenario.
    const auto second = reports(2);
    ASSERT_EQ(second.size(), 2u);
    const auto& again = second[1];
    EXPECT_EQ(again["scenario"], "command_line.synchronize");
    const auto synchronized = status(again["synchronized"]);
    EXPECT_EQ(synchronized["installed"], true) << again.dump();
    EXPECT_EQ(synchronized["current"], false);
    EXPECT_EQ(synchronized["managed"], false);
    // Synchronizing must not touch a tool it does not manage, byte for byte.
    EXPECT_EQ(read_text(installed), foreign);
    const auto foreign_terminal = status(again["terminal"]);
    EXPECT_EQ(foreign_terminal["version"], "9.9.9") << again.dump();
    EXPECT_EQ(foreign_terminal["usesManagedCli"], true);
}

TEST_F(CommandLinePage, EndsALoginShellStillBeingProbedWhenTheProgramEnds)
{
    serve({ "command_line.probe_pending" });
    // A profile that never ends, and a job it started.
    std::ofstream(session().home / ".profile") << "echo $$ > \"$HOME/login-shell.pid\"\n"
                                                  "sleep 3600 &\n"
                                                  "echo $! > \"$HOME/login-job.pid\"\n"
                                                  "wait\n";
    auto env = session().environment();
    env["SHELL"] = "/bin/sh";
    start(KIVO_E2E_PROGRAM, env);
    EXPECT_EQ(report()["started"], true);
    const auto shell = line_when_written(session().home / "login-shell.pid", std::chrono::seconds(60));
    const auto job = line_when_written(session().home / "login-job.pid", std::chrono::seconds(60));
    ASSERT_FALSE(shell.empty());
    ASSERT_FALSE(job.empty());

    program().signal(SIGTERM);
    // The program must exit with status 0 on SIGTERM even while the probe is pending.
    EXPECT_EQ(program().wait(std::chrono::seconds(60)), 0) << program().err();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls until both processes have ended or 60 seconds pass.
    while ((!has_ended(shell) || !has_ended(job)) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(has_ended(shell)) << "the login shell outlived the program";
    EXPECT_TRUE(has_ended(job)) << "the profile's job outlived the program";
    // Nothing of the test's may stay behind, whatever the outcome.
    for (const auto& pid : { shell, job })
        if (!has_ended(pid))
            ::kill(std::stoi(pid), SIGKILL);
}
