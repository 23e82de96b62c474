// Minisign public keys and signatures: reading their files and checking a body against them.
// Only prehashed signatures (tag "ED": Ed25519 over the BLAKE2b-512 of the body) are accepted.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "framework/types.h"

namespace fw::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};  // over the BLAKE2b-512 of the body
  std::string trusted_comment;                // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};  // over signature ‖ trusted comment
};

// The texts a failed check gives; the update's signature is what they speak of.
inline constexpr std::string_view kUnreadable = "The update's signature could not be read.";
inline constexpr std::string_view kUnsupported = "The update's signature uses an unsupported algorithm.";
inline constexpr std::string_view kInvalid = "The update's signature is not valid.";
inline constexpr std::string_view kNoVersion = "The update's signature does not state its version.";
// "The update's signature is for version {signed}, not {wanted}."
std::string wrong_version_text(std::string_view signed_version, std::string_view wanted);
// "The update was signed with another key (key id {hex})."
std::string other_key_text(const KeyId& id);
inline constexpr std::string_view kKeyUnreadable = "The updater's public key could not be read.";

// The key id as minisign prints it: the little-endian number in upper-case hexadecimal, without
// leading zeros.
std::string key_id_hex(const KeyId& id);

// A public key from its file's text (untrusted comment line, key line), or from the Base64 of
// that file as the configuration stores it. Fails with kKeyUnreadable.
Result<PublicKey> read_public_key_file(std::string_view file_text);
Result<PublicKey> parse_public_key(std::string_view base64_of_file);

// A signature from its file's four lines, or from the Base64 of that file as the release manifest
// carries it. Fails with kUnreadable, or kUnsupported for a legacy ("Ed") or unknown tag.
Result<Signature> read_signature_file(std::string_view file_text);
Result<Signature> parse_signature(std::string_view base64_of_file);

// Checks in this order: key id, the global signature, the body's signature, then (when a version
// is required) the trusted comment's tab-separated field "version:" against it, byte for byte.
Result<void> verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> body,
                    std::optional<std::string_view> required_version);

// The whole check from the Base64 texts of the configuration and the manifest.
Result<void> verify_base64(std::string_view pubkey_base64, std::string_view signature_base64,
                           std::span<const std::uint8_t> body, std::optional<std::string_view> required_version);

}  // namespace fw::minisign
