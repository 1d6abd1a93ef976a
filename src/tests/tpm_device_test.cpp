// The TPM device: its URLs, and its life on a real TPM implementation (a fresh swtpm per test):
// provision, the answers on a provisioned or foreign handle, the key's use, the self-tests,
// status and key --generate.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <animal_name/animal_name.hpp>
#include <botan/system_rng.h>
#include <keys/ecc_compact.hpp>
#include <tpm/tpm.hpp>

#include "swtpm_fixture.hpp"
#include "temp_dir.hpp"
#include "tarnwick/device/device.hpp"
#include "tarnwick/error_json.hpp"
#include "tarnwick/output.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// --- URLs -------------------------------------------------------------------------------------

struct UrlCase {
  std::string text;
  std::string path;  // empty: refused with `error`
  bool socket = false;
  std::uint32_t handle = tpm2::default_handle;
  std::string error = {};
};

TEST(TpmUrl, NodesSocketsAndHandles) {
  const std::string shape = "a TPM is tpm://tpmrmN, tpm://tpmN or tpm://localhost/<socket path>";
  const auto refused = [](std::string text, std::string why) {
    return UrlCase{text, "", false, 0, "invalid device url \"" + text + "\": " + why};
  };
  const UrlCase cases[] = {
      {"tpm://tpmrm0", "/dev/tpmrm0"},
      {"tpm://tpm12", "/dev/tpm12"},
      {"tpm://localhost/run/swtpm/s", "/run/swtpm/s", true},
      {"tpm://tpmrm0?handle=0x81000000", "/dev/tpmrm0", false, 0x81000000},
      {"tpm://tpmrm0?handle=0x817FFFFF", "/dev/tpmrm0", false, 0x817FFFFF},
      {"tpm://localhost/s?handle=0x8103abcd", "/s", true, 0x8103abcd},
      refused("tpm://tpmrm", shape),
      refused("tpm://tpmrmx0", shape),
      refused("tpm://i2c-1", shape),
      refused("tpm://tpmrm0/x", shape),
      refused("tpm://tpmrm0:1", shape),
      refused("tpm://user@tpmrm0", shape),
      refused("tpm://tpmrm0#f", shape),
      refused("tpm://localhost", shape),
      refused("tpm://localhost/", shape),
      refused("tpm://otherhost/s", shape),
      refused("tpm://localhost/a%20b", "a tpm:// socket path may not contain \"%\" (escapes are not decoded)"),
      refused("tpm://tpmrm0?handle=81030000", "handle \"81030000\" is not 0x and 8 hexadecimal digits"),
      refused("tpm://tpmrm0?handle=0x8103000", "handle \"0x8103000\" is not 0x and 8 hexadecimal digits"),
      refused("tpm://tpmrm0?handle=0x810300000", "handle \"0x810300000\" is not 0x and 8 hexadecimal digits"),
      refused("tpm://tpmrm0?handle=0X81030000", "handle \"0X81030000\" is not 0x and 8 hexadecimal digits"),
      refused("tpm://tpmrm0?handle=0x8103000g", "handle \"0x8103000g\" is not 0x and 8 hexadecimal digits"),
      refused("tpm://tpmrm0?handle=", "handle \"\" is not 0x and 8 hexadecimal digits"),
      refused("tpm://tpmrm0?handle=0x80000000",
              "handle 0x80000000 is outside the owner's persistent handles 0x81000000-0x817fffff"),
      refused("tpm://tpmrm0?handle=0x81800000",
              "handle 0x81800000 is outside the owner's persistent handles 0x81000000-0x817fffff"),
      refused("tpm://tpmrm0?slot=0", "unknown parameter \"slot\" for a TPM (only handle)"),
      // The handle is taken as typed and once: no escape, "+" or repetition moves the key.
      refused("tpm://tpmrm0?handle=0x81030000&handle=0x81030001",
              "handle is given more than once (\"0x81030000\", \"0x81030001\"); give it once"),
      refused("tpm://tpmrm0?handle=0x81030000&hand%6ce=0x81030000",
              "handle is given more than once (\"0x81030000\", \"0x81030000\"); give it once"),
      refused("tpm://tpmrm0?handle=0x8103%30000",
              "handle \"0x8103%30000\" is not 0x and 8 hexadecimal digits"),
      refused("tpm://tpmrm0?handle=+0x81030000",
              "handle \"+0x81030000\" is not 0x and 8 hexadecimal digits"),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto uri = Uri::parse(c.text);
    ASSERT_TRUE(uri);
    const auto target = tpm2::Target::from_url(*uri, c.text);
    if (c.path.empty()) {
      ASSERT_FALSE(target);
      EXPECT_EQ(target.error().message(), c.error);
      EXPECT_EQ(target.error().kind(), Error::Kind::Usage);
      continue;
    }
    ASSERT_TRUE(target) << target.error().report();
    EXPECT_EQ(target->path, c.path);
    EXPECT_EQ(target->socket, c.socket);
    EXPECT_EQ(target->handle, c.handle);
  }
}

