#include "dashboard_server/wallet_keys.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>

#include "platform/errors.h"
#include "platform/json.h"

namespace tavrin {

namespace {

constexpr std::string_view ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Wipes a copy of secret bytes when it goes.
struct Wiped {
  std::vector<uint8_t> bytes;
  ~Wiped() { sodium_memzero(bytes.data(), bytes.size()); }
};

std::vector<uint8_t> secret_bytes(std::string_view secret) {
  const std::string_view text = [&] {
    std::size_t begin = 0;
    std::size_t end = secret.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(secret[begin]))) {
      ++begin;
    }
    while (end > begin && std::isspace(static_cast<unsigned char>(secret[end - 1]))) {
      --end;
    }
    return secret.substr(begin, end - begin);
  }();
  if (text.starts_with("[")) {
    std::vector<uint8_t> bytes;
    try {
      const Json parsed = Json::parse(text);
      if (!parsed.is_array()) {
        throw ValueError("not an array");
      }
      for (const Json& value : parsed) {
        if (!value.is_number_integer() || value.get<int64_t>() < 0 || value.get<int64_t>() > 255) {
          sodium_memzero(bytes.data(), bytes.size());
          throw ValueError("byte out of range");
        }
        bytes.push_back(static_cast<uint8_t>(value.get<int64_t>()));
      }
    } catch (const std::exception&) {
      sodium_memzero(bytes.data(), bytes.size());
      throw ValueError("Wallet secret must be a JSON array of 64 byte values.");
    }
    return bytes;
  }
  std::optional<std::vector<uint8_t>> decoded = base58_decode(text);
  if (!decoded) {
    throw ValueError("Wallet secret is not valid base58 text.");
  }
  return std::move(*decoded);
}

}  // namespace

std::string base58_encode(const std::vector<uint8_t>& bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) {
    ++zeros;
  }
  std::vector<uint8_t> digits;  // base 58, least significant first
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    int carry = bytes[i];
    for (uint8_t& digit : digits) {
      carry += digit * 256;
      digit = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    out.push_back(ALPHABET[*it]);
  }
  return out;
}

std::optional<std::vector<uint8_t>> base58_decode(std::string_view text) {
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') {
    ++ones;
  }
  std::vector<uint8_t> bytes;  // base 256, least significant first
  for (std::size_t i = ones; i < text.size(); ++i) {
    const std::size_t value = ALPHABET.find(text[i]);
    if (value == std::string_view::npos) {
      return std::nullopt;
    }
    int carry = static_cast<int>(value);
    for (uint8_t& byte : bytes) {
      carry += byte * 58;
      byte = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  std::vector<uint8_t> out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

bool is_public_key(std::string_view text) {
  if (text.size() < 32 || text.size() > 44) {
    return false;
  }
  const std::optional<std::vector<uint8_t>> bytes = base58_decode(text);
  return bytes && bytes->size() == 32;
}

std::string derive_public_key(std::string_view secret) {
  Wiped bytes{secret_bytes(secret)};
  if (bytes.bytes.size() != crypto_sign_SECRETKEYBYTES) {
    throw ValueError("Wallet secret must be 64 bytes.");
  }
  if (sodium_init() < 0) {
    throw RuntimeError("The signing library could not start.");
  }
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  Wiped expanded{std::vector<uint8_t>(crypto_sign_SECRETKEYBYTES)};
  crypto_sign_seed_keypair(public_key.data(), expanded.bytes.data(), bytes.bytes.data());
  if (!std::equal(public_key.begin(), public_key.end(), bytes.bytes.begin() + crypto_sign_SEEDBYTES)) {
    throw ValueError("Wallet secret's public half does not belong to its seed.");
  }
  return base58_encode(std::vector<uint8_t>(public_key.begin(), public_key.end()));
}

std::string short_key(std::string_view key) {
  if (key.size() <= 10) {
    return std::string(key);
  }
  return std::string(key.substr(0, 6)) + "..." + std::string(key.substr(key.size() - 4));
}

}  // namespace tavrin
