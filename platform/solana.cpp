/*
 * Turns Solana's binary forms to and from text and checks them strictly on the way in. Parsing
 * runs as a cursor: Transaction::parse reads the signatures and hands the same position to
 * Message::parse_at, which moves through take and read_compact_u16 and checks counts and indexes
 * once the bytes are read. Serialising walks the same layout in the same order, and signing and
 * verifying both work on those serialised message bytes. Functions that call libsodium run
 * ensure_sodium first. The state shared between calls is that start-up status and the curve
 * constants, each built once on first use.
 */
#include "platform/solana.h"

#include <sodium.h>

#include <algorithm>
#include <boost/multiprecision/cpp_int.hpp>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "platform/json.h"

namespace tavrin::solana {
namespace {

// Holds the 64 by 64 bit product in base58_decode; __extension__ keeps pedantic builds from
// warning about the non-standard type.
__extension__ typedef unsigned __int128 Uint128;

constexpr char ALPHABET[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Digit value of each byte in the alphabet, -1 outside it.
struct DigitTable {
  // Indexed by the character cast to unsigned char, so a byte of 0x80 or more lands in the upper
  // half of the table instead of becoming a negative index.
  std::array<std::int8_t, 256> value{};
  constexpr DigitTable() {
    for (auto& v : value) {
      v = -1;
    }
    for (int i = 0; i < 58; ++i) {
      value[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::int8_t>(i);
    }
  }
};
constexpr DigitTable DIGITS{};

// Exact for k up to 10; 58^11 no longer fits in 64 bits.
constexpr std::uint64_t pow58(int k) {
  std::uint64_t out = 1;
  for (int i = 0; i < k; ++i) {
    out *= 58;
  }
  return out;
}
// Encoding works in limbs of five base-58 digits (below 2^30), so one limb times 2^32 plus a
// carry fits in 64 bits; decoding takes ten digits at a time (below 2^59) into 64-bit limbs.
constexpr std::uint64_t ENCODE_LIMB = pow58(5);
// Ten is the largest count whose scale, 58^10, still fits a 64-bit word.
constexpr int DECODE_GROUP = 10;

// The static runs sodium_init once, even when several threads arrive together. A failure is
// remembered too, so each later call throws again without a retry.
void ensure_sodium() {
  static const int status = sodium_init();
  if (status < 0) {
    throw std::runtime_error("the signing library could not start");
  }
}

// Being noreturn lets callers treat the failed branch as ended, so read_compact_u16 can finish on
// this call without a return value.
[[noreturn]] void malformed(const char* what) { throw SolanaFormatError(what); }

// Reads `count` bytes at `pos` (bounds checked) and moves past them.
std::span<const std::uint8_t> take(std::span<const std::uint8_t> bytes, std::size_t& pos, std::size_t count,
                                   const char* what) {
  // Compares against the bytes left rather than adding pos and count, which could overflow. It
  // needs pos to be at most the size, which holds because pos moves only past bytes already
  // checked.
  if (count > bytes.size() - pos) {
    malformed(what);
  }
  // A view into the caller's buffer, not a copy; whoever keeps the bytes must copy them out.
  auto out = bytes.subspan(pos, count);
  pos += count;
  return out;
}

// Reads a compact-u16 count and then that many single bytes. The result is a copy, so a parsed
// message does not depend on the input buffer staying alive.
std::vector<std::uint8_t> take_compact_array(std::span<const std::uint8_t> bytes, std::size_t& pos,
                                             const char* what) {
  const std::uint16_t count = read_compact_u16(bytes, pos);
  auto span = take(bytes, pos, count, what);
  return {span.begin(), span.end()};
}

void append_compact_array(Bytes& out, const std::vector<std::uint8_t>& items) {
  // The check comes before the cast below, which would otherwise turn 65536 entries into a written
  // length of 0.
  if (items.size() > 0xffff) {
    malformed("a message array is longer than 65535 entries");
  }
  append_compact_u16(out, static_cast<std::uint16_t>(items.size()));
  out.insert(out.end(), items.begin(), items.end());
}

// ---- ed25519 curve test over GF(2^255 - 19) -----------------------------------------------

using boost::multiprecision::cpp_int;

// Values for the curve equation -x² + y² = 1 + d·x²·y² modulo p, with d = -121665/121666.
struct CurveConstants {
  cpp_int p;
  cpp_int d;
  cpp_int euler;  // (p - 1) / 2
  CurveConstants() {
    p = (cpp_int(1) << 255) - 19;
    // Raising to p - 2 gives the inverse modulo a prime p (Fermat), so no separate inversion
    // routine is needed.
    const cpp_int inverse = boost::multiprecision::powm(cpp_int(121666), p - 2, p);
    // Uses p - 121665 in place of -121665, because % on a negative cpp_int would give a negative
    // remainder.
    d = ((p - 121665) * inverse) % p;
    euler = (p - 1) / 2;
  }
};

// Built on first use, as the modular power is too costly to repeat for each address tested; the
// static's initialisation is thread-safe.
const CurveConstants& curve() {
  static const CurveConstants constants;
  return constants;
}

}  // namespace

// ---- base58 ------------------------------------------------------------------------------

std::string base58_encode(std::span<const std::uint8_t> bytes) {
  // Leading zero bytes add nothing to the number, so they are counted here and written back as '1'
  // characters at the end. For example 00 01 00 has one zero and the number 256 = 4·58 + 24, which
  // gives "15R".
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) {
    ++zeros;
  }
  const std::size_t rest = bytes.size() - zeros;
  // Base-58^5 limbs, least significant first; about 0.27 limbs per input byte.
  std::vector<std::uint64_t> limbs;
  limbs.reserve(rest * 138 / 500 + 2);
  std::size_t pos = zeros;
  // The first word takes the bytes that do not fill a whole 32-bit word, so the rest do.
  std::size_t head = rest % 4;
  // When the length is a multiple of four the first word is a full one. With 6 bytes left the
  // widths are 2 then 4; with 8 they are 4 and 4.
  if (head == 0 && rest > 0) {
    head = 4;
  }
  while (pos < bytes.size()) {
    std::uint64_t carry = 0;
    const std::size_t width = head;
    for (std::size_t i = 0; i < width; ++i) {
      carry = (carry << 8) | bytes[pos + i];
    }
    pos += width;
    const unsigned shift = static_cast<unsigned>(width * 8);
    // Multiplies the whole number by 2^shift and adds the new word, passing the overflow from each
    // limb up to the next.
    for (auto& limb : limbs) {
      const std::uint64_t t = (limb << shift) + carry;
      limb = t % ENCODE_LIMB;
      carry = t / ENCODE_LIMB;
    }
    // A loop, since a carry can need more than one limb: a first word of 0xffffffff leaves
    // 356826687 in the lowest limb and 6 in the next.
    while (carry > 0) {
      limbs.push_back(carry % ENCODE_LIMB);
      carry /= ENCODE_LIMB;
    }
    head = 4;
  }
  std::string digits;
  digits.reserve(limbs.size() * 5);
  for (std::size_t i = 0; i < limbs.size(); ++i) {
    std::uint64_t limb = limbs[i];
    const bool top = i + 1 == limbs.size();
    // Lower limbs must give all five digits, zeros included, or later digits would shift place.
    // The top limb stops at its last non-zero digit, so no false leading '1' appears.
    for (int k = 0; k < 5 && (!top || limb > 0); ++k) {
      digits.push_back(ALPHABET[limb % 58]);
      limb /= 58;
    }
  }
  std::string out(zeros, '1');
  out.append(digits.rbegin(), digits.rend());
  return out;
}

std::optional<Bytes> base58_decode(std::string_view text) {
  // Each leading '1' stands for one zero byte and is kept out of the arithmetic, mirroring
  // base58_encode.
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') {
    ++ones;
  }
  const std::size_t rest = text.size() - ones;
  std::vector<std::uint64_t> limbs;  // base 2^64, least significant first
  limbs.reserve(rest * 733 / 10000 / 8 + 2);
  std::size_t pos = ones;
  while (pos < text.size()) {
    const std::size_t count = std::min<std::size_t>(DECODE_GROUP, text.size() - pos);
    std::uint64_t group = 0;
    // Ends as 58 to the number of characters read, so a short last group scales the number
    // correctly. For "5R" the group is 4·58 + 24 = 256 and the scale is 3364.
    std::uint64_t scale = 1;
    for (std::size_t i = 0; i < count; ++i) {
      const int digit = DIGITS.value[static_cast<unsigned char>(text[pos + i])];
      if (digit < 0) {
        return std::nullopt;
      }
      group = group * 58 + static_cast<std::uint64_t>(digit);
      scale *= 58;
    }
    pos += count;
    std::uint64_t carry = group;
    for (auto& limb : limbs) {
      // The full product plus carry fits in 128 bits; the low half stays in this limb and the high
      // half moves to the next one.
      const Uint128 t = static_cast<Uint128>(limb) * scale + carry;
      limb = static_cast<std::uint64_t>(t);
      carry = static_cast<std::uint64_t>(t >> 64);
    }
    if (carry > 0) {
      limbs.push_back(carry);
    }
  }
  Bytes out(ones, 0);
  out.reserve(ones + limbs.size() * 8);
  // Skips the zero bytes at the top of the highest limb, which are padding of the 64-bit word and
  // not part of the value. Empty text gives an empty result, not nullopt.
  bool started = false;
  for (std::size_t i = limbs.size(); i-- > 0;) {
    for (int shift = 56; shift >= 0; shift -= 8) {
      const auto byte = static_cast<std::uint8_t>(limbs[i] >> shift);
      if (byte != 0 || started) {
        out.push_back(byte);
        started = true;
      }
    }
  }
  return out;
}

std::optional<Pubkey> pubkey_from_base58(std::string_view text) {
  // 32 bytes never need more than 44 base58 digits, so longer text is refused before the decoding
  // work, which grows with the square of the length.
  if (text.empty() || text.size() > 44) {
    return std::nullopt;
  }
  auto bytes = base58_decode(text);
  if (!bytes || bytes->size() != 32) {
    return std::nullopt;
  }
  Pubkey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// ---- base64 ------------------------------------------------------------------------------

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char TABLE[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(TABLE[(v >> 18) & 63]);
    out.push_back(TABLE[(v >> 12) & 63]);
    out.push_back(TABLE[(v >> 6) & 63]);
    out.push_back(TABLE[v & 63]);
  }
  const std::size_t left = bytes.size() - i;
  if (left > 0) {
    // One or two bytes remain, and the missing ones count as zero bits. The single byte 0x4D
    // becomes 19, 16 and two pads, "TQ==".
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (left == 2) {
      v |= std::uint32_t{bytes[i + 1]} << 8;
    }
    out.push_back(TABLE[(v >> 18) & 63]);
    out.push_back(TABLE[(v >> 12) & 63]);
    out.push_back(left == 2 ? TABLE[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::size_t end = text.size();
  std::size_t padding = 0;
  // Strips at most two pads. A third '=' stays in the text and is refused by value_of as an
  // unknown character.
  while (end > 0 && text[end - 1] == '=' && padding < 2) {
    --end;
    ++padding;
  }
  // Padding is optional, but when present it must complete a group of four: "TQ" and "TQ==" pass,
  // "TQ=" does not.
  if (padding > 0 && text.size() % 4 != 0) {
    return std::nullopt;
  }
  // A single leftover character carries 6 bits, too few for a byte.
  if (end % 4 == 1) {
    return std::nullopt;
  }
  Bytes out;
  out.reserve(end / 4 * 3 + 2);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < end; ++i) {
    const int v = value_of(text[i]);
    if (v < 0) {
      return std::nullopt;
    }
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
      // Drops the bits already written, so the buffer holds just the unread remainder and what is
      // left after the loop can be tested below.
      buffer &= (1u << bits) - 1;
    }
  }
  // "TQ==" leaves four zero bits and passes; "TR==" would give the same byte but leaves a 1, so it
  // is refused and each byte string keeps one spelling apart from optional padding.
  if (buffer != 0) {
    return std::nullopt;  // stray low bits: not a canonical encoding
  }
  return out;
}

// ---- SHA-256 -----------------------------------------------------------------------------

Hash32 sha256(std::span<const std::uint8_t> bytes) {
  ensure_sodium();
  Hash32 out{};
  crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
  return out;
}

Hash32 sha256(std::string_view text) {
  return sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// ---- Keys --------------------------------------------------------------------------------

Keypair Keypair::from_secret(std::span<const std::uint8_t> secret) {
  ensure_sodium();
  // Must come before the derivation, which reads 32 bytes through a raw pointer, and the
  // comparison, which reads the 32 after them.
  if (secret.size() != 64) {
    malformed("the wallet secret must be 64 bytes");
  }
  Keypair pair;
  std::array<std::uint8_t, 64> derived{};
  Pubkey derived_public{};
  // Derives the public key again from the seed half. Ed25519 mixes the public key into each
  // signature, so a secret with the wrong half would sign but never verify against its own seed's
  // key.
  crypto_sign_seed_keypair(derived_public.data(), derived.data(), secret.data());
  const bool matches = sodium_memcmp(derived_public.data(), secret.data() + 32, 32) == 0;
  // Wiped before the result is acted on, so the throwing path and the normal path both clear the
  // derived secret.
  sodium_memzero(derived.data(), derived.size());
  if (!matches) {
    malformed("the wallet secret's public half does not belong to its seed");
  }
  std::copy(secret.begin(), secret.end(), pair.secret_.begin());
  pair.public_key_ = derived_public;
  return pair;
}

Keypair Keypair::from_seed(std::span<const std::uint8_t> seed) {
  ensure_sodium();
  if (seed.size() != 32) {
    malformed("a key seed must be 32 bytes");
  }
  Keypair pair;
  // libsodium writes the secret as the seed followed by the public key, the same 64-byte layout
  // from_secret expects.
  crypto_sign_seed_keypair(pair.public_key_.data(), pair.secret_.data(), seed.data());
  return pair;
}

Keypair Keypair::generate() {
  ensure_sodium();
  Keypair pair;
  crypto_sign_keypair(pair.public_key_.data(), pair.secret_.data());
  return pair;
}

Keypair Keypair::from_text(std::string_view text) {
  std::array<std::uint8_t, 64> secret{};
  // Clears the local buffer on each way out, including the exceptions thrown below and in
  // from_secret.
  struct Wipe {
    std::array<std::uint8_t, 64>& bytes;
    ~Wipe() { sodium_memzero(bytes.data(), bytes.size()); }
  } wipe{secret};
  // '[' is not a base58 character, so the first character settles the format. Text with a leading
  // space goes to the base58 branch and is refused.
  if (!text.empty() && text.front() == '[') {
    // No exceptions from the parser: its messages quote the text they failed on.
    Json parsed = Json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array() || parsed.size() != 64) {
      malformed("the wallet secret is not a JSON array of 64 byte values");
    }
    for (std::size_t i = 0; i < 64; ++i) {
      const Json& item = parsed[i];
      // The range is checked before the narrowing cast, which would turn 256 into 0 and accept a
      // different secret.
      if (!item.is_number_integer() || item.get<std::int64_t>() < 0 || item.get<std::int64_t>() > 255) {
        malformed("the wallet secret is not a JSON array of 64 byte values");
      }
      secret[i] = static_cast<std::uint8_t>(item.get<std::int64_t>());
      // Overwrites each value once it is copied, so the parsed array holds only zeros by the end
      // of the loop.
      parsed[i] = 0;
    }
  } else {
    auto bytes = base58_decode(text);
    if (!bytes || bytes->size() != 64) {
      // Text of the wrong length may still be most of a real secret, so its decoded bytes are
      // wiped before the error is raised.
      if (bytes) {
        sodium_memzero(bytes->data(), bytes->size());
      }
      malformed("the wallet secret is not 64 bytes of base58");
    }
    std::copy(bytes->begin(), bytes->end(), secret.begin());
    sodium_memzero(bytes->data(), bytes->size());
  }
  return from_secret(secret);
}

// Copies are allowed, and each one wipes its own array when it is destroyed.
Keypair::~Keypair() { sodium_memzero(secret_.data(), secret_.size()); }

Signature Keypair::sign(std::span<const std::uint8_t> message) const {
  ensure_sodium();
  Signature out{};
  // The length output is null because a detached signature is always 64 bytes.
  crypto_sign_detached(out.data(), nullptr, message.data(), message.size(), secret_.data());
  return out;
}

std::string Keypair::secret_json() const {
  // Produces the bracketed form that from_text reads back.
  std::string out = "[";
  for (std::size_t i = 0; i < secret_.size(); ++i) {
    if (i > 0) {
      out += ",";
    }
    out += std::to_string(secret_[i]);
  }
  out += "]";
  return out;
}

std::string Keypair::secret_base58() const { return base58_encode(secret_); }

bool verify_signature(const Signature& signature, std::span<const std::uint8_t> message, const Pubkey& key) {
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

// ---- compact-u16 -------------------------------------------------------------------------

void append_compact_u16(Bytes& out, std::uint16_t value) {
  // Writes seven bits at a time, lowest first, with the high bit set while more follow. 300
  // becomes AC 02, and 0 is still written as one zero byte.
  std::uint32_t rest = value;
  while (true) {
    const auto low = static_cast<std::uint8_t>(rest & 0x7f);
    rest >>= 7;
    if (rest == 0) {
      out.push_back(low);
      return;
    }
    out.push_back(static_cast<std::uint8_t>(low | 0x80));
  }
}

std::uint16_t read_compact_u16(std::span<const std::uint8_t> bytes, std::size_t& pos) {
  std::uint32_t value = 0;
  for (int i = 0; i < 3; ++i) {
    if (pos >= bytes.size()) {
      malformed("a length is cut short");
    }
    const std::uint8_t byte = bytes[pos++];
    // Two bytes already supply 14 bits, so the third may add only two more. This test also refuses
    // a third byte that has its continuation bit set.
    if (i == 2 && byte > 0x03) {
      malformed("a length is above 65535");
    }
    // A zero byte after the first adds nothing, so 80 00 is refused as a longer spelling of 0. A
    // first byte of zero is simply the value 0.
    if (i > 0 && byte == 0) {
      malformed("a length is not in its shortest form");
    }
    value |= static_cast<std::uint32_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      return static_cast<std::uint16_t>(value);
    }
  }
  malformed("a length is longer than 3 bytes");
}

// ---- Messages ----------------------------------------------------------------------------

std::size_t Message::account_count() const {
  std::size_t count = account_keys.size();
  for (const auto& lookup : address_table_lookups) {
    count += lookup.writable_indexes.size() + lookup.readonly_indexes.size();
  }
  return count;
}

// Keys are ordered as writable signers, read-only signers, writable non-signers, read-only
// non-signers. With 5 keys and a header of 2, 1, 1, indexes 0, 2 and 3 are writable. The
// subtractions are unsigned and rely on the header limits that parse_at enforces.
bool Message::is_static_writable(std::size_t index) const {
  if (index >= account_keys.size()) {
    return false;
  }
  const std::size_t signers = header.num_required_signatures;
  if (index < signers) {
    return index < signers - header.num_readonly_signed;
  }
  return index < account_keys.size() - header.num_readonly_unsigned;
}

Message Message::parse(std::span<const std::uint8_t> bytes) {
  std::size_t pos = 0;
  Message message = parse_at(bytes, pos);
  if (pos != bytes.size()) {
    malformed("the message has trailing bytes");
  }
  return message;
}

// Leaves bytes after the message unread, so parse and Transaction::parse each make their own
// trailing-bytes check.
Message Message::parse_at(std::span<const std::uint8_t> bytes, std::size_t& pos) {
  Message m;
  if (pos >= bytes.size()) {
    malformed("the message is empty");
  }
  // A set high bit marks a version byte. A legacy message has none and starts directly with its
  // signer count, so the byte is left for the header read below.
  if (bytes[pos] & 0x80) {
    const int version = bytes[pos] & 0x7f;
    if (version != 0) {
      malformed("the message version is not supported");
    }
    m.version = MessageVersion::V0;
    ++pos;
  }
  auto header = take(bytes, pos, 3, "the message header is cut short");
  m.header = {header[0], header[1], header[2]};
  const std::uint16_t key_count = read_compact_u16(bytes, pos);
  // Instructions refer to keys by a single byte, so more than 256 could not be addressed.
  if (key_count > 256) {
    malformed("the message lists more than 256 keys");
  }
  m.account_keys.resize(key_count);
  for (auto& key : m.account_keys) {
    auto raw = take(bytes, pos, 32, "an account key is cut short");
    std::copy(raw.begin(), raw.end(), key.begin());
  }
  auto hash = take(bytes, pos, 32, "the recent blockhash is cut short");
  std::copy(hash.begin(), hash.end(), m.recent_blockhash.begin());
  const std::uint16_t instruction_count = read_compact_u16(bytes, pos);
  m.instructions.resize(instruction_count);
  for (auto& instruction : m.instructions) {
    instruction.program_id_index = take(bytes, pos, 1, "an instruction is cut short")[0];
    instruction.accounts = take_compact_array(bytes, pos, "an instruction's accounts are cut short");
    instruction.data = take_compact_array(bytes, pos, "an instruction's data is cut short");
  }
  if (m.version == MessageVersion::V0) {
    const std::uint16_t lookup_count = read_compact_u16(bytes, pos);
    m.address_table_lookups.resize(lookup_count);
    for (auto& lookup : m.address_table_lookups) {
      auto raw = take(bytes, pos, 32, "an address table key is cut short");
      std::copy(raw.begin(), raw.end(), lookup.account_key.begin());
      lookup.writable_indexes = take_compact_array(bytes, pos, "an address table lookup is cut short");
      lookup.readonly_indexes = take_compact_array(bytes, pos, "an address table lookup is cut short");
    }
  }
  // The header and the indexes must fit the keys, as the cluster itself demands.
  const std::size_t signers = m.header.num_required_signatures;
  if (signers == 0 || signers > m.account_keys.size()) {
    malformed("the message's signer count does not fit its keys");
  }
  // At least one signer must stay writable, and writable signers come first, so this guarantees
  // that key 0 can pay the fee.
  if (m.header.num_readonly_signed >= signers) {
    malformed("the message's fee payer is read-only");
  }
  // The subtraction cannot wrap, because the signer count was checked against the keys just above.
  if (m.header.num_readonly_unsigned > m.account_keys.size() - signers) {
    malformed("the message's read-only count does not fit its keys");
  }
  // Can be counted only after the lookups are read, since the accounts they load are numbered
  // after the static keys.
  const std::size_t accounts = m.account_count();
  if (accounts > 256) {
    malformed("the message addresses more than 256 accounts");
  }
  for (const auto& instruction : m.instructions) {
    // Index 0 is the fee payer and cannot be a program. Programs must be static keys, while the
    // account indexes below may also point at looked-up ones.
    if (instruction.program_id_index == 0 || instruction.program_id_index >= m.account_keys.size()) {
      malformed("an instruction's program is not a static key");
    }
    for (std::uint8_t index : instruction.accounts) {
      if (index >= accounts) {
        malformed("an instruction names an account the message does not have");
      }
    }
  }
  return m;
}

// Checks only that the list lengths can be written, not the header and index rules of parse_at. If
// it throws, out keeps the part already appended.
void Message::serialize_into(Bytes& out) const {
  if (version == MessageVersion::V0) {
    // The version marker: high bit set, version number 0 in the low seven bits.
    out.push_back(0x80);
  }
  out.push_back(header.num_required_signatures);
  out.push_back(header.num_readonly_signed);
  out.push_back(header.num_readonly_unsigned);
  if (account_keys.size() > 256) {
    malformed("the message lists more than 256 keys");
  }
  append_compact_u16(out, static_cast<std::uint16_t>(account_keys.size()));
  for (const auto& key : account_keys) {
    out.insert(out.end(), key.begin(), key.end());
  }
  out.insert(out.end(), recent_blockhash.begin(), recent_blockhash.end());
  if (instructions.size() > 0xffff) {
    malformed("the message has more than 65535 instructions");
  }
  append_compact_u16(out, static_cast<std::uint16_t>(instructions.size()));
  for (const auto& instruction : instructions) {
    out.push_back(instruction.program_id_index);
    append_compact_array(out, instruction.accounts);
    append_compact_array(out, instruction.data);
  }
  if (version == MessageVersion::V0) {
    if (address_table_lookups.size() > 0xffff) {
      malformed("the message has more than 65535 table lookups");
    }
    // A v0 message writes this count even when it is zero, because the parser expects it; a legacy
    // message ends after its instructions.
    append_compact_u16(out, static_cast<std::uint16_t>(address_table_lookups.size()));
    for (const auto& lookup : address_table_lookups) {
      out.insert(out.end(), lookup.account_key.begin(), lookup.account_key.end());
      append_compact_array(out, lookup.writable_indexes);
      append_compact_array(out, lookup.readonly_indexes);
    }
  }
}

Bytes Message::serialize() const {
  Bytes out;
  out.reserve(64 + account_keys.size() * 32 + instructions.size() * 48);
  serialize_into(out);
  return out;
}

// ---- Transactions ------------------------------------------------------------------------

Transaction Transaction::parse(std::span<const std::uint8_t> bytes) {
  Transaction tx;
  std::size_t pos = 0;
  // The signature count is taken as written here; its match with the header's signer count is
  // tested in verify_signatures.
  const std::uint16_t count = read_compact_u16(bytes, pos);
  tx.signatures.resize(count);
  for (auto& signature : tx.signatures) {
    auto raw = take(bytes, pos, 64, "a signature is cut short");
    std::copy(raw.begin(), raw.end(), signature.begin());
  }
  tx.message = Message::parse_at(bytes, pos);
  if (pos != bytes.size()) {
    malformed("the transaction has trailing bytes");
  }
  return tx;
}

Bytes Transaction::serialize() const {
  Bytes out;
  out.reserve(3 + signatures.size() * 64 + 64 + message.account_keys.size() * 32 + message.instructions.size() * 48);
  if (signatures.size() > 0xffff) {
    malformed("the transaction has more than 65535 signatures");
  }
  append_compact_u16(out, static_cast<std::uint16_t>(signatures.size()));
  for (const auto& signature : signatures) {
    out.insert(out.end(), signature.begin(), signature.end());
  }
  message.serialize_into(out);
  return out;
}

void Transaction::sign(const Keypair& keypair) {
  const std::size_t signers = message.header.num_required_signatures;
  // One past the last signer slot means not found. Only the signer keys are searched, so a key
  // listed further down is refused as well.
  std::size_t slot = signers;
  for (std::size_t i = 0; i < signers && i < message.account_keys.size(); ++i) {
    if (message.account_keys[i] == keypair.public_key()) {
      slot = i;
      break;
    }
  }
  if (slot == signers) {
    malformed("the key is not a required signer of this transaction");
  }
  // Keeps signatures already present, so several signers can sign in turn. They all cover the same
  // message bytes, so changing the message afterwards invalidates them.
  signatures.resize(signers, Signature{});
  signatures[slot] = keypair.sign(message.serialize());
}

bool Transaction::verify_signatures() const {
  const std::size_t signers = message.header.num_required_signatures;
  // Zero signers must fail here, or the loop below would check nothing and report success. The
  // size checks also keep its indexes in range.
  if (signers == 0 || signatures.size() != signers || message.account_keys.size() < signers) {
    return false;
  }
  const Bytes bytes = message.serialize();
  for (std::size_t i = 0; i < signers; ++i) {
    if (!verify_signature(signatures[i], bytes, message.account_keys[i])) {
      return false;
    }
  }
  return true;
}

std::string Transaction::signature_base58() const {
  if (signatures.empty()) {
    return "";
  }
  return base58_encode(signatures.front());
}

// ---- Program-derived addresses -----------------------------------------------------------

bool is_on_curve(const Pubkey& key) {
  const CurveConstants& c = curve();
  cpp_int y = 0;
  for (std::size_t i = 32; i-- > 0;) {
    // Builds y from the last byte down, as the key is little-endian. The top bit of byte 31 is the
    // sign of x, not part of y, and is masked off.
    y <<= 8;
    y |= (i == 31 ? (key[i] & 0x7f) : key[i]);
  }
  // Refuses encodings of p or above, which would be a second spelling of a smaller y.
  if (y >= c.p) {
    return false;
  }
  const cpp_int yy = (y * y) % c.p;
  // Adding p first keeps the value from going negative when yy is 0.
  const cpp_int u = (yy + c.p - 1) % c.p;
  const cpp_int v = (c.d * yy + 1) % c.p;
  // Happens for y = 1 and y = p - 1. It needs its own answer because the power test below gives 0
  // for zero, not 1.
  if (u == 0) {
    return true;  // x = 0
  }
  // u / v is a square exactly when u·v is (v² is a square), which spares the inverse.
  const cpp_int w = (u * v) % c.p;
  // Euler's criterion: the power is 1 for a non-zero square and p - 1 for a non-square.
  return boost::multiprecision::powm(w, c.euler, c.p) == 1;
}

std::optional<Pubkey> create_program_address(const std::vector<std::span<const std::uint8_t>>& seeds,
                                             const Pubkey& program_id) {
  if (seeds.size() > 16) {
    malformed("a program address takes at most 16 seeds");
  }
  ensure_sodium();
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  // Seeds are hashed back to back without lengths, so "ab","c" and "a","bc" give the same address.
  // Callers that need them distinct must choose seeds that cannot run together.
  for (const auto& seed : seeds) {
    if (seed.size() > 32) {
      malformed("a program address seed is longer than 32 bytes");
    }
    crypto_hash_sha256_update(&state, seed.data(), seed.size());
  }
  crypto_hash_sha256_update(&state, program_id.data(), program_id.size());
  static constexpr std::string_view MARKER = "ProgramDerivedAddress";
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(MARKER.data()), MARKER.size());
  Pubkey out{};
  crypto_hash_sha256_final(&state, out.data());
  // A result on the curve could be an ordinary public key with a private key behind it, so it
  // cannot serve as a program address. The caller must try other seeds.
  if (is_on_curve(out)) {
    return std::nullopt;
  }
  return out;
}

std::optional<ProgramAddress> find_program_address(const std::vector<std::span<const std::uint8_t>>& seeds,
                                                   const Pubkey& program_id) {
  // One less than the limit of create_program_address, because the bump byte takes the sixteenth
  // place.
  if (seeds.size() > 15) {
    malformed("a program address takes at most 16 seeds");
  }
  std::vector<std::span<const std::uint8_t>> with_bump = seeds;
  std::uint8_t bump_byte = 255;
  // The span points at bump_byte itself, so each assignment in the loop changes the last seed
  // without rebuilding the list.
  with_bump.emplace_back(&bump_byte, 1);
  // The counter is an int so that it can pass below zero and end the loop; an unsigned byte would
  // wrap from 0 to 255.
  for (int bump = 255; bump >= 0; --bump) {
    bump_byte = static_cast<std::uint8_t>(bump);
    if (auto address = create_program_address(with_bump, program_id)) {
      return ProgramAddress{*address, bump_byte};
    }
  }
  return std::nullopt;
}

}  // namespace tavrin::solana
