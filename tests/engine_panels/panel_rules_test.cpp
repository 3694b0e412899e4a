/*
 * Table tests for the pure rules behind starting a panel: finding the panel URL in a program's
 * output, deciding which command names are valid, checking whether a script's first line names
 * node, reading the major version from node's --version output, and the message shown when no
 * usable Node.js is found.
 */
#include "engine/node_runtime.h"
#include "engine/panel_url.h"
#include "engine/panels.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kivo::engine {
namespace {

// One output case. `what` labels failures, `out` and `err` are the two streams, `hint` is the
// declared port, and `answer` is the expected URL, or nullopt when kPanelUrlMissing is expected.
struct UrlCase {
    const char* what;
    std::string out;
    std::string err;
    std::optional<std::uint16_t> hint;
    std::optional<std::string> answer;
};

TEST(FindPanelUrl, AcceptsOnlyLocalHttpUrlsOnTheDeclaredPort)
{
    const UrlCase cases[] = {
        { "last word, no path", "Panel ready at http://127.0.0.1:5173", "", 5173, "http://127.0.0.1:5173/" },
        { "full stop after the port", "see http://127.0.0.1:5173.", "", 5173, std::nullopt },
        { "the hinted of two", "http://localhost:3000 http://localhost:5173\n", "", 5173, "http://localhost:5173/" },
        { "the first without a hint", "http://localhost:3000 http://localhost:5173\n", "", std::nullopt,
            "http://localhost:3000/" },
        { "https", "https://127.0.0.1:5173", "", 5173, std::nullopt },
        { "a user name", "http://me@127.0.0.1:5173", "", 5173, std::nullopt },
        { "a password", "http://:secret@127.0.0.1:5173", "", 5173, std::nullopt },
        { "no port", "http://127.0.0.1/", "", std::nullopt, std::nullopt },
        { "the default port", "http://127.0.0.1:80/", "", 80, std::nullopt },
        { "port 0", "http://127.0.0.1:0/", "", 0, std::nullopt },
        { "another machine", "http://192.168.1.2:5173", "", 5173, std::nullopt },
        { "a name that only starts like localhost", "http://localhost.example:5173", "", 5173, std::nullopt },
        { "IPv4-mapped loopback", "http://[::ffff:127.0.0.1]:5173", "", 5173, std::nullopt },
        { "127.0.0.2", "http://127.0.0.2:5173", "", 5173, "http://127.0.0.2:5173/" },
        { "127.1 is 127.0.0.1", "http://127.1:5173", "", 5173, "http://127.0.0.1:5173/" },
        { "::1 in brackets", "http://[::1]:5173", "", 5173, "http://[::1]:5173/" },
        { "::1 written long", "http://[0:0:0:0:0:0:0:1]:5173/x", "", 5173, "http://[::1]:5173/x" },
        { "localhost in capitals", "HTTP://LOCALHOST:5173/App", "", 5173, "http://localhost:5173/App" },
        { "glued to a key", "url=http://127.0.0.1:5173", "", 5173, std::nullopt },
        { "on standard error", "starting\n", "http://127.0.0.1:5173\n", 5173, "http://127.0.0.1:5173/" },
        { "a path run into standard error", "http://127.0.0.1:5173/app", "warning: slow", 5173,
            "http://127.0.0.1:5173/appwarning:" },
        { "a port run into standard error", "http://127.0.0.1:5173", "warning: slow", 5173, std::nullopt },
        { "split at other white space", "\xff\xc2\xa0http://127.0.0.1:5173\xe3\x80\x80x", "", 5173,
            "http://127.0.0.1:5173/" },
        { "nothing at all", "", "", std::nullopt, std::nullopt },
    };
    // The two streams are read as one text with nothing between them. "/app" followed by
    // "warning:" therefore forms the single word "/appwarning:", and a port followed by "warning:"
    // is no longer a number, so that case finds nothing.
    for (const auto& c : cases) {
        const auto found = find_panel_url(c.out, c.err, c.hint);
        if (c.answer) {
            ASSERT_TRUE(found.has_value()) << c.what << ": " << found.error();
            EXPECT_EQ(*found, *c.answer) << c.what;
        } else {
            ASSERT_FALSE(found.has_value()) << c.what << ": " << *found;
            EXPECT_EQ(found.error(), kPanelUrlMissing) << c.what;
        }
    }
}

TEST(PanelCommandName, AllowsOnlyAsciiLettersDigitsUnderscoreAndDash)
{
    // The empty name passes this rule. panels_test shows it is refused later, as no verified
    // plugin link.
    for (const std::string name : { "", "dev-server_2", "ABC" })
        EXPECT_TRUE(is_valid_panel_command_name(name)) << name;
    for (const std::string& name : { std::string("a.b"), std::string("a/b"), std::string("a b"),
             std::string("caf\xc3\xa9"), std::string("a\0b", 3), std::string("..") })
        EXPECT_FALSE(is_valid_panel_command_name(name)) << name;
}

TEST(NodeScriptFirstLine, NamesNodeAsAPieceOfTheInterpreterLine)
{
    // node must be a word of its own after #!, or the last part of a path, in any case and with
    // .exe allowed. A tab, a space and a trailing CR all separate words.
    for (const std::string line : { "#!/usr/bin/env node\nconsole.log(1)", "#! node", "#!/usr/local/bin/NODE",
             "#!C:/nodejs/node.exe", "#!/usr/bin/env node\r\n", "#!/usr/bin/env\tnode --experimental" })
        EXPECT_TRUE(first_line_names_node(line)) << line;
    // "#!node" has no separator after #!, while nodejs and nodes are different names. Any bytes
    // before #! cause a rejection, and text after the first line is never read.
    for (const std::string line : { "#!node", "#!/usr/bin/env nodejs", "#!/usr/bin/env deno",
             "\xef\xbb\xbf#!/usr/bin/env node", "", "// node", "#!/bin/sh\nexec node x", "#!/usr/bin/nodes\rnode-x" })
        EXPECT_FALSE(first_line_names_node(line)) << line;
}

TEST(NodeVersionOutput, ReadsTheMajorVersionAfterALeadingV)
{
    // Leading white space and a trailing CR LF are allowed, and a single + before the digits is
    // accepted. The number must fit in 32 bits: 4294967295 parses, one more does not. Anything
    // other than digits up to the first dot or the end rejects the output.
    const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
        { "v22.3.0\n", 22 },
        { " \tv18.20.4\r\n", 18 },
        { "v20", 20 },
        { "v+20.1.0", 20 },
        { "v4294967295.0", 4294967295U },
        { "v4294967296.0", std::nullopt },
        { "22.3.0", std::nullopt },
        { "v", std::nullopt },
        { "v.1", std::nullopt },
        { "v-20.1", std::nullopt },
        { "v++20", std::nullopt },
        { "v2a.0", std::nullopt },
        { "\xffv22.0.0", std::nullopt },
        { "", std::nullopt },
    };
    for (const auto& [output, major] : cases)
        EXPECT_EQ(parse_node_major_version(output), major) << output;
}

TEST(NodeRuntimeMessage, NamesTheMinimumAndTheRecommendedRelease)
{
    EXPECT_EQ(node_runtime_required_message(),
        "This plugin requires Node.js 18 or newer. Install Node.js 22 LTS, then try again.");
}

} // namespace
} // namespace kivo::engine
