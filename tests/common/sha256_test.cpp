#include "common/sha256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace tarn {
namespace {

std::string hex(const Sha256Digest& digest) {
  std::string text;
  char pair[3];
  for (const std::uint8_t byte : digest) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    text += pair;
  }
  return text;
}

std::string hashOf(const std::string& message) {
  return hex(sha256(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

// The examples of FIPS 180-4 and NIST's short and long message vectors: one block, two blocks
// (the padding spilling over), the empty message and a million bytes.
TEST(Sha256, PublishedVectors) {
  struct Case {
    std::string message;
    const char* digest;
  };
  const Case cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "opqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 20));
    EXPECT_EQ(hashOf(c.message), c.digest);
  }
}

// A message given in pieces hashes as the whole, wherever it is cut: around the 56 bytes where
// the length no longer fits the last block and around the 64-byte blocks.
TEST(Sha256, PiecesGiveTheWhole) {
  std::vector<std::uint8_t> data(200);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
  for (std::size_t size : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 200u}) {
    const Sha256Digest whole = sha256(data.data(), size);
    for (std::size_t cut = 0; cut <= size; ++cut) {
      Sha256 pieces;
      pieces.update(data.data(), cut);
      pieces.update(data.data() + cut, 0);
      pieces.update(data.data() + cut, size - cut);
      ASSERT_EQ(pieces.finish(), whole) << size << " cut at " << cut;
    }
  }
}

}  // namespace
}  // namespace tarn
