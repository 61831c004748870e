/*
 * Checks the Solana encodings and signing from the bottom up: base58 and base64 text, SHA-256, key
 * pairs, the compact length prefix, messages, signed transactions and program addresses. Expected
 * values come from published vectors, from bytes written out by hand or from a slow second
 * conversion, so a mistake made alike in a writer and its reader still shows. Most malformed
 * inputs are a good value with one defect, which ties the refusal to that defect. The fixed key
 * pair from rfc_secret serves both the key pair and the transaction tests.
 */
#include "platform/solana.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tavrin {
namespace solana_test {
namespace {

using namespace tavrin::solana;

// Reads two digits per byte. The bound i + 1 < size also holds for an empty text, where size - 1
// would wrap around; an odd last digit is dropped without notice, so literals need an even length.
Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The plain schoolbook conversion, one byte at a time: slow but obviously right, so the
// word-wise conversion is checked against it on many inputs.
std::string reference_base58(const Bytes& input) {
  static const char* alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::vector<int> digits;  // least significant first
  // Each byte turns the number so far into number * 256 + byte. For {1, 2} the digits are [1]
  // after the first byte; the second gives 2 + 256 = 258, which leaves 26 and carries 4, so [26,
  // 4], written "5T". The carry never exceeds 255, since (57 * 256 + 255) / 58 is below 256.
  for (std::uint8_t byte : input) {
    int carry = byte;
    for (int& d : digits) {
      carry += d * 256;
      d = carry % 58;
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(carry % 58);
      carry /= 58;
    }
  }
  std::string out;
  // Leading zero bytes add nothing to the number and would be lost, so each is written as a "1".
  // This is why {0, 0, 1, 2} becomes "115T".
  for (std::uint8_t byte : input) {
    if (byte != 0) {
      break;
    }
    out.push_back('1');
  }
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    out.push_back(alphabet[*it]);
  }
  return out;
}

TEST(SolanaBase58, KnownTextsBothWays) {
  Bytes sequence;
  for (int i = 0; i < 64; ++i) {
    sequence.push_back(static_cast<std::uint8_t>(i));
  }
  // Bytes(32, 1) in parentheses means 32 bytes of value 1; in braces it would be the two bytes 32
  // and 1.
  struct Case {
    Bytes bytes;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{0, 0, 1, 2}, "115T"},
      {Bytes(32, 1), "4vJ9JU1bJJE96FWSJKvHsmmFADCg4gpZQff4P3bkLKi"},
      {Bytes(32, 0), std::string(32, '1')},
      {sequence, "1GMkH3brNXiNNs1tiFZHu4yZSRrzJwxi5wB9bHFtMinfCXNnR1adh8Vo8NTheK4evneedH4qmvjeqcBBNAefgS"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base58_encode(c.bytes), c.text);
    auto decoded = base58_decode(c.text);
    ASSERT_TRUE(decoded.has_value()) << c.text;
    EXPECT_EQ(*decoded, c.bytes) << c.text;
  }
}

TEST(SolanaBase58, MatchesTheByteWiseConversionOnRandomInputs) {
  // A fixed seed makes a failure repeat with the same inputs.
  std::mt19937 rng(7);
  for (int length = 0; length < 140; ++length) {
    for (int zeros : {0, 1, 3}) {
      // Random bytes rarely start with zeros, so runs of zero, one and three are put in front on
      // purpose. The minimum keeps lengths below three from growing past their size.
      Bytes input(static_cast<std::size_t>(std::min(zeros, length)), 0);
      while (input.size() < static_cast<std::size_t>(length)) {
        input.push_back(static_cast<std::uint8_t>(rng()));
      }
      const std::string text = base58_encode(input);
      ASSERT_EQ(text, reference_base58(input)) << "length " << length;
      auto back = base58_decode(text);
      ASSERT_TRUE(back.has_value());
      ASSERT_EQ(*back, input) << "length " << length;
    }
  }
}

TEST(SolanaBase58, LongTextsRoundTrip) {
  std::mt19937 rng(11);
  const char* alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::string text = "2";  // no leading "1", so the text is the canonical form of its bytes
  while (text.size() < 20000) {
    text.push_back(alphabet[rng() % 58]);
  }
  auto bytes = base58_decode(text);
  ASSERT_TRUE(bytes.has_value());
  // A base58 digit holds log(58) / log(256), about 0.7322, of a byte, so 20000 characters give
  // close to 14644 bytes. The margin of 2 covers rounding and the small first digit.
  EXPECT_NEAR(static_cast<double>(bytes->size()), 20000 * 0.7322, 2.0);
  EXPECT_EQ(base58_encode(*bytes), text);
}

