// MD5 digest (RFC 1321) and the derivation of the login-area key.
//
// GetDigest does not end the message: it hashes the final block on saved
// copies of the chaining words and the count, so Update may continue the same
// message afterwards and a later GetDigest covers everything hashed so far.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

class CMd5 {
 public:
  CMd5() { Reset(); }

  void Reset();
  void Update(const uint8_t* data, unsigned length);
  // The text's bytes, without terminator.
  void UpdateString(std::string_view text);

  // The 16-byte digest of everything hashed so far (valid until the next
  // Update or Reset).
  const uint8_t* GetDigest();
  // The digest as 32 lower-case hexadecimal characters.
  std::string HexDigest();

  // The 64-character key of a drive's login area for `password` (UTF-8, the
  // station's ANSI code page). Neither the pass phrase nor the password is
  // logged or kept beyond the call.
  std::string DeriveLoginKey(std::string_view password);

 private:
  void Transform(const uint8_t block[64]);

  uint32_t m_state[4];    // chaining words A, B, C, D
  uint32_t m_count[2];    // bits hashed so far, low word first
  uint8_t m_buffer[64];   // the block being filled
  uint8_t m_digest[16];
  bool m_finalized;
};
