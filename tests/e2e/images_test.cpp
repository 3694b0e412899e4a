/*
 * Drives the image features of a real window from outside: a PNG pasted from the clipboard with
 * Ctrl+V, a presentation image given back as a data URL, and files and folders dropped by the
 * drag-source helper. Helper programs run to their end with a deadline, each in its own folder.
 * file_uri turns paths into the URIs the helper drops, and decode_base64 turns what the page
 * reports back into bytes to compare with the fixtures.
 */
#include "real_window.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

using kivo::e2e::Program;
using kivo::e2e::RealWindowTest;
namespace fs = std::filesystem;

namespace {

const fs::path kFixtures = KIVO_E2E_IMAGE_FIXTURES;

// Runs a helper program to its end; answers its exit code (none when it outlived the deadline).
std::optional<int> run_helper(const fs::path& executable, std::vector<std::string> arguments, const fs::path& folder,
    std::string* out = nullptr, std::chrono::seconds deadline = std::chrono::seconds(30))
{
    fs::create_directories(folder);
    Program helper(executable, std::move(arguments), kivo::e2e::base_environment(), folder);
    auto code = helper.wait(deadline);
    if (out)
        *out = helper.out() + helper.err();
    return code;
}

// file:// and the path with every byte but the unreserved ones percent-encoded.
std::string file_uri(const fs::path& path)
{
    std::string uri = "file://";
    for (unsigned char byte : path.string()) {
        if (std::isalnum(byte) || std::strchr("/-._~", byte)) {
            uri += static_cast<char>(byte);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
            uri += escaped;
        }
    }
    return uri;
}

std::string decode_base64(const std::string& text)
{
    // Decoding stops at the first symbol outside the alphabet, so '=' padding ends it. For example
    // "TWE=": T and W give 12 bits, whose top 8 give 77 'M'; E adds 6 more, and 8 of the remaining
    // 10 give 97 'a'. group may wrap, which is defined for unsigned and loses only bits already
    // emitted.
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    unsigned group = 0;
    int bits = 0;
    for (char symbol : text) {
        const auto at = alphabet.find(symbol);
        if (at == std::string::npos)
            break;
        group = group << 6 | static_cast<unsigned>(at);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>(group >> bits & 0xFF);
        }
    }
    return bytes;
}

} // namespace

class ImagesPage : public RealWindowTest { };

TEST_F(ImagesPage, StoresAnImagePastedWithCtrlV)
{
    serve({ "images.paste" });
    start(KIVO_E2E_PROGRAM);
    // The first report means the page is ready before anything is pasted.
    ASSERT_EQ(reports(1).size(), 1u);

    // xclip owns the clipboard in the foreground until it is ended.
    const fs::path root = session().root;
    fs::create_directories(root / "xclip");
    Program owner("/usr/bin/xclip",
        { "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", (kFixtures / "pasted.png").string() },
        kivo::e2e::base_environment(), root / "xclip");
    bool owned = false;
    // Up to 100 rounds of asking xclip for the clipboard's TARGETS until image/png is offered;
    // each round is a whole helper run, so there is no sleep.
    for (int attempt = 0; attempt < 100 && !owned; ++attempt) {
        std::string targets;
        run_helper("/usr/bin/xclip", { "-selection", "clipboard", "-t", "TARGETS", "-o" }, root / "targets", &targets);
        owned = targets.find("image/png") != std::string::npos;
    }
    ASSERT_TRUE(owned) << "xclip did not take the clipboard";

    std::string typed;
    // One xdotool chain finds the window titled exactly Kivo, focuses it, clicks inside it at
    // (300, 300) to give the page focus, then presses Ctrl+V.
    EXPECT_EQ(run_helper("/usr/bin/xdotool",
                  { "search", "--onlyvisible", "--name", "^Kivo$", "windowfocus", "--sync", "mousemove", "--window",
                      "%1", "300", "300", "click", "1", "key", "ctrl+v" },
                  root / "xdotool", &typed),
        0)
        << typed;

    auto all = reports(2);
    // xclip is ended only after the second report, so the clipboard stays owned while the page
    // reads it.
    owner.terminate();
    ASSERT_EQ(all.size(), 2u);
    const auto& page = all[1];
    const std::string original = kivo::e2e::read_text(kFixtures / "pasted.png");
    ASSERT_TRUE(page.contains("stored")) << page.dump();
    ASSERT_TRUE(page["stored"]["ok"].get<bool>()) << page.dump();
    const fs::path stored = page["stored"]["value"].get<std::string>();
    EXPECT_EQ(stored.parent_path(), session().home / ".kivo/desktop/media");
    // The stored file must match both what the page read and the original fixture.
    EXPECT_EQ(kivo::e2e::read_text(stored), decode_base64(page["dataBase64"].get<std::string>()));
    EXPECT_EQ(kivo::e2e::read_text(stored), original) << "the page read " << page["size"] << " bytes";
}