TEST(SolanaBase58, RefusesCharactersOutsideTheAlphabet) {
  // The last text is a byte above 127, which is negative where char is signed and must not be used
  // as a table index unconverted.
  for (const char* text : {"0", "O", "I", "l", "abc+", "4vJ9 JU1b", "\xff"}) {
    EXPECT_FALSE(base58_decode(text).has_value()) << text;
  }
  EXPECT_FALSE(pubkey_from_base58("115T").has_value());  // 4 bytes, not a key
  EXPECT_TRUE(pubkey_from_base58("4vJ9JU1bJJE96FWSJKvHsmmFADCg4gpZQff4P3bkLKi").has_value());
}

TEST(SolanaBase64, StandardVectorsAndRefusals) {
  // Lengths zero to six meet each remainder of division by three twice or more, so endings with
  // two, one and no padding signs are all covered.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(bytes_of(plain)), encoded);
    auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded;
    EXPECT_EQ(*decoded, bytes_of(plain));
  }
  EXPECT_EQ(*base64_decode("Zm8"), bytes_of("fo"));  // padding may be left off
  Bytes all;
  for (int i = 0; i < 256; ++i) {
    all.push_back(static_cast<std::uint8_t>(i));
  }
  EXPECT_EQ(*base64_decode(base64_encode(all)), all);
  // "Z" alone carries six bits, too few for a byte. "Zg=" has half its padding, though leaving it
  // off entirely is allowed. "Zh==" would give the same byte as "Zg==" but has a leftover bit set,
  // so accepting it would give one value two spellings.
  for (const char* bad : {"Z", "Zg=", "Zh==", "Zm9v!", "Zm 9v", "===="}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

TEST(SolanaSha256, StandardVector) {
  const Hash32 digest = sha256(std::string_view("abc"));
  EXPECT_EQ(Bytes(digest.begin(), digest.end()),
            hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

// RFC 8032's first vector: its seed, public key and the signature of the empty message.
const char* RFC_SEED = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const char* RFC_PUBLIC = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const char* RFC_SIGNATURE =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";

// The secret is 64 bytes long: the 32-byte seed, then the public key that belongs to it.
Bytes rfc_secret() {
  Bytes secret = hex(RFC_SEED);
  Bytes pub = hex(RFC_PUBLIC);
  secret.insert(secret.end(), pub.begin(), pub.end());
  return secret;
}

TEST(SolanaKeypair, ReadsTheSecretAsJsonArrayOrBase58AndSignsLikeEd25519) {
  const Bytes secret = rfc_secret();
  std::string json = "[";
  for (std::size_t i = 0; i < secret.size(); ++i) {
    json += (i ? ", " : "") + std::to_string(secret[i]);
  }
  json += "]";
  // Both spellings go through the same entry point, which has to tell them apart by itself.
  for (const std::string& text : {json, base58_encode(secret)}) {
    const Keypair pair = Keypair::from_text(text);
    EXPECT_EQ(Bytes(pair.public_key().begin(), pair.public_key().end()), hex(RFC_PUBLIC));
    EXPECT_EQ(pair.public_key_base58(), base58_encode(hex(RFC_PUBLIC)));
    const Signature signature = pair.sign({});
    // Ed25519 signatures are deterministic, so the exact bytes can be compared and not just
    // verified.
    EXPECT_EQ(Bytes(signature.begin(), signature.end()), hex(RFC_SIGNATURE));
    EXPECT_TRUE(verify_signature(signature, {}, pair.public_key()));
    const Bytes other = bytes_of("x");
    EXPECT_FALSE(verify_signature(signature, other, pair.public_key()));
  }
  const Keypair pair = Keypair::from_secret(secret);
  EXPECT_EQ(Keypair::from_text(pair.secret_json()).public_key(), pair.public_key());
  EXPECT_EQ(Keypair::from_text(pair.secret_base58()).public_key(), pair.public_key());
}

TEST(SolanaKeypair, RefusesMalformedSecretsWithoutRepeatingThem) {
  const Bytes secret = rfc_secret();
  const Bytes short_secret(secret.begin(), secret.begin() + 63);
  Bytes mismatched = secret;
  // Bytes 32 to 63 are the public half, so index 40 changes the key and leaves the seed alone.
  mismatched[40] ^= 1;  // the public half no longer belongs to the seed
  // This array and the next have the full 64 entries, so only the first entry can be the reason
  // for refusal, not the length.
  std::string out_of_range = "[256";
  for (int i = 1; i < 64; ++i) {
    out_of_range += ",1";
  }
  out_of_range += "]";
  std::string floats = "[1.5";
  for (int i = 1; i < 64; ++i) {
    floats += ",1";
  }
  floats += "]";
  const std::string cases[] = {
      "[1,2,3]",
      out_of_range,
      floats,
      "[1,2,",
      base58_encode(short_secret),
      base58_encode(mismatched),
      "secretsecret0OIl",
      "",
  };
  for (const std::string& text : cases) {
    // EXPECT_THROW would not give access to the message, which has to be searched for the secret.
    // An exception of another type is not caught here and fails the test.
    try {
      (void)Keypair::from_text(text);
      ADD_FAILURE() << "accepted a malformed secret";
    } catch (const SolanaFormatError& error) {
      // The empty case has to be skipped, because an empty text is found in every string.
      if (text.size() > 3) {
        EXPECT_EQ(std::string(error.what()).find(text), std::string::npos);
      }
    }
  }
}

TEST(SolanaCompactU16, ShortestFormsBothWays) {
  // Each byte carries seven bits, lowest first, and its high bit says that another follows. 0xff
  // is 1 * 128 + 127, hence 0xff, 0x01; 0x4000 is 1 << 14 and the first value to need three bytes.
  const std::pair<std::uint16_t, Bytes> cases[] = {
      {0, {0x00}},          {0x7f, {0x7f}},       {0x80, {0x80, 0x01}},       {0xff, {0xff, 0x01}},
      {0x3fff, {0xff, 0x7f}}, {0x4000, {0x80, 0x80, 0x01}}, {0xffff, {0xff, 0xff, 0x03}},
  };
  for (const auto& [value, encoded] : cases) {
    Bytes out;
    append_compact_u16(out, value);
    EXPECT_EQ(out, encoded) << value;
    std::size_t pos = 0;
    EXPECT_EQ(read_compact_u16(encoded, pos), value);
    EXPECT_EQ(pos, encoded.size());
  }
  // In order: nothing to read, a promised byte that is not there, zero spelled in two bytes, a
  // value of 81919 that exceeds 16 bits, zero spelled in three bytes, and a third byte that asks
  // for a fourth.
  const Bytes refused[] = {{}, {0x80}, {0x80, 0x00}, {0xff, 0xff, 0x04}, {0x80, 0x80, 0x00}, {0xff, 0xff, 0x83}};
  for (const Bytes& bytes : refused) {
    std::size_t pos = 0;
    EXPECT_THROW(read_compact_u16(bytes, pos), SolanaFormatError);
  }
}

Pubkey key_of(std::uint8_t fill) {
  Pubkey key{};
  key.fill(fill);
  return key;
}

void append(Bytes& out, const Pubkey& key) { out.insert(out.end(), key.begin(), key.end()); }

// A v0 message written out byte by byte from the format: prefix, header, 3 keys, blockhash,
// one instruction, one table lookup.
Bytes written_v0_message() {
  // The high bit of 0x80 marks a versioned message and the low bits hold version 0. Then come one
  // signer, no read-only signer, one read-only unsigned key and the key count.
  Bytes m = {0x80, 1, 0, 1, 3};
  append(m, key_of(0xA1));
  append(m, key_of(0xA2));
  append(m, key_of(0xA3));
  append(m, key_of(0xB0));                     // blockhash
  const Bytes instruction = {1, 2, 2, 0, 4, 3, 9, 8, 7};  // one: program 2, accounts [0,4], data [9,8,7]
  m.insert(m.end(), instruction.begin(), instruction.end());
  m.push_back(1);  // one lookup
  append(m, key_of(0xC0));
  m.insert(m.end(), {1, 5, 1, 6});  // writable [5], read-only [6]
  return m;
}

TEST(SolanaMessage, ParsesAWrittenV0MessageAndWritesItBackByteForByte) {
  const Bytes bytes = written_v0_message();
  const Message m = Message::parse(bytes);
  EXPECT_EQ(m.version, MessageVersion::V0);
  EXPECT_EQ(m.header.num_required_signatures, 1);
  EXPECT_EQ(m.header.num_readonly_unsigned, 1);
  ASSERT_EQ(m.account_keys.size(), 3u);
  EXPECT_EQ(m.account_keys[0], key_of(0xA1));
  EXPECT_EQ(m.recent_blockhash, key_of(0xB0));
  ASSERT_EQ(m.instructions.size(), 1u);
  EXPECT_EQ(m.instructions[0].program_id_index, 2);
  EXPECT_EQ(m.instructions[0].accounts, (std::vector<std::uint8_t>{0, 4}));
  EXPECT_EQ(m.instructions[0].data, (Bytes{9, 8, 7}));
  ASSERT_EQ(m.address_table_lookups.size(), 1u);
  EXPECT_EQ(m.address_table_lookups[0].writable_indexes, (std::vector<std::uint8_t>{5}));
  // Three static keys plus one writable and one read-only lookup. Index 4 in the instruction is
  // therefore the last valid account.
  EXPECT_EQ(m.account_count(), 5u);
  EXPECT_TRUE(m.is_static_writable(0));
  EXPECT_TRUE(m.is_static_writable(1));
  EXPECT_FALSE(m.is_static_writable(2));
  EXPECT_EQ(m.serialize(), bytes);
}

TEST(SolanaMessage, LegacyMessageRoundTripsThroughItsBytes) {
  Message m;
  // Two signers, the second read-only, and one read-only key among the unsigned. Keys are ordered
  // by these groups, so 0 and 2 are writable while 1 and 3 are not, as checked at the end.
  m.header = {2, 1, 1};
  m.account_keys = {key_of(1), key_of(2), key_of(3), key_of(4)};
  m.recent_blockhash = key_of(9);
  m.instructions = {{3, {0, 1, 2}, Bytes(200, 0x55)}, {3, {}, {}}};
  const Bytes bytes = m.serialize();
  // header, keys, blockhash, then the first instruction's data length in two bytes (200)
  EXPECT_EQ(bytes[0], 2);
  EXPECT_EQ(bytes[3], 4);
  EXPECT_EQ(bytes[4 + 4 * 32 + 32], 2);  // two instructions
  const std::size_t first = 4 + 4 * 32 + 32 + 1;
  // Program 3, three accounts, their indexes 0, 1 and 2, then the length 200 = 1 * 128 + 72,
  // written as 0x48 with the high bit set (0xc8) and 0x01.
  EXPECT_EQ(Bytes(bytes.begin() + first, bytes.begin() + first + 7), (Bytes{3, 3, 0, 1, 2, 0xc8, 0x01}));
  const Message back = Message::parse(bytes);
  EXPECT_EQ(back.version, MessageVersion::Legacy);
  EXPECT_EQ(back.serialize(), bytes);
  EXPECT_TRUE(back.is_static_writable(0));
  EXPECT_FALSE(back.is_static_writable(1));  // read-only signer
  EXPECT_TRUE(back.is_static_writable(2));
  EXPECT_FALSE(back.is_static_writable(3));  // read-only unsigned
}

TEST(SolanaMessage, RefusesMalformedMessages) {
  const Bytes good = written_v0_message();
  auto with = [&](std::size_t index, std::uint8_t value) {
    Bytes out = good;
    out[index] = value;
    return out;
  };
  Bytes trailing = good;
  trailing.push_back(0);
  // Offset of the instruction count: five leading bytes, then three keys and the blockhash. One
  // further is the program index, and four further the second account index.
  const std::size_t instruction = 5 + 4 * 32;
  const Bytes cases[] = {
      {},
      Bytes(good.begin(), good.end() - 1),  // cut short
      trailing,
      with(0, 0x81),                 // version 1
      with(1, 0),                    // no signer
      with(1, 4),                    // more signers than keys
      with(2, 1),                    // read-only fee payer
      with(3, 3),                    // read-only count beyond the unsigned keys
      with(instruction + 1, 3),      // program index past the static keys
      with(instruction + 1, 0),      // the fee payer as program
      with(instruction + 4, 5),      // account index past the five addressable accounts
  };
  for (const Bytes& bytes : cases) {
    EXPECT_THROW(Message::parse(bytes), SolanaFormatError);
  }
}

TEST(SolanaTransaction, SignsTheMessageIntoItsSlotAndVerifies) {
  const Keypair payer = Keypair::from_secret(rfc_secret());
  Message m;
  m.version = MessageVersion::V0;
  m.header = {1, 0, 1};
  m.account_keys = {payer.public_key(), key_of(7), key_of(8)};
  m.recent_blockhash = key_of(3);
  m.instructions = {{2, {0, 1}, {1, 2, 3}}};
  Transaction unsigned_tx;
  // An empty slot for the one required signature; signing fills it later without moving the
  // message.
  unsigned_tx.signatures = {Signature{}};
  unsigned_tx.message = m;
  const Bytes wire = unsigned_tx.serialize();
  EXPECT_EQ(wire[0], 1);
  // The message starts after one count byte and 64 signature bytes, here with its version prefix.
  EXPECT_EQ(wire[65], 0x80);

  Transaction tx = Transaction::parse(wire);
  EXPECT_FALSE(tx.verify_signatures());
  tx.sign(payer);
  ASSERT_EQ(tx.signatures.size(), 1u);
  EXPECT_EQ(tx.signatures[0], payer.sign(m.serialize()));
  const Bytes signed_wire = tx.serialize();
  // Signing may change only the signature slot. A message altered on the way would no longer match
  // what was signed.
  EXPECT_EQ(Bytes(signed_wire.begin() + 65, signed_wire.end()), Bytes(wire.begin() + 65, wire.end()));
  const Transaction back = Transaction::parse(signed_wire);
  EXPECT_TRUE(back.verify_signatures());
  EXPECT_EQ(back.signature_base58(), base58_encode(tx.signatures[0]));

  Transaction tampered = back;
  tampered.message.instructions[0].data[0] ^= 1;
  EXPECT_FALSE(tampered.verify_signatures());

  Transaction foreign = Transaction::parse(wire);
  // A newly generated key is not among the message's signers, so it has no slot to sign into.
  EXPECT_THROW(foreign.sign(Keypair::generate()), SolanaFormatError);
}

TEST(SolanaProgramAddress, CurveTestAgreesWithTheFieldArithmetic) {
  // The ed25519 base point (y = 4/5) and real public keys lie on the curve.
  Pubkey base{};
  // The y coordinate, lowest byte first.
  Bytes base_bytes = hex("5866666666666666666666666666666666666666666666666666666666666666");
  std::copy(base_bytes.begin(), base_bytes.end(), base.begin());
  EXPECT_TRUE(is_on_curve(base));
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(is_on_curve(Keypair::generate().public_key()));
  }
  // y = 1 (x = 0) is a point; y >= p is no encoding at all.
  Pubkey one{};
  one[0] = 1;
  EXPECT_TRUE(is_on_curve(one));
  Pubkey above{};
  // With the top bit clear, which is the sign of x, this is y = 2^255 - 1, or 18 above the prime p
  // = 2^255 - 19.
  above.fill(0xff);
  above[31] = 0x7f;
  EXPECT_FALSE(is_on_curve(above));
  // Hashes of "point-0" .. "point-7", with Euler's criterion worked out separately.
  const bool expected[] = {true, false, false, true, true, true, true, false};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(is_on_curve(sha256("point-" + std::to_string(i))), expected[i]) << i;
  }
}

TEST(SolanaProgramAddress, FindsTheFirstOffCurveBump) {
  const Pubkey program = key_of(1);
  const std::string label = "bonding-curve";
  // The span only points into the label, which must outlive it.
  const std::span<const std::uint8_t> label_bytes(reinterpret_cast<const std::uint8_t*>(label.data()), label.size());
  // The search counts the bump down from 255 and takes the first address off the curve, so no
  // private key can belong to it.
  struct Case {
    std::string mint_seed;
    int bump;
    std::string address;
  } cases[] = {
      {"mint", 255, "CNzefUCyfVZ26ZMN9rfDqBpVb7ca57EAjMuqvDNEhGvK"},
      {"mint-0", 253, "9N5FcRtv6gmrLT4cBcHDjaTA5ynnsRboWwK1f1cMXfSY"},  // 255 and 254 land on the curve
  };
  for (const auto& c : cases) {
    const Hash32 mint = sha256(c.mint_seed);
    auto found = find_program_address({label_bytes, mint}, program);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->bump, c.bump);
    EXPECT_EQ(to_base58(found->address), c.address);
    EXPECT_FALSE(is_on_curve(found->address));
    const std::uint8_t above = static_cast<std::uint8_t>(c.bump + 1);
    // For bump 255 the value above has wrapped to 0 and means nothing. For 253 it is 254, passed
    // as the last seed, and must give no address because the result lies on the curve.
    if (c.bump < 255) {
      EXPECT_FALSE(create_program_address({label_bytes, mint, std::span(&above, 1)}, program).has_value());
    }
  }
  // A seed may have at most 32 bytes and a list at most 16 seeds. Breaking either limit throws,
  // while an address on the curve only returns empty.
  const Bytes long_seed(33, 1);
  EXPECT_THROW(create_program_address({long_seed}, program), SolanaFormatError);
  std::vector<std::span<const std::uint8_t>> many(17, label_bytes);
  EXPECT_THROW(create_program_address(many, program), SolanaFormatError);
}

}  // namespace
}  // namespace solana_test
}  // namespace tavrin
