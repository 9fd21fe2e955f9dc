#include "hotlaunch/launcher/aes_manager.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/platform/encoding.h"

namespace hotlaunch::launcher {
namespace {

std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 37 + 11);
  return s;
}

TEST(AESManagerTest, KeyAndVectorAreTheBuildSettings) {
  EXPECT_EQ(AESManager::Key(), "Kp7x-Wq2+Rt9Zm4L");
  EXPECT_EQ(AESManager::IV(), "Q8w3N5e1R7t2Y9u4");
}

TEST(AESManagerTest, CiphertextIsTheNextMultipleOfSixteenAndRoundTrips) {
  struct Case {
    size_t plain, cipher;
  };
  for (Case c :
       {Case{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {1000, 1008}, {65536, 65552}}) {
    std::string plain = Bytes(c.plain);
    std::string cipher = AESManager::Encrypt(plain);
    EXPECT_EQ(cipher.size(), c.cipher) << c.plain;
    EXPECT_EQ(AESManager::Decrypt(cipher), plain) << c.plain;
    EXPECT_EQ(AESManager::Encrypt(plain), cipher) << "the vector is fixed, so is the output";
  }
}

TEST(AESManagerTest, OutputMatchesOpensslWithTheSamePair) {
  // printf '' | openssl enc -aes-128-cbc -K <hex of the key> -iv <hex of the vector>
  EXPECT_EQ(platform::Base64Encode(AESManager::Encrypt("")), "ThiJd1pCp0fU4V3rtmZV4w==");
  EXPECT_EQ(AESManager::EncryptText("abc"), "MktwxpVyZogE7hbUGCh0HQ==");
  EXPECT_EQ(AESManager::EncryptText("héllo"), "y4Rfrthupxs/ApFDCsrrdw==");
}

TEST(AESManagerTest, TextFormsRoundTripAndThreeCharactersGiveTwentyFour) {
  std::string three = AESManager::EncryptText("abc");
  ASSERT_EQ(three.size(), 24u);
  EXPECT_EQ(three.substr(22), "==");
  for (const char* text : {"", "abc", "héllo wörld", "启动中100%", "a longer text than one block"})
    EXPECT_EQ(AESManager::DecryptText(AESManager::EncryptText(text)), text);
}

TEST(AESManagerTest, BadCiphertextsAreErrors) {
  const std::string good = AESManager::Encrypt(Bytes(20));
  std::string badPadding = AESManager::Encrypt(Bytes(20));
  badPadding[badPadding.size() - 1] ^= 0x55;  // the last block decrypts to garbage
  std::string wrongKey = platform::AesCbcEncrypt("0123456789abcdef", AESManager::IV(), Bytes(40));
  for (const std::string& bad : {std::string(), Bytes(15), good.substr(0, 17), badPadding})
    EXPECT_THROW(AESManager::Decrypt(bad), platform::CipherError) << bad.size();
  // A wrong key almost always fails on the padding; when the garbage happens to end in
  // valid padding the result is still not the message.
  try {
    EXPECT_NE(AESManager::Decrypt(wrongKey), Bytes(40));
  } catch (const platform::CipherError&) {
  }
}

// Long inputs go through the cipher in pieces; small pieces show the seams.
TEST(AESManagerTest, PiecesGiveTheSameCiphertextAsOneCall) {
  const std::string& key = AESManager::Key();
  const std::string& iv = AESManager::IV();
  for (size_t size : {size_t{0}, size_t{15}, size_t{16}, size_t{17}, size_t{100}, size_t{4096}}) {
    const std::string plain = Bytes(size);
    const std::string whole = platform::AesCbcEncrypt(key, iv, plain);
    for (size_t piece : {size_t{16}, size_t{32}, size_t{48}, size_t{4096}}) {
      EXPECT_EQ(platform::AesCbcEncrypt(key, iv, plain, piece), whole) << size << "/" << piece;
      EXPECT_EQ(platform::AesCbcDecrypt(key, iv, whole, piece), plain) << size << "/" << piece;
    }
  }
  std::string badPadding = AESManager::Encrypt(Bytes(100));
  badPadding.back() ^= 0x55;
  EXPECT_THROW(platform::AesCbcDecrypt(key, iv, badPadding, 16), platform::CipherError);
  for (size_t piece : {size_t{0}, size_t{24}})
    EXPECT_THROW(platform::AesCbcEncrypt(key, iv, "x", piece), std::invalid_argument) << piece;
}

// In place: the same message, no second buffer, and a bad ciphertext is left exactly as it
// was (the game start may still hand it out as stored).
TEST(AESManagerTest, DecryptingInPlaceGivesTheMessageOrLeavesTheBytesAsTheyWere) {
  const std::string& key = AESManager::Key();
  const std::string& iv = AESManager::IV();
  for (size_t size : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{5000}}) {
    const std::string plain = Bytes(size);
    for (size_t piece : {size_t{16}, size_t{48}, platform::kCipherPieceBytes}) {
      std::string bytes = AESManager::Encrypt(plain);
      const char* where = bytes.data();
      platform::AesCbcDecryptInPlace(key, iv, bytes, piece);
      EXPECT_EQ(bytes, plain) << size << "/" << piece;
      if (size > 15) {
        EXPECT_EQ(bytes.data(), where) << "moved to another buffer";
      }
    }
  }
  // Every way the padding can be wrong: a zero, more than a block, bytes that disagree.
  for (int pad : {0, 17, 255, -3}) {
    std::string block(32, 'p');
    if (pad >= 0)
      block[31] = static_cast<char>(pad);
    else
      block[29] = 4, block[30] = 3, block[31] = 3;
    // Encrypted without padding, so the plain block ends exactly as set up.
    std::string bytes = platform::AesCbcEncrypt(key, iv, block).substr(0, 32);
    const std::string before = bytes;
    EXPECT_THROW(platform::AesCbcDecryptInPlace(key, iv, bytes, 16), platform::CipherError) << pad;
    EXPECT_EQ(bytes, before) << pad;
  }
  // Large inputs are decrypted in stretches side by side: the seams must not show, and a
  // bad end still leaves every byte as it was.
  std::string large = Bytes(40 << 20);
  large[12345] = 'q';
  std::string work = AESManager::Encrypt(large);
  const std::string cipher = work;
  EXPECT_TRUE(platform::AesCbcDecrypt(key, iv, cipher) == large);
  platform::AesCbcDecryptInPlace(key, iv, work);
  EXPECT_TRUE(work == large);
  work = cipher;
  work[work.size() - 20] ^= 1;  // the padding block decrypts with one bit changed
  const std::string broken = work;
  EXPECT_THROW(platform::AesCbcDecryptInPlace(key, iv, work), platform::CipherError);
  EXPECT_TRUE(work == broken);
  for (size_t bad : {size_t{0}, size_t{15}, size_t{33}}) {
    std::string bytes(bad, 'x');
    EXPECT_THROW(platform::AesCbcDecryptInPlace(key, iv, bytes), platform::CipherError) << bad;
    EXPECT_EQ(bytes, std::string(bad, 'x'));
  }
}