// A missing node is the operating system's answer, with its kind, before anything is sent.
TEST(TpmUrl, AMissingNodeIsNoDevice) {
  const auto device = Device::from_str("tpm://tpmrm97", nullptr);
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().kind(), Error::Kind::NoDevice) << device.error().report();
}

// detect lists the kernel's TPM nodes, resource-managed ones first, each in number order; other
// names under /dev are no TPM, and a name too long for a number is still listed, not a crash.
TEST(TpmNodes, DetectFindsTheKernelsNodesInOrder) {
  const test_support::TempDir root("tpm-nodes");
  std::filesystem::create_directory(root.path() / "dev");
  for (const char* name : {"tpm10", "tpmrm1", "tpm2", "tpmrm0", "tpmrmx", "tpm", "tpm0a", "tpms",
                           "i2c-1", "tpm99999999999999999999", "ttyS0"})
    std::ofstream(root.path() / "dev" / name).put('\n');
  EXPECT_EQ(tpm2::tpm_nodes(root.path().string()),
            (std::vector<std::string>{"tpm://tpmrm0", "tpm://tpmrm1", "tpm://tpm2", "tpm://tpm10",
                                      "tpm://tpm99999999999999999999"}));
  EXPECT_TRUE(tpm2::tpm_nodes((root.path() / "nothing").string()).empty());
}

// --- On swtpm ---------------------------------------------------------------------------------

// swtpm serves one connection at a time, and a device keeps its connection while it lives: a
// test lets each device go before it looks with the driver or opens the next one.
class TpmDevice : public tpm_test_support::SwtpmFixture {
 protected:
  Device open(std::string query = "") {
    auto device = Device::from_str("tpm://localhost" + socket_ + query, nullptr);
    EXPECT_TRUE(device) << device.error().report();
    return std::move(*device);
  }

  // The driver straight on the simulator, as another program would use it.
  tpm::Tpm driver() {
    auto transport = tpm::Transport::connect_socket(socket_, tpm::linux_system());
    EXPECT_TRUE(transport);
    return tpm::Tpm(std::move(*transport), 10s);
  }

