#pragma once
// A password that is only ever compared is kept as a salted PBKDF2-HMAC-SHA256 hash:
//   "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>"
// over the password's UTF-8 bytes, a 16-byte random salt and a 32-byte hash, lower-case hex.
// With the default iterations the text is 118 characters, short enough for the 256-byte
// (127-character) string reads of the agent's settings.
// Nothing here logs or throws; derived keys are wiped after use.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace VL::Secrets {

// OWASP's 2023 figure for PBKDF2-HMAC-SHA256.
inline constexpr std::uint32_t kDefaultIterations = 600000;
// A stored text asking for more is refused: the value could otherwise stall a check for hours.
inline constexpr std::uint32_t kMaxIterations = 10000000;
inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kHashBytes = 32;

struct PasswordHash {
    std::uint32_t iterations = 0;
    std::vector<std::uint8_t> salt;  // kSaltBytes
    std::vector<std::uint8_t> hash;  // kHashBytes
};

// The stored text of `password` with a fresh random salt; nullopt when no random bytes or no
// key could be had, or iterations is 0 or above kMaxIterations.
std::optional<std::string> hashPassword(std::string_view password,
                                        std::uint32_t iterations = kDefaultIterations);
// The parts of a stored text. Any other form (another scheme, wrong lengths, upper-case or
// stray characters, leading zeros or out-of-range iterations): nullopt.
std::optional<PasswordHash> parsePasswordHash(std::string_view stored);
std::string formatPasswordHash(const PasswordHash& parts);
// Whether `password` hashes to `stored`, compared in constant time. A stored text in any
// other form matches no password.
bool verifyPassword(std::string_view stored, std::string_view password);

// Overwrites the characters of a text in a way the compiler keeps.
void wipe(std::string& text);
void wipe(std::wstring& text);

}  // namespace VL::Secrets
