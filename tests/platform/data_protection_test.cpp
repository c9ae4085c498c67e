/*
 * Seals byte strings with a key kept in a file and checks that they open again only under that
 * key. The key file comes into being on first need, and later layers on the same path read it, so
 * blobs outlive the object that made them. Damaged blobs, a damaged key file and a folder that
 * cannot be made all have to end in DataProtectionError. The key's path, its permissions and a
 * race between first users are covered too, each on a temporary folder or a set environment.
 */
#include "platform/data_protection.hpp"

#include "support/files.hpp"
#include "support/net.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace qh::platform {
namespace {

namespace fs = std::filesystem;

Blob bytes_of(const std::string& s) { return Blob(s.begin(), s.end()); }

TEST(DataProtection, RoundTripsAnyBytesUnderAFreshNonceEachTime) {
  support::TempDir dir;
  KeyFileDataProtection layer(dir.file("key"));
  for (const std::string& text :
       std::vector<std::string>{"", "k", "live_123456789_abcdef", "clé ✓ 🔑", std::string(5000, 'x')}) {
    const Blob blob = layer.protect(bytes_of(text));
    // The blob is a fixed 29 bytes longer than the value: the 5000-byte text gives 5029.
    EXPECT_EQ(blob.size(), 1 + 12 + text.size() + 16);
    EXPECT_EQ(blob[0], KeyFileDataProtection::BLOB_VERSION);
    // Shorter texts are skipped: a single letter can turn up in the blob by chance, and
    // std::search reports an empty pattern as found at the start.
    if (text.size() >= 4) {
      EXPECT_EQ(std::search(blob.begin(), blob.end(), text.begin(), text.end()), blob.end())
          << "clear text in the blob";
    }
    EXPECT_EQ(layer.unprotect(blob), bytes_of(text));
    EXPECT_NE(layer.protect(bytes_of(text)), blob) << "the nonce must be new for every value";
  }
}

TEST(DataProtection, KeyFileIsMadeOnceWithMode0600InAPrivateFolder) {
  support::TempDir dir;
  // None of the folders a, b and Quillhaven exists yet, so the layer has to make the whole chain.
  const std::string key = dir.path() + "/a/b/Quillhaven/data_protection.key";
  Blob blob;
  {
    KeyFileDataProtection layer(key);
    EXPECT_FALSE(fs::exists(key)) << "nothing is made before the key is needed";
    layer.probe();
    blob = layer.protect(bytes_of("secret"));
  }
  EXPECT_EQ(support::mode_of(key), 0600);
  EXPECT_EQ(fs::file_size(key), KeyFileDataProtection::KEY_BYTES);
  EXPECT_EQ(support::mode_of(dir.path() + "/a/b/Quillhaven"), 0700);
  EXPECT_EQ(support::mode_of(dir.path() + "/a"), 0700);
  const std::string first = *support::read_file(key);

  // A second layer (a later run of the program) reads the same key.
  KeyFileDataProtection again(key);
  // This object has sealed nothing itself, so opening the blob proves that the key came from the
  // file.
  EXPECT_EQ(again.unprotect(blob), bytes_of("secret"));
  EXPECT_EQ(*support::read_file(key), first);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() + "/a/b/Quillhaven"), fs::directory_iterator()), 1)
      << "no temporary file is left beside the key";
}

TEST(DataProtection, RefusesBlobsOfAnotherKeyAndDamagedBlobs) {
  support::TempDir dir;
  KeyFileDataProtection mine(dir.file("mine"));
  KeyFileDataProtection other(dir.file("other"));
  const Blob blob = mine.protect(bytes_of("secret"));

  EXPECT_THROW(other.unprotect(blob), DataProtectionError);
  Blob flipped = blob;
  // The blob is 6 + 29 = 35 bytes long, so index 20 is inside it, and one changed bit must be
  // enough for a refusal.
  flipped[20] ^= 0x01;
  EXPECT_THROW(mine.unprotect(flipped), DataProtectionError);
  Blob version = blob;
  version[0] = 2;
  EXPECT_THROW(mine.unprotect(version), DataProtectionError);
  // 28 bytes is one short of the fixed 29, so no value could have produced a blob of this length.
  EXPECT_THROW(mine.unprotect(Blob(blob.begin(), blob.begin() + 28)), DataProtectionError);
  EXPECT_THROW(mine.unprotect(Blob{}), DataProtectionError);
  // The refusals above must not spoil the layer for a good blob.
  EXPECT_EQ(mine.unprotect(blob), bytes_of("secret"));
}