// A 4 GiB bundle: its length does not fit the int the library beneath takes. It needs about
// 9 GiB of memory, so it runs only when HOTLAUNCH_LARGE_TESTS is set.
TEST(AESManagerTest, InputsOfFourGibibytesAndMoreAreWholeMessages) {
  if (!std::getenv("HOTLAUNCH_LARGE_TESTS")) GTEST_SKIP() << "set HOTLAUNCH_LARGE_TESTS=1 to run";
  const size_t size = (size_t{1} << 32) + 17;
  auto pattern = [](size_t i) { return static_cast<char>((i * 131) >> 7); };
  std::string cipher;
  {
    std::string plain(size, '\0');
    for (size_t i = 0; i < size; ++i) plain[i] = pattern(i);
    cipher = AESManager::Encrypt(plain);
  }
  ASSERT_EQ(cipher.size(), size + 15);
  const std::string plain = AESManager::Decrypt(cipher);
  cipher = std::string();
  ASSERT_EQ(plain.size(), size);
  size_t wrong = 0;
  for (size_t i = 0; i < size; ++i) wrong += plain[i] != pattern(i);
  EXPECT_EQ(wrong, 0u);
}

TEST(AESManagerTest, TextThatIsNotBase64IsAFormatError) {
  for (const char* text : {"abc", "ab!d", "====", "A===", "YWJj\n", "YW=j"})
    EXPECT_THROW(AESManager::DecryptText(text), platform::Base64Error) << text;
  EXPECT_THROW(AESManager::DecryptText("YWJjZA=="), platform::CipherError)
      << "Base64, not a cipher";
}

TEST(Base64Test, KnownVectors) {
  struct Case {
    const char *plain, *text;
  };
  for (Case c : {Case{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"},
                 {"\xff\xfe", "//4="}}) {
    EXPECT_EQ(platform::Base64Encode(c.plain), c.text);
    EXPECT_EQ(platform::Base64Decode(c.text), c.plain);
  }
}

}  // namespace
}  // namespace hotlaunch::launcher
