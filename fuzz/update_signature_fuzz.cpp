// Feeds the signature-file, public-key and base64 readers with arbitrary bytes, and verifies
// whatever parses against a fixed digest.
#include "plugins/updater/minisign.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace kivo::window_shell::updater;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)decode_base64(text);
    (void)decode_updater_public_key(text);
    auto key = parse_minisign_public_key(text);
    auto signature = parse_minisign_signature(text);
    if (key && signature)
        (void)verify_minisign(*key, *signature, Blake2b512Digest {});
    return 0;
}
