// Minisign key and signature files and their check, over libsodium.
#include "framework/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace fw::minisign {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kVersionField = "version:";

void ensure_sodium() {
  // Idempotent and safe from any thread.
  static const int ready = sodium_init();
  (void)ready;
}

// Strict Base64 with padding, nothing around it.
std::optional<Bytes> decode_base64(std::string_view text) {
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(length);
  return out;
}

// The file's first lines without their "\n" or "\r\n"; the last may lack its end. What follows
// them is ignored, as minisign ignores it: nothing there is signed.
std::optional<std::vector<std::string_view>> lines_of(std::string_view text, std::size_t expected) {
  std::vector<std::string_view> lines;
  while (!text.empty() && lines.size() < expected) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  if (lines.size() < expected) return std::nullopt;
  return lines;
}

std::string_view as_text(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string wrong_version_text(std::string_view signed_version, std::string_view wanted) {
  return "The update's signature is for version " + std::string(signed_version) + ", not " + std::string(wanted) + ".";
}

std::string other_key_text(const KeyId& id) {
  return "The update was signed with another key (key id " + key_id_hex(id) + ").";
}

std::string key_id_hex(const KeyId& id) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out += digits[*it >> 4];
    out += digits[*it & 15];
  }
  // minisign prints the number without leading zeros; the key file's comment reads the same.
  out.erase(0, std::min(out.find_first_not_of('0'), out.size() - 1));
  return out;
}

Result<PublicKey> read_public_key_file(std::string_view file_text) {
  auto lines = lines_of(file_text, 2);
  if (!lines || !(*lines)[0].starts_with(kUntrustedPrefix)) return fail(std::string(kKeyUnreadable));
  auto raw = decode_base64((*lines)[1]);
  // Tag "Ed", then the key id and the Ed25519 key.
  if (!raw || raw->size() != 2 + 8 + 32 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return fail(std::string(kKeyUnreadable));
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<PublicKey> parse_public_key(std::string_view base64_of_file) {
  auto file = decode_base64(base64_of_file);
  if (!file) return fail(std::string(kKeyUnreadable));
  return read_public_key_file(as_text(*file));
}

Result<Signature> read_signature_file(std::string_view file_text) {
  auto lines = lines_of(file_text, 4);
  if (!lines || !(*lines)[0].starts_with(kUntrustedPrefix) || !(*lines)[2].starts_with(kTrustedPrefix))
    return fail(std::string(kUnreadable));
  auto raw = decode_base64((*lines)[1]);
  auto global = decode_base64((*lines)[3]);
  if (!raw || raw->size() != 2 + 8 + 64 || !global || global->size() != 64) return fail(std::string(kUnreadable));
  // "ED" is the prehashed form; the legacy "Ed" signs the raw body and is refused like any other.
  if ((*raw)[0] != 'E' || (*raw)[1] != 'D') return fail(std::string(kUnsupported));
  Signature out;
  std::memcpy(out.key_id.data(), raw->data() + 2, 8);
  std::memcpy(out.signature.data(), raw->data() + 10, 64);
  out.trusted_comment = std::string((*lines)[2].substr(kTrustedPrefix.size()));
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

Result<Signature> parse_signature(std::string_view base64_of_file) {
  auto file = decode_base64(base64_of_file);
  if (!file) return fail(std::string(kUnreadable));
  return read_signature_file(as_text(*file));
}

Result<void> verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> body,
                    std::optional<std::string_view> required_version) {
  ensure_sodium();
  if (signature.key_id != key.key_id) return fail(other_key_text(signature.key_id));
  Bytes signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0)
    return fail(std::string(kInvalid));
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash(digest.data(), digest.size(), body.data(), body.size(), nullptr, 0);
  if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data()) != 0)
    return fail(std::string(kInvalid));
  if (!required_version) return {};
  std::string_view rest = signature.trusted_comment;
  for (;;) {
    std::size_t tab = rest.find('\t');
    std::string_view field = rest.substr(0, tab);
    if (field.starts_with(kVersionField)) {
      std::string_view stated = field.substr(kVersionField.size());
      if (stated != *required_version) return fail(wrong_version_text(stated, *required_version));
      return {};
    }
    if (tab == std::string_view::npos) return fail(std::string(kNoVersion));
    rest.remove_prefix(tab + 1);
  }
}

Result<void> verify_base64(std::string_view pubkey_base64, std::string_view signature_base64,
                           std::span<const std::uint8_t> body, std::optional<std::string_view> required_version) {
  auto key = parse_public_key(pubkey_base64);
  if (!key) return fail(key.error());
  auto signature = parse_signature(signature_base64);
  if (!signature) return fail(signature.error());
  return verify(*key, *signature, body, required_version);
}

}  // namespace fw::minisign
