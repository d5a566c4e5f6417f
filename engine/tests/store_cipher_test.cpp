// The file cipher: our DES against nettle's, the buffer rules and the file
// functions.
#include <nettle/des.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "BuildSettings.h"
#include "engine/store/FileCipher.h"
#include "engine/tests/support/StoreTestFiles.h"
#include "tests/support/TempFolder.h"

namespace {

using Block = std::array<uint8_t, 8>;

// Gives the expected block from an independent DES, so an error in our own tables cannot hide by
// appearing on both sides of a comparison.
Block OracleEncipher(const Block& key, const Block& plain) {
  des_ctx ctx;
  des_set_key(&ctx, key.data());  // weak keys are reported but still set
  Block out{};
  des_encrypt(&ctx, 8, out.data(), plain.data());
  return out;
}

// DesCryptBlock works in place. Taking the block by value keeps the caller's array unchanged, so
// it can be used again as the expected result.
Block Des(Block block, const Block& key, unsigned flags) {
  DesCryptBlock(block.data(), reinterpret_cast<const char*>(key.data()), flags);
  return block;
}

TEST(DesBlock, MatchesOracleOverRandomKeysAndBlocks) {
  // The fixed seed gives the same keys and blocks on each run, so a failing case number can be
  // repeated.
  std::mt19937_64 rng(20261221);
  for (int i = 0; i < 2000; ++i) {
    Block key{}, plain{};
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    for (auto& b : plain) b = static_cast<uint8_t>(rng());
    const Block cipher = OracleEncipher(key, plain);
    ASSERT_EQ(Des(plain, key, kDesEncipherBlock), cipher) << "case " << i;
    // Deciphers nettle's output rather than our own, so each direction is checked by itself.
    ASSERT_EQ(Des(cipher, key, kDesDecipherBlock), plain) << "case " << i;
  }
}

TEST(DesBlock, ClassicVectorAndParityBitsIgnored) {
  // The textbook key 13 34 57 79 9B BC DF F1.
  const Block key{0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
  const Block plain{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  const Block cipher{0x85, 0xE8, 0x13, 0x54, 0x0F, 0x0A, 0xB4, 0x05};
  EXPECT_EQ(Des(plain, key, kDesEncipherBlock), cipher);
  Block flipped = key;
  // DES uses 56 of the 64 key bits and leaves out the lowest bit of each byte: 0x13 and 0x12 are
  // the same key byte to it.
  for (auto& b : flipped) b ^= 1;  // the parity bits only
  EXPECT_EQ(Des(plain, flipped, kDesEncipherBlock), cipher);
  // The other key of that example gives another block under standard DES.
  const Block other{0x26, 0x76, 0x05, 0x92, 0x7F, 0xCF, 0xFA, 0xD3};
  EXPECT_EQ(Des(plain, other, kDesEncipherBlock), OracleEncipher(other, plain));
  EXPECT_NE(Des(plain, other, kDesEncipherBlock), cipher);
}

TEST(DesBlock, PermutationFlagsSplitTheCipher) {
  const Block key{'m', 'o', 'r', 'v', 'a', '5', '1', '2'};
  const Block plain{1, 2, 3, 4, 5, 6, 7, 8};
  // The rounds alone invert each other; IP on the way in is undone by FP on
  // the way out.
  EXPECT_EQ(Des(Des(plain, key, kDesEncipher), key, 0), plain);
  // Leaving out kDesEncipher selects deciphering. The first call ends without the final
  // permutation, so the second must start without the initial one, and only its own final
  // permutation is needed to get back to the plain block.
  EXPECT_EQ(Des(Des(plain, key, kDesInitialPermutation | kDesEncipher), key, kDesFinalPermutation), plain);
  // The same rounds without the final permutation give another block, so a flag missed by a caller
  // changes the stored bytes.
  EXPECT_NE(Des(plain, key, kDesInitialPermutation | kDesEncipher), Des(plain, key, kDesEncipherBlock));
}

TEST(PermuteBits, OutputBitComesFromTableEntry) {
  const uint8_t in[2] = {0x80, 0x01};  // bits 0 and 15 set
  // Entry i names the input bit that goes to output bit i, counted from the highest bit of the
  // first byte. Output bit 0 takes input bit 15 and output bit 7 takes input bit 0, both set;
  // entries 1 to 6 point at clear bits. That makes 1000 0001, or 0x81.
  uint8_t table[8] = {15, 1, 2, 3, 4, 5, 6, 0};
  uint8_t out = 0;
  PermuteBits(1, in, &out, table);
  EXPECT_EQ(out, 0x81);
}

TEST(CipherBuffer, WholeBlocksEncipheredTailPlain) {
  // 21 bytes are two whole blocks and a tail of 5, so bytes 0 to 15 are enciphered and bytes 16 to
  // 20 are copied as they are.
  std::vector<uint8_t> data(21);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> out(data.size());
  ASSERT_EQ(EncipherBuffer(data.data(), 21, "morva512", out.data(), 21), 21);
  const Block key{'m', 'o', 'r', 'v', 'a', '5', '1', '2'};
  for (int b = 0; b < 2; ++b) {
    Block plain;
    std::memcpy(plain.data(), data.data() + 8 * b, 8);
    // Each block is compared with a separate encipherment of its own 8 bytes: nothing is chained
    // from one block to the next.
    const Block expect = OracleEncipher(key, plain);
    EXPECT_EQ(0, std::memcmp(out.data() + 8 * b, expect.data(), 8)) << "block " << b;
  }
  EXPECT_EQ(0, std::memcmp(out.data() + 16, data.data() + 16, 5));
  std::vector<uint8_t> back(21);
  EXPECT_EQ(DecipherBuffer(out.data(), 21, "morva512", back.data(), 21), 21);
  EXPECT_EQ(back, data);
  // In place gives the same.
  std::vector<uint8_t> inPlace = data;
  // Source and target may be the same buffer, which other tests here rely on when they prepare a
  // file image.
  EncipherBuffer(inPlace.data(), 21, "morva512", inPlace.data(), 21);
  EXPECT_EQ(inPlace, out);
}

TEST(CipherBuffer, SizeQueryWritesNothing) {
  const uint8_t data[16] = {1, 2, 3};
  uint8_t out[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  // The room of 8 is less than the 16 needed, so the call returns the needed size and leaves the
  // buffer alone. It does not fill the one block that would fit, so the result has to be compared
  // with the room before the output is used.
  EXPECT_EQ(EncipherBuffer(data, 16, "k", out, 8), 16);
  for (uint8_t b : out) EXPECT_EQ(b, 0xAA);
  EXPECT_EQ(DecipherBuffer(data, 16, "k", nullptr, 16), 16);
}

TEST(CipherBuffer, TenBytePlainTextIsOneBlockAndTwoPlainBytes) {
  // FF FE and four characters.
  const std::vector<uint8_t> plain = storetest::PlainImage("abcd");
  ASSERT_EQ(plain.size(), 10u);
  std::vector<uint8_t> stored = plain;
  EncipherBuffer(stored.data(), 10, GetFileKey(), stored.data(), 10);
  // Only the first 8 bytes change. The last character, bytes 8 and 9, stays readable in the stored
  // file because no padding is added.
  EXPECT_NE(0, std::memcmp(stored.data(), plain.data(), 8));
  EXPECT_EQ(stored[8], plain[8]);
  EXPECT_EQ(stored[9], plain[9]);
}

TEST(FileKey, IsTheBuildSetting) {
  // Compared without printing the key.
  EXPECT_TRUE(GetFileKey() == build_settings::kFileKey);
  // DES takes a key of exactly 8 bytes.
  EXPECT_EQ(GetFileKey().size(), 8u);
}

TEST(CipherFiles, EncryptThenDecryptAndErrors) {
  tandreltest::TempFolder dir;
  const std::string path = dir.File("packed.bin");
  const std::vector<uint8_t> data{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  std::string error;
  // Success is 1, not the number of bytes written.
  ASSERT_EQ(EncryptBufferToFile(path, data.data(), 11, "secret12", &error), 1) << error;
  EXPECT_NE(storetest::ReadRaw(path), data);

  // A null buffer with room 0 asks for the size, which equals the plain size because the cipher
  // adds no bytes.
  EXPECT_EQ(DecryptFileToBuffer(path, nullptr, 0, "secret12"), 11);
  std::vector<uint8_t> small(4, 0xEE);
  // Too little room also returns 11 and writes nothing. A result above the room therefore means no
  // data, and only a negative one is an error.
  EXPECT_EQ(DecryptFileToBuffer(path, small.data(), 4, "secret12"), 11);
  EXPECT_EQ(small, std::vector<uint8_t>(4, 0xEE));
  std::vector<uint8_t> out(11);
  EXPECT_EQ(DecryptFileToBuffer(path, out.data(), 11, "secret12"), 11);
  EXPECT_EQ(out, data);

  EXPECT_EQ(DecryptFileToBuffer(dir.File("missing.bin"), out.data(), 11, "secret12"), -1);
  // The write does not create missing folders: it returns -1 and puts a reason into the error
  // text.
  EXPECT_EQ(EncryptBufferToFile(dir.File("no/such/folder/x.bin"), data.data(), 11, "k", &error), -1);
  EXPECT_FALSE(error.empty());
}

}  // namespace
