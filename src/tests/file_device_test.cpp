/*
 * Tests key files on the real file system: reading, creating and replacing them, refusing objects
 * that are not regular files, and running the self tests on them. The KeyFile fixture gives each
 * test a temporary directory and helpers that look at contents, modes and the number of entries
 * without going through the code under test. Many tests note such a state, run an operation and
 * compare, so that an unwanted write or a leftover temporary file shows up. Two parameterized
 * fixtures build on it, one for special files and one for the self tests.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <hex/hex.hpp>
#include <iterator>
#include <optional>

#include "tarnwick/device/device.hpp"
#include "temp_dir.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

class KeyFile : public testing::Test {
 protected:
  std::string path(const std::string& name = "gateway.key") const { return (dir_ / name).string(); }

  // A file that cannot be opened also reads as empty, so an empty result alone does not show that
  // the file exists.
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Truncates a file that is already there but keeps its mode; a new file gets the mode that the
  // umask leaves.
  static void write(const std::string& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // Follows symbolic links. The mask drops the file type and keeps the permission bits, so the
  // result can be compared with 0600 directly.
  static unsigned mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // These bytes are the whole content of a key file: tests write them unchanged and load them
  // back.
  static std::string key_bytes(keys::KeyType type) {
    const auto keypair = keys::Keypair::generate(keys::KeyTag{keys::Network::Main, type});
    const auto bytes = keypair.to_vec();
    return {bytes.begin(), bytes.end()};
  }
  // Success becomes a fixed text, so comparing with an expected report also fails, with a readable
  // message, when an operation succeeds that should not.
  template <class T>
  static std::string error_of(const Result<T>& result) {
    return result ? "(no error)" : result.error().report();
  }
  // Names that begin with a dot are counted too, so a leftover temporary file changes the number.
  std::size_t entries() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }

  // Must stay above dir_, which is initialized from it: members are built in the order of their
  // declaration.
  test_support::TempDir tmp_{"tarnwick-file"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(KeyFile, MissingFileIsCreatedAsEd25519WithMode0600) {
  const file::Device device{path()};
  // Asking for the info needs a key, so with no file there this call creates one.
  const auto info = device.get_info();
  ASSERT_TRUE(info) << info.error().report();
  EXPECT_EQ(info->type, "ed25519");
  EXPECT_EQ(info->path, path());
  const std::string bytes = read(path());
  // One tag byte, which is checked next, and 64 bytes of key pair.
  ASSERT_EQ(bytes.size(), 65u);
  EXPECT_EQ(bytes[0], '\x01');
  EXPECT_EQ(mode(path()), 0600u);
  EXPECT_EQ(entries(), 1u);  // no temporary file left behind
}

TEST_F(KeyFile, ExistingKeyIsReadNotRewritten) {
  // Neither the key type nor the mode set next is what creation gives (Ed25519 and 0600), so a
  // rewrite of the file would show in both.
  write(path(), key_bytes(keys::KeyType::EccCompact));
  ::chmod(path().c_str(), 0644);
  const std::string before = read(path());
  const file::Device device{path()};
  const auto first = device.get_keypair(false);
  const auto second = device.get_keypair(false);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->public_key(), second->public_key());
  EXPECT_EQ(first->key_tag().key_type, keys::KeyType::EccCompact);
  EXPECT_EQ(read(path()), before);
  EXPECT_EQ(mode(path()), 0644u);  // only read
}

TEST_F(KeyFile, CreateReplacesEvenACompactKeyAndTightensTheMode) {
  write(path(), key_bytes(keys::KeyType::EccCompact));
  ::chmod(path().c_str(), 0644);
  const std::string before = read(path());
  const auto keypair = file::Device{path()}.get_keypair(true);
  ASSERT_TRUE(keypair) << keypair.error().report();
  EXPECT_EQ(keypair->key_tag().key_type, keys::KeyType::Ed25519);
  EXPECT_NE(read(path()), before);
  // The 0644 of the old file is not carried over to the new key.
  EXPECT_EQ(mode(path()), 0600u);
  // What is returned is what the file holds.
  const auto reread = file::load_keypair(path());
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->public_key(), keypair->public_key());
}

TEST_F(KeyFile, UndecodableFileIsReportedAndKeptUnlessCreating) {
  write(path(), "");
  const file::Device device{path()};
  const auto keypair = device.get_keypair(false);
  ASSERT_FALSE(keypair);
  EXPECT_EQ(keypair.error().report(), "decode error\n\nCaused by:\n    missing type byte");
  EXPECT_EQ(read(path()), "");
  // The tag byte 0x23 is the 35 named in the error below. With 32 bytes after it, it is the type
  // that is refused and not a lack of data.
  write(path(), std::string("\x23", 1) + std::string(32, '\x01'));
  const auto info = device.get_info();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().report(), "decode error\n\nCaused by:\n    unrecognized type value 35");
  // Creating does not depend on decoding the old content, so a damaged file can be replaced this
  // way.
  EXPECT_TRUE(device.get_keypair(true));
  EXPECT_EQ(read(path()).size(), 65u);
}

// The operating system's text alone does not say which file or folder it was about.
TEST_F(KeyFile, OperatingSystemErrorsNameTheKeyFile) {
  // A regular file used as a folder in the paths below, which makes the system answer "Not a
  // directory" instead of "No such file or directory".
  write(path("plain"), "x");
  struct Row {
    std::string key_file;
    bool create;
    std::string error;
  };
  // Even with create false the cause says "writing", because get_keypair goes on to create a key
  // that is not there. load_keypair, tested after the loop, only reads, and its cause says
  // "reading".
  const std::vector<Row> rows{
      {path("no-such-dir/key"), false,
       "No such file or directory\n\nCaused by:\n    writing " + path("no-such-dir/key")},
      {path("plain/key"), false, "Not a directory\n\nCaused by:\n    writing " + path("plain/key")},
      {path("plain/key"), true, "Not a directory\n\nCaused by:\n    writing " + path("plain/key")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key_file);
    EXPECT_EQ(error_of(file::Device{row.key_file}.get_keypair(row.create)), row.error);
  }
  EXPECT_EQ(error_of(file::load_keypair(path("missing"))),
            "No such file or directory\n\nCaused by:\n    reading " + path("missing"));
  EXPECT_EQ(error_of(file::load_keypair(path("plain/key"))),
            "Not a directory\n\nCaused by:\n    reading " + path("plain/key"));
  // A missing parent folder is an error and is not created on the way.
  EXPECT_FALSE(fs::exists(dir_ / "no-such-dir"));
}

// The key a unit proves or certifies must be the one its key string names. A key string keeps a
// P-256 point's x alone and names the compactable point of the two with that x.
TEST_F(KeyFile, ExistingKeyPairIsOneItsKeyStringNames) {
  const auto from_hex = [](std::string_view text) {
    const auto bytes = hex::decode(text).value();
    return std::string(bytes.begin(), bytes.end());
  };
  // Tag 00 (main network, P-256), then the secret scalar: 1 gives G, n - 1 gives -G, whose key
  // string names G.
  const std::string p256_one = from_hex("00" + std::string(63, '0') + "1");
  // The order n of P-256 ends in 2551, so a scalar ending in 2550 is n - 1, the largest valid one.
  const std::string p256_n_minus_1 =
      from_hex("00ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550");
  struct Row {
    const char* label;
    std::optional<std::string> key_file;  // none: no file
    std::string error;                    // empty: the key pair is handed out
  };
  const Row rows[] = {
      {"compactable p256", p256_one, ""},
      {"ed25519", key_bytes(keys::KeyType::Ed25519), ""},
      {"p256 naming another key", p256_n_minus_1,
       "the key pair's P-256 point is not compactable, so its key string names another key"},
      {"missing", std::nullopt, "No such file or directory\n\nCaused by:\n    reading " + path()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // Each row starts without the file of the row before; removing a file that is not there is not
    // an error.
    fs::remove(path());
    if (row.key_file) write(path(), *row.key_file);
    // Unlike get_keypair(false), this call does not create a missing key: the last row must fail
    // and leave the directory empty.
    const auto keypair = Device{file::Device{path()}}.get_existing_keypair();
    EXPECT_EQ(error_of(keypair), row.error.empty() ? "(no error)" : row.error);
    if (row.key_file) {
      EXPECT_EQ(read(path()), *row.key_file);  // only read
      if (keypair) {
        const auto bytes = keypair->to_vec();
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), *row.key_file);
      }
    } else {
      EXPECT_EQ(entries(), 0u);  // nothing created
    }
  }
  // The last row left no file, so the refused key is written once more, this time to check the
  // kind of the error.
  write(path(), p256_n_minus_1);
  EXPECT_EQ(Device{file::Device{path()}}.get_existing_keypair().error().kind(),
            Error::Kind::BadKeyFile);
}

TEST_F(KeyFile, RefusedChangeLeavesTheFileAsItWas) {
  int asked = 0;
  // The device calls this before it changes anything. An error returned here stops the operation
  // and reaches the caller unchanged.
  const auto refuse = [&asked]() -> Result<void> {
    ++asked;
    return fail(Error::Kind::Usage, "not now");
  };
  file::Device missing{path(), refuse};
  // With no file there, even a read would create a key, so this call and the next both have to
  // ask.
  EXPECT_EQ(error_of(missing.get_keypair(false)), "not now");
  EXPECT_EQ(error_of(missing.get_info()), "not now");
  EXPECT_EQ(entries(), 0u);

  const std::string old_key = key_bytes(keys::KeyType::EccCompact);
  write(path(), old_key);
  // The same device now finds a key at its path, and replacing it needs permission too.
  EXPECT_EQ(error_of(missing.get_keypair(true)), "not now");
  EXPECT_EQ(read(path()), old_key);
  // Two calls for the missing file and one for the replacement.
  EXPECT_EQ(asked, 3);
  // Reading an existing key changes nothing and asks nothing.
  EXPECT_TRUE(missing.get_keypair(false));
  EXPECT_EQ(asked, 3);
}

TEST_F(KeyFile, FailureBeforeTheReplacementLeavesTheOldKeyAndNoTemporaryFile) {
  const std::string old_key = key_bytes(keys::KeyType::EccCompact);
  write(path(), old_key);
  std::string seen_temporary;
  // The callback runs when the temporary file is finished but has not yet taken the key file's
  // place. Returning an error from it imitates a disk that fills up at that moment.
  const auto stored = file::store_key_file(
      path(), std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("new"), 3),
      [&](const std::string& temporary) -> Result<void> {
        seen_temporary = temporary;
        EXPECT_EQ(read(temporary), "new");  // the new contents are complete at this point
        EXPECT_EQ(mode(temporary), 0600u);
        return fail(Error::from_errno(ENOSPC, Error::Kind::BadKeyFile));
      });
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().report(), "No space left on device");
  EXPECT_EQ(read(path()), old_key);
  // Shows that the callback ran; without this the next check would prove nothing.
  EXPECT_FALSE(seen_temporary.empty());
  EXPECT_FALSE(fs::exists(seen_temporary));
  EXPECT_EQ(entries(), 1u);
}

// A writer killed while its temporary file exists (SIGKILL cannot be held) leaves a copy of the
// key; the next write in the folder removes it, but never the temporary file of a live writer.
TEST_F(KeyFile, NextWriteRemovesTheTemporaryFileOfAKilledWriterOnly) {
  const std::string stranded_key = "stranded";
  // The writer has to be a process of its own, because SIGKILL ends it on the spot, with no
  // destructor or cleanup run. It strikes inside the callback, when the temporary file is
  // complete.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)file::store_key_file(
        path(),
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(stranded_key.data()),
                                      stranded_key.size()),
        [](const std::string&) -> Result<void> {
          ::raise(SIGKILL);
          return {};
        });
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child that outlived the callback would leave through _exit and not by a signal, and the rest
  // of the test would mean nothing.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  std::vector<fs::path> stranded;
  for (const auto& entry : fs::directory_iterator(dir_)) stranded.push_back(entry.path());
  // The only entry is the temporary file: the child died before the key file itself was put in
  // place. Its name is not known beforehand, so it is found by listing the directory.
  ASSERT_EQ(stranded.size(), 1u);
  EXPECT_EQ(read(stranded[0].string()), stranded_key);

  // A live writer's file: locked as a writer locks it, by this process through its own open.
  const std::string live = path(".tarnwick-tmp-live01");
  write(live, "live");
  // A flock lock belongs to the open file and not to the process, so a lock attempt through
  // another open conflicts with this one even inside the same process.
  const int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // Not of the temporary files' pattern: someone else's.
  write(path(".tarnwick-tmp-other-name"), "other");

  const std::string new_key = key_bytes(keys::KeyType::Ed25519);
  // Has to run while the lock is held. The close comes after it, since closing the descriptor
  // gives the lock up and the file would then look abandoned.
  const auto stored = file::store_key_file(
      path(), std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(new_key.data()),
                                            new_key.size()));
  ::close(held);
  ASSERT_TRUE(stored) << stored.error().report();
  EXPECT_FALSE(fs::exists(stranded[0]));
  EXPECT_EQ(read(live), "live");
  EXPECT_TRUE(fs::exists(path(".tarnwick-tmp-other-name")));
  EXPECT_EQ(read(path()), new_key);
  // The new key, the live writer's file and the file with the other name.
  EXPECT_EQ(entries(), 3u);
}

TEST_F(KeyFile, SymbolicLinkKeepsPointingAtTheReplacedTarget) {
  fs::create_directory(dir_ / "store");
  write(path("store/real.key"), key_bytes(keys::KeyType::EccCompact));
  // The target is relative, and the system resolves it from the link's own directory, not from the
  // working directory.
  fs::create_symlink("store/real.key", dir_ / "link.key");
  const auto keypair = file::Device{path("link.key")}.get_keypair(true);
  ASSERT_TRUE(keypair) << keypair.error().report();
  // Renaming the new file onto the link's own path would have turned the link into a regular file
  // and left the old key in the store.
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.key"));
  EXPECT_EQ(read(path("store/real.key")).size(), 65u);
  EXPECT_EQ(mode(path("store/real.key")), 0600u);
}

TEST_F(KeyFile, ConfigTouchesNothing) {
  const Device device(file::Device{path()});
  // The configuration is only the path, so unlike get_info this call has no need of a key and
  // creates none.
  const auto config = device.get_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(json::pretty(*to_record(*config)), "{\n  \"path\": \"" + path() + "\"\n}");
  EXPECT_FALSE(fs::exists(path()));
}

TEST_F(KeyFile, PathThatIsNotUtf8WorksButCannotBePrinted) {
  // The byte FF never occurs in valid UTF-8, but Linux accepts it in a file name, so the key file
  // can still be created and read.
  const std::string odd = path("k\xFF");
  const Device device(file::Device{odd});
  const auto info = device.get_info();
  ASSERT_TRUE(info) << info.error().report();
  const auto record = to_record(*info);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().report(), "path contains invalid UTF-8 characters");
  // Unlike the record, the test's name is still made: the bad byte is replaced by U+FFFD, which is
  // EF BF BD in UTF-8.
  EXPECT_EQ(device.get_tests().value()[0].name(), "miner_key(" + path("k") + "\xEF\xBF\xBD)");
}

// Objects that are not regular files, made in the test's own directory.
struct SpecialCase {
  const char* label;
  std::string kind;  // as the refusal names it
  // A plain function pointer is enough, as the lambdas in the table capture nothing. They must
  // return void, because the ASSERT macros they use return without a value.
  void (*make)(const std::string& path);
};

class KeyFileSpecial : public KeyFile, public testing::WithParamInterface<SpecialCase> {};

TEST_P(KeyFileSpecial, IsRefusedByEveryOperationAndLeftAlone) {
  const auto& c = GetParam();
  const std::string p = path("special");
  c.make(p);
  struct stat before {};
  // The inode and the mode are compared at the end: a replaced object would have another inode,
  // and a tightened one another mode.
  ASSERT_EQ(::lstat(p.c_str(), &before), 0);
  const std::string refusal = "key file \"" + p + "\" is " + c.kind + ", not a regular file";

  EXPECT_EQ(error_of(file::check_key_file(p)), refusal);
  EXPECT_EQ(error_of(Device::from_str(p, secure_element::linux_system())), refusal);
  // An ordinary open of a FIFO for reading waits for a writer. There is none here, so code that
  // opened it that way would hang instead of returning the refusal.
  for (const bool create : {false, true}) {
    const auto keypair = file::Device{p}.get_keypair(create);
    ASSERT_FALSE(keypair);
    EXPECT_EQ(error_of(keypair), refusal);
  }
  EXPECT_EQ(error_of(file::load_keypair(p)), refusal);
  for (const auto& test : file::Device{p}.get_tests())
    EXPECT_EQ(error_of(test.run()), refusal) << test.name();
  const std::uint8_t bytes[] = {1, 2, 3};
  EXPECT_EQ(error_of(file::store_key_file(p, bytes)), refusal);

  struct stat after {};
  ASSERT_EQ(::lstat(p.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(entries(), 1u);  // no temporary file either
}

// All three objects can be made without special rights; Linux lets an ordinary user create a
// socket node with mknod, so no listening process is needed.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyFileSpecial,
    testing::Values(
        SpecialCase{"directory", "a directory",
                    [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
        SpecialCase{"fifo", "a FIFO",
                    [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        SpecialCase{
            "socket", "a socket",
            [](const std::string& p) { ASSERT_EQ(::mknod(p.c_str(), S_IFSOCK | 0600, 0), 0); }}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(KeyFile, SymbolicLinkToAFifoIsRefusedAsAFifo) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  fs::create_symlink("fifo", dir_ / "link.key");
  // The message keeps the path as it was given, the link's, while the kind of object is that of
  // its target.
  EXPECT_EQ(error_of(file::load_keypair(path("link.key"))),
            "key file \"" + path("link.key") + "\" is a FIFO, not a regular file");
}

TEST_F(KeyFile, PathsInDevAreRefusedFromTheTextAlone) {
  const std::string absent = "/dev/tarnwick-no-such-node";
  // The second and third paths spell a place directly in /dev in a roundabout way:
  // "//dev/shm/../tarnwick-x" comes down to /dev/tarnwick-x. The refusal quotes the path as typed,
  // but its hint uses only the last part.
  for (const std::string& p :
       {absent, std::string("/dev/./tarnwick-i2c-9"), std::string("//dev/shm/../tarnwick-x")}) {
    const auto name = p.substr(p.rfind('/') + 1);
    const std::string refusal = "key file \"" + p +
                                "\" is in /dev, which holds device nodes, not key files; for a "
                                "secure element on /dev/" +
                                name + " use ecc://" + name;
    EXPECT_EQ(error_of(file::check_key_file(p)), refusal);
    // Creating is the case that matters most: with enough rights it would leave a regular file
    // among the device nodes.
    EXPECT_EQ(error_of(file::Device{p}.get_keypair(true)), refusal);
  }
  // A link out of our own directory into /dev is followed to its end.
  fs::create_symlink(absent, dir_ / "detour.key");
  EXPECT_FALSE(file::Device{path("detour.key")}.get_keypair(true));
  EXPECT_FALSE(fs::exists(absent));
  // Deeper in /dev, or merely named like it, is fine.
  EXPECT_TRUE(file::check_key_file("/dev/shm/gateway.key"));
  // Only the last part of this path is called dev; the check is about the folder /dev at the root.
  EXPECT_TRUE(file::check_key_file(path("dev")));
  EXPECT_TRUE(file::check_key_file("/devices/key"));
}

TEST_F(KeyFile, ReadingStopsPastTheLongestKeyFile) {
  const std::string too_long =
      "key file \"" + path() + "\" is longer than 256 bytes, too long for a key";
  // The key takes 65 bytes, so 191 zeros bring the file exactly to the limit and 192 take it one
  // past. Bytes after the key do not stop it from loading.
  write(path(), key_bytes(keys::KeyType::Ed25519) + std::string(191, '\0'));  // 256 bytes
  EXPECT_TRUE(file::load_keypair(path()));
  write(path(), key_bytes(keys::KeyType::Ed25519) + std::string(192, '\0'));
  EXPECT_EQ(error_of(file::load_keypair(path())), too_long);
  // A file whose size says nothing of its content (size 0 in its metadata) is still cut off.
  EXPECT_EQ(error_of(file::load_keypair("/proc/self/maps")),
            "key file \"/proc/self/maps\" is longer than 256 bytes, too long for a key");
}

struct SelfTestCase {
  const char* label;
  std::optional<keys::KeyType> stored;  // nullopt: no file
  // In the order in which get_tests returns the tests, since the loop pairs them by index.
  std::vector<std::string> verdicts;    // miner_key, sign, ecdh: "pass", or the error report
};

class KeyFileSelfTest : public KeyFile, public testing::WithParamInterface<SelfTestCase> {};

TEST_P(KeyFileSelfTest, RunsTheThreeTests) {
  const auto& c = GetParam();
  if (c.stored) write(path(), key_bytes(*c.stored));
  const auto tests = file::Device{path()}.get_tests();
  ASSERT_EQ(tests.size(), 3u);
  EXPECT_EQ(tests[0].name(), "miner_key(" + path() + ")");
  EXPECT_EQ(tests[1].name(), "sign(" + path() + ")");
  EXPECT_EQ(tests[2].name(), "ecdh(" + path() + ")");
  for (std::size_t i = 0; i < 3; ++i) {
    const auto result = tests[i].run();
    if (c.verdicts[i] == "pass") {
      ASSERT_TRUE(result) << tests[i].name() << ": " << result.error().report();
      // A test that ran can still report a failure in its outcome, so a Result without an error is
      // not enough for a pass.
      EXPECT_TRUE(passed(*result)) << tests[i].name();
    } else {
      ASSERT_FALSE(result) << tests[i].name();
      std::string want = c.verdicts[i];
      // The table is built before the temporary directory exists, so its reports carry a
      // six-character mark where the real path goes. A report without the mark is compared as it
      // stands.
      if (const auto at = want.find("<path>"); at != std::string::npos) want.replace(at, 6, path());
      EXPECT_EQ(result.error().report(), want);
    }
  }
  EXPECT_EQ(fs::exists(path()), c.stored.has_value());  // tests never create the file
}

// The compact key supports all three tests. An Ed25519 key can sign but is refused by the ecdh
// test, so only its third verdict is an error. With no file, each test fails at reading it.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyFileSelfTest,
    testing::Values(
        SelfTestCase{"ecc_compact", keys::KeyType::EccCompact, {"pass", "pass", "pass"}},
        SelfTestCase{"ed25519", keys::KeyType::Ed25519, {"pass", "pass", "invalid curve error"}},
        SelfTestCase{"missing",
                     std::nullopt,
                     {"No such file or directory\n\nCaused by:\n    reading <path>",
                      "No such file or directory\n\nCaused by:\n    reading <path>",
                      "No such file or directory\n\nCaused by:\n    reading <path>"}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(KeyFile, MinerKeyPassesWithTheKeyString) {
  write(path(), key_bytes(keys::KeyType::EccCompact));
  const auto keypair = file::load_keypair(path());
  ASSERT_TRUE(keypair);
  // A self test needs only its kind and a path, so it can be run without a device.
  const auto outcome = file::Test{file::Test::Kind::MinerKey, path()}.run();
  ASSERT_TRUE(outcome);
  // The outcome carries the public key's string, not just the fact that the test passed.
  EXPECT_EQ(*outcome, pass(keypair->public_key().to_string()));
  EXPECT_EQ(keypair->public_key().to_string().substr(0, 2), "11");
}

}  // namespace
}  // namespace tarnwick
