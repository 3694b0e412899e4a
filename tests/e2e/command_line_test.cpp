#include "real_window.h"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <memory>

using kivo::e2e::read_text;
using kivo::e2e::RealWindowTest;
namespace fs = std::filesystem;

namespace {

std::string sha256_of(const std::string& bytes)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    std::string hex;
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
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe)
        return out;
    char buffer[256];
    while (const auto got = std::fread(buffer, 1, sizeof buffer, pipe.get()))
        out.append(buffer, got);
    return out;
}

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
        std::ofstream profile(session().home / ".profile");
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
    start(KIVO_E2E_PROGRAM, env);
    const auto page = report();
    const fs::path installed = session().home / ".kivo/bin/kivo";
    const fs::path bundled = fs::path(KIVO_E2E_PROGRAM).parent_path() / "kivo";

    const auto before = status(page["before"]);
    EXPECT_EQ(before.dump(),
        nlohmann::json::parse("{\"path\":" + nlohmann::json(installed.string()).dump()
            + ",\"bundledVersion\":\"1.2.0\",\"available\":true,\"installed\":false,"
              "\"current\":false,\"managed\":false,\"blocked\":false}")
            .dump());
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
    EXPECT_EQ(terminal["pathSource"], "loginShell");

    EXPECT_EQ(output_of("'" + installed.string() + "' --version"), "kivo 1.2.0\n");
    const auto receipt = nlohmann::json::parse(read_text(session().home / ".kivo/desktop-cli.json"));
    EXPECT_EQ(receipt["sha256"], sha256_of(read_text(bundled)));
    EXPECT_EQ(receipt["managedPath"], installed.string());

    program().terminate();
    // A tool of the user's own at the installed path: synchronize must leave it as it is.
    const std::string foreign = "#!/bin/sh\necho 'kivo 9.9.9'\n";
    fs::remove(installed);
    {
        std::ofstream out(installed, std::ios::binary);
        out << foreign;
    }
    fs::permissions(installed, fs::perms::owner_all);
    start(KIVO_E2E_PROGRAM, env);
    const auto second = reports(2);
    ASSERT_EQ(second.size(), 2u);
    const auto& again = second[1];
    EXPECT_EQ(again["scenario"], "command_line.synchronize");
    const auto synchronized = status(again["synchronized"]);
    EXPECT_EQ(synchronized["installed"], true) << again.dump();
    EXPECT_EQ(synchronized["current"], false);
    EXPECT_EQ(synchronized["managed"], false);
    EXPECT_EQ(read_text(installed), foreign);
    const auto foreign_terminal = status(again["terminal"]);
    EXPECT_EQ(foreign_terminal["version"], "9.9.9") << again.dump();
    EXPECT_EQ(foreign_terminal["usesManagedCli"], true);
}