TEST_F(ImagesPage, ShowsAPresentationImageFromItsDataUrl)
{
    serve({ "images.presentation" });
    fs::copy_file(kFixtures / "presentation.png", session().home / "presentation.png");
    // Two files in the home: the PNG is expected to be shown, and the text file is expected to be
    // refused.
    std::ofstream(session().home / "notes.txt") << "not an image";
    start(KIVO_E2E_PROGRAM);
    auto page = report();
    ASSERT_TRUE(page["answer"]["ok"].get<bool>()) << page.dump();
    const std::string url = page["answer"]["value"];
    const std::string prefix = "data:image/png;base64,";
    ASSERT_EQ(url.substr(0, prefix.size()), prefix);
    EXPECT_EQ(decode_base64(url.substr(prefix.size())), kivo::e2e::read_text(kFixtures / "presentation.png"));
    EXPECT_EQ(page["shown"]["loaded"], true) << page.dump();
    // The fixture's size as the page measured it once loaded.
    EXPECT_EQ(page["shown"]["width"], 61);
    EXPECT_EQ(page["shown"]["height"], 17);
    EXPECT_EQ(page["refused"]["error"], "presentation image format is not recognized");
}

TEST_F(ImagesPage, ReceivesDroppedFilesAndFoldersWithTheirPaths)
{
    serve({ "images.drop" });
    const fs::path drops = session().root / "drops";
    fs::create_directories(drops / "A folder");
    std::ofstream(drops / "three.txt") << "abc";
    // A name that would break out of any script text built around it.
    const fs::path hostile = drops / "it's \"quoted\" \\ \u2028 <script>'); x.bin";
    std::ofstream(drops / hostile) << "12345";
    ASSERT_TRUE(fs::exists(hostile));
    start(KIVO_E2E_PROGRAM);
    ASSERT_EQ(reports(1).size(), 1u);

    std::string helper_output;
    // The window title comes first, then the URIs in drop order; the https URI is not a file and
    // is expected to be left out of the page's paths.
    const auto code = run_helper(KIVO_E2E_DRAG_SOURCE,
        { "Kivo", file_uri(drops / "three.txt"), file_uri(hostile), "https://example.com/not-a-file",
            file_uri(drops / "A folder") },
        session().root / "drag", &helper_output);
    EXPECT_EQ(code, 0) << helper_output;

    auto all = reports(2);
    ASSERT_EQ(all.size(), 2u) << helper_output;
    const auto& page = all[1];
    const nlohmann::json paths = { (drops / "three.txt").string(), hostile.string(), (drops / "A folder").string() };
    EXPECT_EQ(page["payload"]["paths"], paths) << page.dump();
    EXPECT_TRUE(page["payload"]["position"]["x"].is_number());
    // Building the paths with dump() escapes the quotes, backslash and U+2028 of the hostile name
    // as JSON. byteSize is 3 for "abc" and 5 for "12345", and a directory has none.
    const nlohmann::json classified = nlohmann::json::parse(R"([
        {"path": )"
        + paths[0].dump() + R"(, "kind": "file", "byteSize": 3},
        {"path": )"
        + paths[1].dump() + R"(, "kind": "file", "byteSize": 5},
        {"path": )"
        + paths[2].dump() + R"(, "kind": "directory"}])");
    EXPECT_EQ(page["classified"]["value"], classified) << page.dump();
    // The shell took the drop: the engine's own drop never reached the page.
    EXPECT_EQ(page["engineDrops"], 0);
}