  // Another program's key at `handle`: the unit template with the decrypt attribute dropped
  // (sign-only, as an IDevID would be).
  void put_foreign_key(std::uint32_t handle) {
    auto tpm = driver();
    auto primary = tpm.create_storage_primary();
    ASSERT_TRUE(primary);
    auto in_public = tpm::unit_key_template();
    in_public.attributes &= ~tpm::attr::decrypt;
    in_public.scheme = tpm::alg::ecdsa;
    in_public.scheme_hash = tpm::alg::sha256;
    auto body = tpm.transport().exchange(tpm::create(primary->handle, in_public),
                                         std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(body);
    ASSERT_EQ(body->code, 0u);
    auto parsed = tpm::parse_body(tpm::create(primary->handle, in_public), *body);
    ASSERT_TRUE(parsed);
    auto created = tpm::parse_create(*parsed);
    ASSERT_TRUE(created);
    auto loaded = tpm.load(primary->handle, *created);
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(tpm.make_persistent(*loaded, handle));
    ASSERT_TRUE(tpm.flush(*loaded));
    ASSERT_TRUE(tpm.flush(primary->handle));
  }

  std::vector<std::uint32_t> handles(std::uint8_t kind) {
    auto tpm = driver();
    auto found = tpm.handles(kind);
    EXPECT_TRUE(found);
    return found.value_or(std::vector<std::uint32_t>{});
  }

  // Six keys in a row that do not compact end a run with key-not-compact (one run in 64), and a
  // station runs the command again: so does a test that needs the key made.
  template <typename Make>
  static Result<keys::Keypair> until_compact(Make make) {
    auto made = make();
    for (int run = 1; run < 5 && !made && made.error().kind() == Error::Kind::KeyNotCompact; ++run)
      made = make();
    return made;
  }
  static Result<keys::Keypair> provision(const Device& device) {
    return until_compact([&] { return device.provision(); });
  }

  static std::string name_of(const keys::PublicKey& key) {
    return animal_name::AnimalName::from_str(key.to_string()).to_string();
  }
};

tpm2::Status status_of(const Device& device) {
  auto status = device.get_status();
  EXPECT_TRUE(status) << status.error().report();
  return std::get<tpm2::Status>(*status);
}

TEST_F(TpmDevice, ProvisionMakesThePersistentKeyThatKeyThenPrints) {
  std::optional<keys::PublicKey> made;
  {
    const auto device = open();
    EXPECT_EQ(status_of(device).state, tpm2::KeyState::Empty);
    auto not_yet = device.get_keypair(false);
    ASSERT_FALSE(not_yet);
    EXPECT_EQ(not_yet.error().kind(), Error::Kind::NotProvisioned);
    EXPECT_EQ(not_yet.error().message(),
              "the unit is not provisioned: TPM handle 0x81030000 holds no key yet; run provision");
    auto keypair = provision(device);
    ASSERT_TRUE(keypair) << keypair.error().report();
    EXPECT_TRUE(keypair->public_key().ecc_compact()->is_compactable());
    made = keypair->public_key();
  }
  // Only the persistent key is left; the storage primary and the loaded copy are flushed.
  EXPECT_EQ(handles(0x81), std::vector<std::uint32_t>{0x81030000});
  EXPECT_TRUE(handles(0x80).empty());
  {
    auto area = driver().read_public(0x81030000);
    ASSERT_TRUE(area && *area && (*area)->ecc);
    EXPECT_TRUE(tpm::has_unit_key_template(*(*area)->ecc));
  }
  // A later run finds the same key at the handle.
  const auto later = open();
  auto key = later.get_keypair(false);
  ASSERT_TRUE(key) << key.error().report();
  EXPECT_EQ(key->public_key(), *made);
  const auto status = status_of(later);
  EXPECT_EQ(status.state, tpm2::KeyState::Provisioned);
  EXPECT_EQ(status.key, *made);
}

// A run killed between its steps leaves what it had loaded in the TPM, which has no resource
// manager on a socket: the next provision or key --generate flushes it, not only when the slots
// run out.
TEST_F(TpmDevice, ProvisionAndGenerateFlushWhatAKilledRunLeft) {
  const auto leave_a_primary = [this] {
    auto tpm = driver();
    ASSERT_TRUE(tpm.create_storage_primary());
  };  // the connection closes with the primary still loaded
  leave_a_primary();
  ASSERT_EQ(handles(0x80).size(), 1u);
  ASSERT_TRUE(provision(open()));
  EXPECT_TRUE(handles(0x80).empty());
  leave_a_primary();
  ASSERT_TRUE(until_compact([&] { return open().get_keypair(true); }));
  EXPECT_TRUE(handles(0x80).empty());
}

// The machine's operating system, except that the connection closes instead of handing over
// the response to the first command with code `drop_at`, which the TPM has run.
class DroppingSystem final : public tpm::System {
 public:
  explicit DroppingSystem(std::uint32_t drop_at) : drop_at_(drop_at) {}
  std::expected<int, std::error_code> open_node(const std::string& p) override {
    return os_->open_node(p);
  }
  std::expected<bool, std::error_code> is_character_device(int fd) override {
    return os_->is_character_device(fd);
  }
  std::expected<int, std::error_code> connect_socket(const std::string& p) override {
    return os_->connect_socket(p);
  }
  std::expected<int, std::error_code> open_lock_file(const std::string& p) override {
    return os_->open_lock_file(p);
  }
  void close(int fd) override { os_->close(fd); }
  std::expected<std::size_t, std::error_code> write(int fd,
                                                    std::span<const std::uint8_t> b) override {
    if (!dropped_ && b.size() >= 10 && (std::uint32_t{b[6]} << 24 | std::uint32_t{b[7]} << 16 |
                                        std::uint32_t{b[8]} << 8 | b[9]) == drop_at_)
      dropping_fd_ = fd;
    return os_->write(fd, b);
  }
  std::expected<std::size_t, std::error_code> read(int fd, std::span<std::uint8_t> b,
                                                   std::chrono::milliseconds t) override {
    if (fd != dropping_fd_) return os_->read(fd, b, t);
    // The TPM answers (so it has run the command); the answer is lost with the connection.
    (void)os_->read(fd, b, t);
    dropping_fd_ = -1;
    dropped_ = true;
    return 0;
  }
  std::expected<bool, std::error_code> try_lock(int fd) override { return os_->try_lock(fd); }
  void unlock(int fd) override { os_->unlock(fd); }
  void sleep(std::chrono::milliseconds d) override { os_->sleep(d); }
  std::chrono::steady_clock::time_point now() override { return os_->now(); }
  bool dropped() const { return dropped_; }

