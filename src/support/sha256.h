#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace kivo::support {

// An incremental SHA-256 digest. Hashing cannot fail on valid arguments; a state that cannot be
// made means the process is out of memory, and the process ends.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // The digest of everything fed so far; the object is spent afterwards.
    [[nodiscard]] std::array<unsigned char, 32> finish();
    // finish() as 64 lower-case hexadecimal digits.
    [[nodiscard]] std::string finish_hex();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// The digest of one text as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// The bytes as lower-case hexadecimal digits, two per byte.
[[nodiscard]] std::string to_lower_hex(std::string_view bytes);

} // namespace kivo::support
