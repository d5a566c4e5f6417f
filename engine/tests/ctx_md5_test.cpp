#include <gtest/gtest.h>
#include <nettle/md5.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "BuildSettings.h"
#include "engine/support/Md5.h"
#include "engine/support/RandomFill.h"

namespace {

std::string OracleHex(const uint8_t* data, size_t size) {
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, size, data);
  uint8_t digest[MD5_DIGEST_SIZE];
  md5_digest(&ctx, sizeof digest, digest);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : digest) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

std::string OracleHex(const std::string& text) {
  return OracleHex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace

TEST(Md5, Rfc1321Suite) {
  struct Case {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    CMd5 md5;
    md5.UpdateString(c.text);
    EXPECT_EQ(md5.HexDigest(), c.digest) << c.text;
  }
}

TEST(Md5, GetDigestDoesNotEndTheMessage) {
  CMd5 md5;
  md5.UpdateString("ab");
  const std::string first = md5.HexDigest();
  EXPECT_EQ(md5.HexDigest(), first);  // twice: the same digest
  EXPECT_EQ(first, OracleHex("ab"));
  md5.UpdateString("c");
  EXPECT_EQ(md5.HexDigest(), "900150983cd24fb0d6963f7d28e17f72");
  md5.Reset();
  EXPECT_EQ(md5.HexDigest(), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5, MatchesTheOracleAcrossBlockBoundariesAndSplits) {
  std::mt19937 rng(7);
  for (size_t size : {1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u, 4099u}) {
    std::vector<uint8_t> data(size);
    for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
    const size_t split = rng() % (size + 1);
    CMd5 md5;
    md5.Update(data.data(), static_cast<unsigned>(split));
    md5.GetDigest();  // a digest in the middle changes nothing
    md5.Update(data.data() + split, static_cast<unsigned>(size - split));
    EXPECT_EQ(md5.HexDigest(), OracleHex(data.data(), size)) << size << " split " << split;
  }
}

TEST(Md5, LoginKeyOfTheEmptyPassword) {
  // h1 = MD5 of the pass phrase, h2 = MD5 of the empty message, XORed as
  // characters and written as 64 upper-case hex digits.
  const std::string h1 = OracleHex(build_settings::kLoginPassPhrase);
  const std::string h2 = OracleHex("");
  std::string expected;
  char pair[3];
  for (size_t i = 0; i < 32; ++i) {
    std::snprintf(pair, sizeof pair, "%02X", static_cast<unsigned char>(h1[i] ^ h2[i]));
    expected += pair;
  }
  CMd5 md5;
  const std::string key = md5.DeriveLoginKey("");
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key, expected);
  EXPECT_NE(md5.DeriveLoginKey("secret"), key);
  // The object keeps nothing of the password afterwards.
  EXPECT_EQ(md5.HexDigest(), OracleHex(""));
}

TEST(RandomFill, FillsEveryByteWithinTheModuli) {
  for (int round = 0; round < 50; ++round) {
    uint8_t buffer[6];
    std::memset(buffer, 0xFF, sizeof buffer);
    buffer[5] = 0xAB;
    FillRandom(buffer, 5, round == 0);
    // Words are below 0xFFFF and the odd byte below 0xFF, so no byte pair of
    // a word and no odd byte is left at FF FF / FF.
    EXPECT_FALSE(buffer[0] == 0xFF && buffer[1] == 0xFF);
    EXPECT_FALSE(buffer[2] == 0xFF && buffer[3] == 0xFF);
    EXPECT_NE(buffer[4], 0xFF);
    EXPECT_EQ(buffer[5], 0xAB);  // nothing past the length
  }
  FillRandom(nullptr, 0, 1);
}