 private:
  std::shared_ptr<tpm::System> os_ = tpm::linux_system();
  std::uint32_t drop_at_;
  int dropping_fd_ = -1;
  bool dropped_ = false;
};

// A connection that breaks as the key is made persistent: the run fails, and flushes what it had
// loaded over a new connection (the objects outlive a socket's connection).
TEST_F(TpmDevice, ProvisionCleansUpAfterItsConnectionBreaks) {
  const auto system = std::make_shared<DroppingSystem>(tpm::cc::evict_control);
  {
    auto device = Device::from_str("tpm://localhost" + socket_, nullptr, system);
    ASSERT_TRUE(device) << device.error().report();
    EXPECT_FALSE(provision(*device));
  }
  EXPECT_TRUE(system->dropped());
  EXPECT_TRUE(handles(0x80).empty());
  EXPECT_EQ(handles(0x81), std::vector<std::uint32_t>{0x81030000});  // EvictControl took effect
}

TEST_F(TpmDevice, ProvisionOnAProvisionedUnitNamesTheKeyAndChangesNothing) {
  std::optional<keys::PublicKey> made;
  {
    auto keypair = provision(open());
    ASSERT_TRUE(keypair) << keypair.error().report();
    made = keypair->public_key();
  }
  {
    bool asked = false;
    auto second_run = open();
    second_run.set_before_change([&]() -> Result<void> {
      asked = true;
      return {};
    });
    auto again = second_run.provision();
    ASSERT_FALSE(again);
    EXPECT_FALSE(asked) << "nothing is to change, so nothing is asked";
    EXPECT_EQ(again.error().kind(), Error::Kind::AlreadyProvisioned);
    EXPECT_EQ(again.error().report(),
              "TPM handle 0x81030000 already holds this tool's key\n\nCaused by:\n"
              "    0: the unit is already provisioned: nothing was created or made persistent\n"
              "    1: its key is " + made->to_string() + " (" + name_of(*made) + ")");
  }
  EXPECT_EQ(handles(0x81), std::vector<std::uint32_t>{0x81030000});
  EXPECT_TRUE(handles(0x80).empty());
}

TEST_F(TpmDevice, AnotherKeyAtTheHandleIsNeverTouched) {
  put_foreign_key(0x81030000);
  const auto before = driver().read_public(0x81030000);
  ASSERT_TRUE(before && *before);
  {
    const auto device = open();
    const auto status = status_of(device);
    EXPECT_EQ(status.state, tpm2::KeyState::Foreign);
    EXPECT_FALSE(status.key);

    const std::string occupied_start = "TPM handle 0x81030000 holds a key this tool did not make";
    const std::string advice =
        "its owner may remove it with `tpm2_evictcontrol -C o -c 0x81030000`, or give this "
        "unit's key another handle with ?handle=; this tool never removes a key it did not make";
    for (const auto& [what, result] :
         {std::pair{"provision", device.provision()}, std::pair{"key", device.get_keypair(false)},
          std::pair{"key --generate", device.get_keypair(true)},
          std::pair{"pubkey", device.get_existing_keypair()}}) {
      SCOPED_TRACE(what);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), Error::Kind::HandleOccupied);
      EXPECT_TRUE(result.error().message().starts_with(occupied_start))
          << result.error().message();
      EXPECT_EQ(result.error().causes(), std::vector<std::string>{advice});
    }
  }
  {
    const auto after = driver().read_public(0x81030000);
    ASSERT_TRUE(after && *after);
    EXPECT_EQ((*after)->bytes, (*before)->bytes);
  }
  EXPECT_TRUE(handles(0x80).empty());
  // Another handle is this unit's to use.
  auto elsewhere = provision(open("?handle=0x81030001"));
  ASSERT_TRUE(elsewhere) << elsewhere.error().report();
}

