#pragma once

// A desktop of the test's own: a default application and a link handler that only record what
// they were given, named in the XDG folders that GIO reads. GIO reads those folders once per
// process, so the environment must point at them before the first GIO call.

#include <filesystem>
#include <fstream>
#include <string>

namespace kivo::fakes {

// The file types the shell opens, and folders (a reveal without a file manager opens one).
inline constexpr const char* kFakeApplicationTypes[] = { "text/markdown", "text/plain", "application/pdf",
    "application/zip", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "inode/directory" };

// Writes <data_home>/applications/kivo-fake-open.desktop (Exec=<script> %f) for the types above,
// kivo-fake-links.desktop (Exec=<script> %u) for http, https, mailto and tel, the script, and
// <config_home>/mimeapps.list naming both. The script appends each argument as a line to `record`.
inline void install_fake_default_application(const std::filesystem::path& data_home,
    const std::filesystem::path& config_home, const std::filesystem::path& script, const std::filesystem::path& record)
{
    namespace fs = std::filesystem;
    fs::create_directories(data_home / "applications");
    fs::create_directories(config_home);
    fs::create_directories(script.parent_path());
    {
        std::ofstream out(script);
        out << "#!/bin/sh\nfor argument in \"$@\"; do printf '%s\\n' \"$argument\" >> '" << record.string()
            << "'; done\n";
    }
    fs::permissions(script, fs::perms::owner_all);
    std::string types;
    for (const char* type : kFakeApplicationTypes)
        types += std::string(type) + ";";
    std::ofstream(data_home / "applications/kivo-fake-open.desktop")
        << "[Desktop Entry]\nType=Application\nName=Fake opener\nExec=" << script.string() << " %f\nMimeType=" << types
        << "\nNoDisplay=true\n";
    const std::string schemes
        = "x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/tel;";
    std::ofstream(data_home / "applications/kivo-fake-links.desktop")
        << "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" << script.string()
        << " %u\nMimeType=" << schemes << "\nNoDisplay=true\n";
    std::ofstream list(config_home / "mimeapps.list");
    list << "[Default Applications]\n";
    for (const char* type : kFakeApplicationTypes)
        list << type << "=kivo-fake-open.desktop\n";
    for (const char* scheme : { "http", "https", "mailto", "tel" })
        list << "x-scheme-handler/" << scheme << "=kivo-fake-links.desktop\n";
}

} // namespace kivo::fakes
