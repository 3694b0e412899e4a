/*
 * Runs the asset embedding tool as a child process and checks what it writes and what it refuses.
 * A folder without index.html at its top, a missing folder, or a command line with too few
 * arguments must each give a non-zero exit, a known message on standard error and no output file.
 * A good folder must give byte-identical source whatever order its files were created in and
 * whether or not its path ends in a slash.
 */
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

// The child inherits the test's own environment through posix_spawn's last argument.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using kivo::testing::read_file;
using kivo::testing::TempDir;

// exit_code stays -1 when the tool cannot be started or does not end with a normal exit.
struct ToolRun {
    int exit_code = -1;
    std::string errors;
};

// Runs the built generator as the build does, with its standard error captured in a file.
ToolRun run_tool(const TempDir& scratch, const std::vector<std::string>& arguments)
{
    const std::string error_file = (scratch / "tool-errors.txt").string();
    std::vector<std::string> args = { KIVO_EMBED_ASSETS_TOOL };
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // posix_spawn takes non-const char pointers, so argv points into args, which must outlive the
    // spawn; the list ends with a null pointer.
    for (std::string& argument : args)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard error (descriptor 2) goes to a created or truncated file in the scratch
    // folder.
    posix_spawn_file_actions_addopen(&actions, 2, error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ToolRun run;
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << argv[0];
        return run;
    }
    int status = 0;
    // Only a normal exit records a status; the error file is read in either case.
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        run.exit_code = WEXITSTATUS(status);
    run.errors = read_file(error_file);
    return run;
}

TEST(EmbedAssetsTool, RefusesAFolderWithoutAnIndexPage)
{
    struct Case {
        const char* name;
        std::vector<std::string> files;
        const char* message;
    };
    // Each case fills its own dist folder. An index page nested in a subfolder or spelled in other
    // letter case does not count as the top-level index.html.
    const Case cases[] = {
        { "an empty folder", {}, "has no index.html" },
        { "index.html only in a subfolder", { "about.html", "docs/index.html", "assets/index.js" },
            "has no index.html" },
        { "an index page in other letter case", { "Index.html", "INDEX.HTML" }, "has no index.html" },
    };
    for (const Case& c : cases) {
        TempDir scratch;
        fs::create_directories(scratch / "dist");
        for (const std::string& file : c.files)
            scratch.write("dist/" + file, "<p>" + file + "</p>");
        const fs::path output = scratch / "table.cpp";

        const ToolRun run = run_tool(scratch, { (scratch / "dist").string(), output.string() });
        EXPECT_NE(run.exit_code, 0) << c.name;
        EXPECT_NE(run.errors.find(c.message), std::string::npos) << c.name << ": " << run.errors;
        EXPECT_FALSE(fs::exists(output)) << c.name;
    }
}

TEST(EmbedAssetsTool, RefusesAMissingFolderAndAWrongCommandLine)
{
    TempDir scratch;
    const fs::path output = scratch / "table.cpp";

    const ToolRun missing = run_tool(scratch, { (scratch / "no-such-folder").string(), output.string() });
    EXPECT_NE(missing.exit_code, 0);
    EXPECT_NE(missing.errors.find("is not a directory"), std::string::npos) << missing.errors;
    EXPECT_FALSE(fs::exists(output));

    // With only one argument the tool must answer with its usage text; the folder named here does
    // not exist either.
    const ToolRun one_argument = run_tool(scratch, { (scratch / "dist").string() });
    EXPECT_NE(one_argument.exit_code, 0);
    EXPECT_NE(one_argument.errors.find("usage"), std::string::npos) << one_argument.errors;
}

TEST(EmbedAssetsTool, WritesTheSameSourceWhateverOrderTheFilesWereMadeIn)
{
    TempDir scratch;
    const std::vector<std::pair<std::string, std::string>> files = {
        { "index.html", "<!doctype html><p>page</p>" },
        { "assets/a.js", "export const a = 1;" },
        { "assets/b.js", "export const b = 2;" },
        { "assets/c.css", "p { color: teal; }" },
        { "z/deep/er.txt", "deep" },
        { "m.svg", "<svg/>" },
    };
    for (const auto& [name, text] : files)
        scratch.write("first/" + name, text);
    // The second folder receives the same files in reverse creation order.
    for (auto it = files.rbegin(); it != files.rend(); ++it)
        scratch.write("second/" + it->first, it->second);

    // The first folder is passed with a trailing slash, so equal output also shows that the slash
    // makes no difference.
    const ToolRun first = run_tool(scratch, { (scratch / "first").string() + "/", (scratch / "first.cpp").string() });
    const ToolRun second = run_tool(scratch, { (scratch / "second").string(), (scratch / "second.cpp").string() });
    ASSERT_EQ(first.exit_code, 0) << first.errors;
    ASSERT_EQ(second.exit_code, 0) << second.errors;
    const std::string source = read_file(scratch / "first.cpp");
    EXPECT_NE(source.find("embedded_asset_table"), std::string::npos);
    EXPECT_EQ(source, read_file(scratch / "second.cpp"));

    // The files appear in byte order of their paths, whatever order the folder lists them in.
    std::vector<std::string> listed;
    std::istringstream lines(source);
    for (std::string line; std::getline(lines, line);) {
        // A line starting "// /index.html," yields "/index.html": the text from position 3 up to
        // the first comma.
        if (line.starts_with("// /"))
            listed.push_back(line.substr(3, line.find(',') - 3));
    }
    EXPECT_EQ(listed,
        (std::vector<std::string> {
            "/assets/a.js", "/assets/b.js", "/assets/c.css", "/index.html", "/m.svg", "/z/deep/er.txt" }));
    // No temporary file may remain beside the output once the tool succeeds.
    EXPECT_FALSE(fs::exists(scratch / "first.cpp.tmp"));
}

} // namespace
