#include "engine/workspace_discovery.h"
#include "fuzz_input.h"

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

// One Workspace root for the whole run: its identity and discovery file are rewritten per input.
const std::filesystem::path& fuzz_root()
{
    static const std::filesystem::path root = [] {
        auto folder = std::filesystem::temp_directory_path() / ("kivo-fuzz-workspace-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder / ".kivo");
        std::filesystem::create_directories(folder / "home/.kivo/workspace-runtime");
        return std::filesystem::canonical(folder);
    }();
    return root;
}

void write(const std::filesystem::path& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

} // namespace

// Two pieces: the root identity file, then the discovery file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    kivo::fuzz::FuzzInput input(data, size);
    const auto& root = fuzz_root();
    write(root / kivo::engine::kRootIdentityPath, input.next());
    write(root / kivo::engine::kDiscoveryPath, input.next());
    (void)kivo::engine::validate_workspace_discovery(root);
    return 0;
}