TEST(DataProtection, ADamagedKeyFileMakesTheLayerUnusableAndIsKept) {
  support::TempDir dir;
  const std::string key = dir.file("key");
  support::write_file(key, "too short");
  KeyFileDataProtection layer(key);
  try {
    layer.probe();
    FAIL() << "a damaged key file must not be used";
  } catch (const DataProtectionError& e) {
    EXPECT_NE(std::string(e.what()).find("damaged"), std::string::npos) << e.what();
  }
  // The refusal is not limited to probe(): sealing must fail as well, or values would be stored
  // under a key that is not in the file.
  EXPECT_THROW(layer.protect(bytes_of("x")), DataProtectionError);
  // Replacing the file would lose whatever is left of the old key, and with it every blob sealed
  // under that key.
  EXPECT_EQ(*support::read_file(key), "too short") << "a key file that cannot be read is never replaced";
}

TEST(DataProtection, AFolderThatCannotBeMadeMakesTheLayerUnusable) {
  support::TempDir dir;
  // A regular file stands where a parent folder is needed. That fails even for root, which missing
  // write permission would not.
  support::write_file(dir.file("file"), "x");
  KeyFileDataProtection layer(dir.file("file") + "/Quillhaven/data_protection.key");
  EXPECT_THROW(layer.probe(), DataProtectionError);
}

TEST(DataProtection, ConcurrentFirstUsesAgreeOnOneKey) {
  support::TempDir dir;
  const std::string key = dir.file("key");
  constexpr int kThreads = 8;
  std::vector<std::unique_ptr<KeyFileDataProtection>> layers;
  // Each thread gets a layer of its own, so agreement has to come through the shared path and not
  // through state inside one object.
  for (int i = 0; i < kThreads; ++i) layers.push_back(std::make_unique<KeyFileDataProtection>(key));
  // Sized before the threads start, so each writes its own element and needs no lock; growing the
  // vector from the threads would be a race.
  std::vector<Blob> blobs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { blobs[i] = layers[i]->protect(bytes_of("s" + std::to_string(i))); });
  }
  for (auto& t : threads) t.join();
  // Every layer opens every blob, 64 pairs in all. A thread that had kept a key of its own after
  // losing the race would fail against the others.
  for (int i = 0; i < kThreads; ++i) {
    for (int j = 0; j < kThreads; ++j) {
      EXPECT_EQ(layers[j]->unprotect(blobs[i]), bytes_of("s" + std::to_string(i)));
    }
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(DataProtection, DefaultKeyFileFollowsXdgDataHomeElseHome) {
  {
    support::ScopedEnv env({{"XDG_DATA_HOME", "/data/u"}, {"HOME", "/home/u"}});
    EXPECT_EQ(default_key_file(), "/data/u/Quillhaven/data_protection.key");
  }
  // A relative XDG_DATA_HOME is passed over in favour of the folder under HOME.
  for (const char* xdg : {"", "relative/dir"}) {
    support::ScopedEnv env({{"XDG_DATA_HOME", xdg}, {"HOME", "/home/u"}});
    EXPECT_EQ(default_key_file(), "/home/u/.local/share/Quillhaven/data_protection.key") << xdg;
  }
  support::ScopedEnv env({{"XDG_DATA_HOME", std::nullopt}, {"HOME", "/home/u"}});
  EXPECT_EQ(default_key_file(), "/home/u/.local/share/Quillhaven/data_protection.key");
  EXPECT_EQ(KeyFileDataProtection().key_file(), default_key_file());
}

}  // namespace
}  // namespace qh::platform
