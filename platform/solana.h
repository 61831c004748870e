// Solana's public wire formats and the one signing key, on our own code over libsodium.
//
// What lives here: base58 and base64 texts, SHA-256, the ed25519 wallet key pair (the 64-byte
// secret: seed then public key), compact-u16 lengths, legacy and versioned (v0) messages and
// transactions (parse, sign, serialise) and program-derived addresses with their off-curve test.
// Nothing here talks to the network or knows about swaps; the executor and the decoders build
// on these pieces.
//
// Malformed input raises `SolanaFormatError` (a ValueError) with a fixed text that never
// repeats the input, so a mistyped secret can never reach a log through an error message.
// `Keypair` wipes its secret when it goes away and never prints it.
//
// Thread-safe: pure functions and plain values; a `Keypair` may sign from several threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace tavrin::solana {

using Bytes = std::vector<std::uint8_t>;
using Pubkey = std::array<std::uint8_t, 32>;
using Hash32 = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

class SolanaFormatError : public ValueError {
 public:
  explicit SolanaFormatError(const std::string& message,
                             std::source_location where = std::source_location::current())
      : ValueError(message, where) {}
};

// ---- Texts -------------------------------------------------------------------------------

// Base58 with the Bitcoin/Solana alphabet; each leading zero byte is one "1".
std::string base58_encode(std::span<const std::uint8_t> bytes);
// Nothing when a character lies outside the alphabet. The work grows with the input's length
// times the output's length in 64-bit words (about n²/80 word steps for n characters).
std::optional<Bytes> base58_decode(std::string_view text);

// Standard base64 with padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Accepts the standard alphabet with or without padding; nothing for anything else.
std::optional<Bytes> base64_decode(std::string_view text);

// A 32-byte public key from its base58 text; nothing unless it decodes to exactly 32 bytes.
std::optional<Pubkey> pubkey_from_base58(std::string_view text);
inline std::string to_base58(const Pubkey& key) { return base58_encode(key); }
inline std::string to_base58(const Signature& signature) { return base58_encode(signature); }

Hash32 sha256(std::span<const std::uint8_t> bytes);
Hash32 sha256(std::string_view text);

// ---- Keys --------------------------------------------------------------------------------

class Keypair {
 public:
  // From the 64-byte secret (seed, then public key); raises SolanaFormatError when its second
  // half is not the public key of its seed.
  static Keypair from_secret(std::span<const std::uint8_t> secret);
  // From the secret written as a JSON array of 64 byte values (text beginning with "[") or as
  // base58 text.
  static Keypair from_text(std::string_view text);
  // A fresh random key pair (tests and fakes).
  static Keypair generate();
  // The key pair of a 32-byte seed (tests and fakes build fixed wallets this way).
  static Keypair from_seed(std::span<const std::uint8_t> seed);

  Keypair(const Keypair& other) = default;
  Keypair& operator=(const Keypair& other) = default;
  ~Keypair();

  const Pubkey& public_key() const noexcept { return public_key_; }
  std::string public_key_base58() const { return base58_encode(public_key_); }
  Signature sign(std::span<const std::uint8_t> message) const;
  // The 64-byte secret as a JSON array text (tests and fakes that write a wallet setting).
  std::string secret_json() const;
  std::string secret_base58() const;

 private:
  Keypair() = default;
  std::array<std::uint8_t, 64> secret_{};
  Pubkey public_key_{};
};

bool verify_signature(const Signature& signature, std::span<const std::uint8_t> message, const Pubkey& key);

// ---- compact-u16 -------------------------------------------------------------------------

void append_compact_u16(Bytes& out, std::uint16_t value);
// Reads one compact-u16 at `pos` and moves `pos` past it. Raises on a truncated value, one
// longer than 3 bytes, above 65535, or not in its shortest form.
std::uint16_t read_compact_u16(std::span<const std::uint8_t> bytes, std::size_t& pos);

// ---- Messages and transactions -----------------------------------------------------------

enum class MessageVersion { Legacy, V0 };

struct MessageHeader {
  std::uint8_t num_required_signatures = 0;
  std::uint8_t num_readonly_signed = 0;
  std::uint8_t num_readonly_unsigned = 0;
};

struct CompiledInstruction {
  std::uint8_t program_id_index = 0;
  std::vector<std::uint8_t> accounts;  // indexes into the message's account list
  Bytes data;
};

struct AddressTableLookup {
  Pubkey account_key{};
  std::vector<std::uint8_t> writable_indexes;
  std::vector<std::uint8_t> readonly_indexes;
};

struct Message {
  MessageVersion version = MessageVersion::Legacy;
  MessageHeader header;
  std::vector<Pubkey> account_keys;  // the static keys; the first is the fee payer
  Hash32 recent_blockhash{};
  std::vector<CompiledInstruction> instructions;
  std::vector<AddressTableLookup> address_table_lookups;  // v0 only

  // Parses one whole message; raises SolanaFormatError on anything malformed, on trailing
  // bytes, on an unknown version and on indexes or counts that do not fit the key list.
  static Message parse(std::span<const std::uint8_t> bytes);
  // Parses a message at `pos` and moves `pos` past it.
  static Message parse_at(std::span<const std::uint8_t> bytes, std::size_t& pos);
  Bytes serialize() const;
  void serialize_into(Bytes& out) const;

  // Number of accounts the instructions may index: static keys plus looked-up ones.
  std::size_t account_count() const;
  bool is_signer(std::size_t index) const { return index < header.num_required_signatures; }
  // Whether a static key is writable by the header's rules (looked-up keys are not static).
  bool is_static_writable(std::size_t index) const;
};

struct Transaction {
  std::vector<Signature> signatures;  // signature i belongs to static key i
  Message message;

  // Parses one whole transaction (signatures, then the message); trailing bytes are refused.
  static Transaction parse(std::span<const std::uint8_t> bytes);
  Bytes serialize() const;
  // Signs the message with `keypair` into the slot of its public key, which must be one of the
  // required signers; the signature list is sized to the required signers first (empty slots
  // zero). Raises SolanaFormatError when the key is not a required signer.
  void sign(const Keypair& keypair);
  // Every required signature present and valid for its key.
  bool verify_signatures() const;
  // The transaction's id: its first signature in base58 (empty when unsigned).
  std::string signature_base58() const;
};

// ---- Program-derived addresses -----------------------------------------------------------

// Whether the 32 bytes are the compressed form of a point on the ed25519 curve: the low 255
// bits, read as y < p, give x² = (y² − 1) / (d·y² + 1) that is a square mod p.
bool is_on_curve(const Pubkey& key);

// SHA-256 of the seeds, the program id and "ProgramDerivedAddress"; nothing when the result is
// on the curve. Raises SolanaFormatError for more than 16 seeds or a seed over 32 bytes.
std::optional<Pubkey> create_program_address(const std::vector<std::span<const std::uint8_t>>& seeds,
                                             const Pubkey& program_id);

struct ProgramAddress {
  Pubkey address{};
  std::uint8_t bump = 0;
};
// The seeds plus a bump byte tried from 255 downwards: the first off-curve address. Nothing in
// the (practically impossible) case that every bump gives a point.
std::optional<ProgramAddress> find_program_address(const std::vector<std::span<const std::uint8_t>>& seeds,
                                                   const Pubkey& program_id);

}  // namespace tavrin::solana