TEST_F(TpmDevice, TheKeySignsAndAgreesAsTheHostComputes) {
  ASSERT_TRUE(provision(open()));
  const auto keypair = open().get_existing_keypair();
  ASSERT_TRUE(keypair) << keypair.error().report();
  const std::vector<std::uint8_t> message{'u', 'n', 'i', 't', ' ', '4', '2'};
  const auto signature = keypair->sign(message);
  ASSERT_TRUE(signature) << Error::from(signature.error()).report();
  EXPECT_TRUE(keypair->public_key().verify(message, *signature));
  auto other = message;
  other.back() ^= 1;
  EXPECT_FALSE(keypair->public_key().verify(other, *signature));

  const auto host = keys::ecc_compact::Keypair::generate(keys::Network::Main, Botan::system_rng());
  const auto tpm_side = keypair->ecdh(host.public_key());
  ASSERT_TRUE(tpm_side);
  const auto host_side = host.ecdh(keypair->public_key());
  ASSERT_TRUE(host_side);
  EXPECT_EQ(*tpm_side, *host_side);
}

// A TPM that refuses the key's use says so in its own words, once: neither the chip's "ecc608
// error" nor a "signature error" that repeats its cause.
TEST_F(TpmDevice, TheTpmsRefusalOfTheKeysUseIsItsOwnMessage) {
  std::vector<std::uint8_t> point;
  {
    // Its own connection goes with it: swtpm serves one at a time.
    const auto made = provision(open());
    ASSERT_TRUE(made) << made.error().report();
    const auto uncompressed = made->public_key().ecc_compact()->to_uncompressed();
    point.assign(uncompressed.begin(), uncompressed.end());
  }
  auto tpm = keys::tpm2::TpmHandle::open(
      keys::tpm2::Connection{socket_, true, tpm::linux_system()});
  ASSERT_TRUE(tpm);
  // The key's point, but at a handle that holds nothing.
  auto at_empty = keys::tpm2::Keypair::from_point(*tpm, 0x81030001, keys::Network::Main,
                                                  std::span(point).subspan(1, 32),
                                                  std::span(point).subspan(33, 32));
  ASSERT_TRUE(at_empty);
  const keys::Keypair keypair(std::move(*at_empty));
  const auto host = keys::ecc_compact::Keypair::generate(keys::Network::Main, Botan::system_rng());
  const std::vector<std::uint8_t> message{1, 2, 3};
  const auto signed_ = keypair.sign(message);
  const auto agreed = keypair.ecdh(host.public_key());
  ASSERT_FALSE(signed_);
  ASSERT_FALSE(agreed);
  for (const auto& [error, command] :
       {std::pair{Error::from(signed_.error()), "TPM2_Sign"},
        std::pair{Error::from(agreed.error()), "TPM2_ECDH_ZGen"}}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(error.report(), fmt::format("the TPM refused {}: TPM_RC_HANDLE (0x18b): the handle "
                                          "is not correct for the use, handle 1",
                                          command));
    EXPECT_EQ(error.kind(), Error::Kind::ChipRefused);
  }
}

TEST_F(TpmDevice, SelfTestsPassOnTheKeyAndReportAnEmptyHandle) {
  const auto device = open();
  {
    const auto tests = device.get_tests(3);
    ASSERT_TRUE(tests);
    ASSERT_EQ(tests->size(), 3u);
    for (const auto& test : *tests) {
      const auto result = test.run();
      ASSERT_FALSE(result) << test.name();
      EXPECT_EQ(result.error().kind(), Error::Kind::NotProvisioned);
    }
  }
  auto made = provision(device);
  ASSERT_TRUE(made);
  const auto tests = device.get_tests(3);
  ASSERT_TRUE(tests);
  std::vector<std::string> names;
  std::string printed;
  {
    const ScopedOutput capture([&](std::string_view bytes) -> Result<void> {
      printed += bytes;
      return {};
    });
    for (const auto& test : *tests) {
      names.push_back(test.name());
      const auto result = test.run();
      ASSERT_TRUE(result) << test.name() << ": " << result.error().report();
      EXPECT_TRUE(passed(*result)) << test.name();
    }
  }
  // The sign test prints each of its three signatures as a line of DER bytes, as a chip's does.
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = printed.find('\n', start)) != std::string::npos;
       start = end + 1)
    lines.push_back(printed.substr(start, end - start));
  ASSERT_EQ(lines.size(), 3u) << printed;
  for (const auto& line : lines) EXPECT_TRUE(line.starts_with("[48, ") && line.ends_with("]")) << line;
  EXPECT_TRUE(printed.ends_with("\n"));
  EXPECT_EQ(names, (std::vector<std::string>{"template(0x81030000)", "sign(0x81030000)",
                                             "ecdh(0x81030000)"}));
  EXPECT_EQ((*tests)[0].run().value(), pass(made->public_key()));
}

