#include "engine/terminal_probe.h"

#include "platform/executable.h"
#include "support/utf8.h"

#include <array>

namespace kivo::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 5> kProbedShells = { "/bin/sh", "/bin/zsh", "/bin/bash", "/usr/bin/zsh", "/usr/bin/bash" };
constexpr std::string_view kVersionPrefix = "kivo ";

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_accepted_version(std::string_view candidate)
{
    if (candidate.size() > kVersionLimit)
        return false;
    for (const char c : candidate)
        if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '-' && c != '.')
            return false;
    const std::string_view core = candidate.substr(0, candidate.find('-'));
    std::size_t parts = 0;
    std::size_t start = 0;
    for (;;) {
        const auto dot = core.find('.', start);
        const std::string_view part = core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty())
            return false;
        for (const char c : part)
            if (!is_ascii_digit(c))
                return false;
        ++parts;
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return parts == 3;
}

} // namespace

nlohmann::ordered_json terminal_cli_inspection_json(const TerminalCliInspection& inspection)
{
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["path"] = inspection.path ? nlohmann::ordered_json(*inspection.path) : nlohmann::ordered_json(nullptr);
    json["version"] = inspection.version ? nlohmann::ordered_json(*inspection.version) : nlohmann::ordered_json(nullptr);
    json["usesManagedCli"] = inspection.uses_managed_cli;
    json["pathSource"] = inspection.path_source;
    return json;
}

std::string serialize_terminal_cli_inspection(const TerminalCliInspection& inspection)
{
    return terminal_cli_inspection_json(inspection).dump();
}

bool is_probed_login_shell(std::string_view shell)
{
    for (const auto accepted : kProbedShells)
        if (shell == accepted)
            return true;
    return false;
}

std::vector<std::string_view> probe_output_lines(std::string_view output)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= output.size()) {
        const auto end = output.find('\n', start);
        std::string_view line = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return lines;
}

std::optional<std::string> search_path_from_login_output(std::string_view output)
{
    if (!support::is_valid_utf8(output))
        return std::nullopt;
    for (const auto line : probe_output_lines(output)) {
        if (line.size() < kTerminalMarker.size() || !line.starts_with(kTerminalMarker))
            continue;
        const auto rest = line.substr(kTerminalMarker.size());
        if (rest.empty())
            return std::nullopt;
        return std::string(rest);
    }
    return std::nullopt;
}

std::optional<std::string> version_from_output(std::string_view output)
{
    if (!support::is_valid_utf8(output))
        return std::nullopt;
    const auto lines = probe_output_lines(output);
    for (std::size_t i = 0; i < lines.size() && i < kVersionLines; ++i) {
        std::string_view candidate = support::trim_unicode_white_space(lines[i]);
        if (candidate.starts_with(kVersionPrefix))
            candidate.remove_prefix(kVersionPrefix.size());
        if (candidate.starts_with('v'))
            candidate.remove_prefix(1);
        if (is_accepted_version(candidate))
            return std::string(candidate);
    }
    return std::nullopt;
}

std::optional<fs::path> next_cli_candidate(const fs::path& entry)
{
    auto candidate = entry / "kivo";
    if (platform::is_executable_file(candidate))
        return candidate;
    return std::nullopt;
}

} // namespace kivo::engine