TEST_F(TpmDevice, KeyGenerateReplacesOnlyThisToolsKey) {
  std::optional<keys::PublicKey> first;
  {
    auto keypair = provision(open());
    ASSERT_TRUE(keypair);
    first = keypair->public_key();
  }
  put_foreign_key(0x81030001);
  const auto foreign_before = driver().read_public(0x81030001);
  ASSERT_TRUE(foreign_before && *foreign_before);

  std::optional<keys::PublicKey> second;
  {
    bool asked = false;
    auto device = open();
    device.set_before_change([&]() -> Result<void> {
      asked = true;
      return {};
    });
    auto keypair = until_compact([&] { return device.get_keypair(true); });
    ASSERT_TRUE(keypair) << keypair.error().report();
    EXPECT_TRUE(asked);
    EXPECT_NE(keypair->public_key(), *first);
    second = keypair->public_key();
    EXPECT_EQ(status_of(device).key, second);
  }
  EXPECT_EQ(handles(0x81), (std::vector<std::uint32_t>{0x81030000, 0x81030001}));
  EXPECT_TRUE(handles(0x80).empty());
  {
    const auto foreign_after = driver().read_public(0x81030001);
    EXPECT_EQ((*foreign_after)->bytes, (*foreign_before)->bytes);
  }
  // A refusal by the hook leaves the old key in place and nothing loaded.
  {
    auto refusing = open();
    refusing.set_before_change(
        []() -> Result<void> { return fail(Error::Kind::Usage, "standard output is closed"); });
    auto refused = refusing.get_keypair(true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "standard output is closed");
    EXPECT_EQ(status_of(refusing).key, second);
  }
  EXPECT_TRUE(handles(0x80).empty());
}

// --error-format json carries the TPM's decoded code.
TEST_F(TpmDevice, AResponseCodeReachesTheJsonErrorDocument) {
  auto tpm = driver();
  auto refused = tpm.evict(0x81030000);  // nothing there
  ASSERT_FALSE(refused);
  const Error error = tpm2::tpm_error(refused.error());
  const auto json = error_json(error);
  // EvictControl names the persistent handle second.
  EXPECT_NE(json.find("\"response_code\":{\"name\":\"TPM_RC_HANDLE\",\"code\":\"0x28b\","
                      "\"format\":\"handle\",\"number\":2}"),
            std::string::npos)
      << json;
}

TEST_F(TpmDevice, InfoAndConfigDescribeTheSimulatorAndTheKey) {
  const auto device = open();
  auto info = device.get_info();
  ASSERT_TRUE(info);
  const auto info_doc = to_record(*info);
  ASSERT_TRUE(info_doc);
  EXPECT_EQ((*info_doc)["manufacturer"], "IBM");
  EXPECT_EQ((*info_doc)["ek_certificate"]["ecc"], false);

  auto empty = device.get_config();
  ASSERT_TRUE(empty);
  EXPECT_EQ(to_record(*empty)->dump(), R"({"handle":"0x81030000","state":"empty"})");
  ASSERT_TRUE(provision(device));
  auto config = device.get_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(to_record(*config)->dump(),
            R"({"handle":"0x81030000","type":"ecc","curve":"nist_p256","attributes":)"
            R"(["fixedTPM","fixedParent","sensitiveDataOrigin","userWithAuth","noDA","decrypt",)"
            R"("sign"],)"
            R"("name_alg":"sha256","scheme":"null","auth_policy":"","template":"unit-key"})");
}

}  // namespace
}  // namespace tarnwick
