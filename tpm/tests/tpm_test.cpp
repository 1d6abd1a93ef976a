// The operations on a scripted TPM: what they send, and the flush-and-retry when the TPM's object
// slots are full.
#include <gtest/gtest.h>

#include <set>
#include <trace/trace.hpp>

#include "fake_tpm.hpp"
#include "tpm/tpm.hpp"

namespace {

using namespace tpm_test;
using namespace std::chrono_literals;

// A TPM with a few object slots, some taken by objects another run left behind. It answers
// CreatePrimary, Load, GetCapability(handles), FlushContext and Create like a TPM would, as far as
// the slots go.
struct SlotTpm {
  std::set<std::uint32_t> loaded;
  std::size_t slots = 3;
  std::uint32_t next = 0x80000000;
  int flushes = 0;

  Answer operator()(const Bytes& command) {
    switch (command_code(command)) {
      case tpm::cc::create_primary:
      case tpm::cc::load: {
        if (loaded.size() >= slots) return Answer{{refusal(tpm::rc::object_memory)}};
        const std::uint32_t h = next++;
        loaded.insert(h);
        tpm::Writer p;
        if (command_code(command) == tpm::cc::load) {
          p.tpm2b(Bytes(34, 1));
        } else {
          auto key = tpm::storage_primary_template();
          key.x = Bytes(32, 1);
          key.y = Bytes(32, 2);
          p.tpm2b(tpm::marshal(key)).tpm2b({}).tpm2b({}).u16(0x8021).u32(0x40000001).tpm2b({});
          p.tpm2b(Bytes(34, 3));
        }
        return Answer{{with_session({h}, p.data())}};
      }
      case tpm::cc::get_capability: {
        // Only the asked kind: objects for 0x80, none for the sessions' 0x02.
        const auto from = u32_at(command, 14);
        std::vector<std::uint32_t> list;
        for (const auto h : loaded)
          if (h >= from && h >> 24 == from >> 24) list.push_back(h);
        return Answer{{handle_list(list)}};
      }
      case tpm::cc::flush_context: {
        ++flushes;
        return Answer{{loaded.erase(u32_at(command, 10)) ? plain({}) : refusal(0x184)}};
      }
      default:
        return Answer{{refusal(0x143)}};
    }
  }
};

struct Rig {
  std::shared_ptr<FakeTpm> os = std::make_shared<FakeTpm>();
  SlotTpm state;
  Rig() {
    os->answer = [this](const Bytes& c) { return state(c); };
  }
  // A Tpm of a run that changes the unit, which may flush what others left.
  tpm::Tpm tpm() {
    tpm::Tpm tpm(tpm::Transport::connect_socket("/s", os).value(), 5s);
    tpm.allow_flushing_others(true);
    return tpm;
  }
};

TEST(Tpm, FlushesWhatOthersLeftWhenSlotsAreFullAndTriesOnceMore) {
  Rig rig;
  rig.state.loaded = {0x80000010, 0x80000011, 0x80000012};  // a killed run's objects
  auto tpm = rig.tpm();
  auto primary = tpm.create_storage_primary();
  ASSERT_TRUE(primary) << primary.error().message();
  EXPECT_EQ(rig.state.loaded, (std::set<std::uint32_t>{primary->handle}));
  EXPECT_EQ(rig.state.flushes, 3);
}

TEST(Tpm, KeepsItsOwnObjectsWhenFreeingSlots) {
  Rig rig;
  rig.state.slots = 2;
  rig.state.loaded = {0x80000010};
  auto tpm = rig.tpm();
  auto primary = tpm.create_storage_primary();
  ASSERT_TRUE(primary);
  // The slots are full now: loading the key must flush the stranger, not the parent it loads under.
  tpm::Created key{{1}, tpm::marshal(tpm::unit_key_template()), tpm::unit_key_template()};
  auto loaded = tpm.load(primary->handle, key);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(rig.state.loaded, (std::set<std::uint32_t>{primary->handle, *loaded}));
}

TEST(Tpm, ReportsTheMemoryRefusalWhenFlushingFreedNothing) {
  Rig rig;
  rig.state.slots = 1;
  auto tpm = rig.tpm();
  auto primary = tpm.create_storage_primary();
  ASSERT_TRUE(primary);
  auto second = tpm.create_storage_primary();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().response_code(), tpm::rc::object_memory);
  EXPECT_EQ(rig.state.flushes, 0);
  // The first create; the second, the lists of objects and of sessions, once more.
  EXPECT_EQ(rig.os->commands.size(), 5u);
}

// Other programs' objects are theirs: a run that only reads, or any run on /dev/tpmrm*, where the
// kernel's resource manager keeps live programs' objects, says that the memory is full.
TEST(Tpm, FlushesNothingWhereItMayNot) {
  struct Case {
    const char* name;
    bool allowed;
    std::string node;  // empty: a socket
  };
  for (const auto& c : {Case{"a run that only reads", false, ""},
                        Case{"a run that changes the unit, through a resource manager", true,
                             "/dev/tpmrm0"}}) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.state.loaded = {0x80000010, 0x80000011, 0x80000012};
    auto transport = c.node.empty() ? tpm::Transport::connect_socket("/s", rig.os)
                                    : tpm::Transport::open_node(c.node, rig.os);
    tpm::Tpm tpm(std::move(*transport), 5s);
    tpm.allow_flushing_others(c.allowed);
    auto primary = tpm.create_storage_primary();
    ASSERT_FALSE(primary);
    EXPECT_TRUE(primary.error().as<tpm::MemoryFull>());
    EXPECT_EQ(primary.error().message(),
              "the TPM's memory is full: it refused TPM2_CreatePrimary: TPM_RC_OBJECT_MEMORY "
              "(0x902): no room for another loaded object");
    EXPECT_EQ(primary.error().response_code(), tpm::rc::object_memory);
    EXPECT_EQ(tpm::kind_of(primary.error()), error_kind::Kind::DeviceBusy);
    // Only where nothing flushes a killed run's objects is provision the way out.
    EXPECT_EQ(primary.error().causes().size(), c.node.empty() ? 2u : 1u);
    EXPECT_EQ(rig.state.flushes, 0);
    EXPECT_EQ(rig.os->commands.size(), 1u);
  }
}

// TPM_RC_INITIALIZE to everything: nobody sent the TPM a Startup. That is the station's setup
// (or the firmware's), not a unit to reject.
TEST(Tpm, ATpmNeverStartedIsNamed) {
  for (const bool socket : {true, false}) {
    Rig rig;
    rig.os->answer = [](const Bytes&) { return Answer{{refusal(tpm::rc::initialize)}}; };
    auto transport = socket ? tpm::Transport::connect_socket("/s", rig.os)
                            : tpm::Transport::open_node("/dev/tpm0", rig.os);
    tpm::Tpm tpm(std::move(*transport), 5s);
    auto read = tpm.read_public(0x81030000);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(),
              socket ? "the TPM at /s was not started" : "the TPM at /dev/tpm0 was not started");
    ASSERT_EQ(read.error().causes().size(), 2u);
    EXPECT_EQ(read.error().causes()[1].starts_with("a simulator needs TPM2_Startup"), socket);
    EXPECT_EQ(read.error().response_code(), tpm::rc::initialize);
    EXPECT_EQ(tpm::kind_of(read.error()), error_kind::Kind::NoDevice);
  }
}

TEST(Tpm, AnEmptyHandleReadsAsNothingAndOtherRefusalsAsErrors) {
  Rig rig;
  rig.os->answer = [](const Bytes& c) {
    return Answer{{refusal(u32_at(c, 10) == 0x81800000 ? 0x18B : 0x101)}};
  };
  auto tpm = rig.tpm();
  auto empty = tpm.read_public(0x81800000);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_FALSE(empty->has_value());
  auto failed = tpm.read_public(0x81800001);
  ASSERT_FALSE(failed);
  EXPECT_EQ(tpm::kind_of(failed.error()), error_kind::Kind::ChipFailed);
}

TEST(Tpm, ListsHandlesAcrossSeveralAnswers) {
  Rig rig;
  rig.os->answer = [](const Bytes& c) {
    const auto from = u32_at(c, 14);
    if (from == 0x81000000) return Answer{{handle_list({0x81000001, 0x81800000}, true)}};
    if (from == 0x81800001) return Answer{{handle_list({0x81800002})}};
    return Answer{{refusal(0x1C4)}};
  };
  auto tpm = rig.tpm();
  auto handles = tpm.handles(0x81);
  ASSERT_TRUE(handles) << handles.error().message();
  EXPECT_EQ(*handles, (std::vector<std::uint32_t>{0x81000001, 0x81800000, 0x81800002}));
}

TEST(Tpm, InfoReadsTheFixedPropertiesAndTheCertificateIndexes) {
  Rig rig;
  rig.os->answer = [](const Bytes& c) {
    if (u32_at(c, 10) == tpm::cap::handles) {
      // Only the ECC certificate's index exists; asked for the RSA one, the TPM names the next.
      return Answer{{handle_list({tpm::handle::ek_certificate_ecc})}};
    }
    tpm::Writer w;
    w.u8(0).u32(tpm::cap::tpm_properties).u32(7);
    w.u32(tpm::pt::revision).u32(164).u32(tpm::pt::year).u32(2021);
    w.u32(tpm::pt::manufacturer).u32(0x49424D00);  // "IBM\0"
    w.u32(tpm::pt::vendor_string_1).u32(0x53572020).u32(tpm::pt::vendor_string_1 + 1).u32(0x2054504D);
    w.u32(tpm::pt::firmware_version_1).u32(0x20191023).u32(tpm::pt::firmware_version_2).u32(0x00163636);
    return Answer{{plain(w.data())}};
  };
  auto tpm = rig.tpm();
  auto info = tpm.info();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->manufacturer, "IBM");
  EXPECT_EQ(info->vendor, "SW   TPM");
  EXPECT_EQ(info->spec_revision, 164u);
  EXPECT_EQ(info->firmware_version_1, 0x20191023u);
  EXPECT_FALSE(info->ek_certificate_rsa);
  EXPECT_TRUE(info->ek_certificate_ecc);
}

TEST(Tpm, TracesEverythingButTheSharedPoint) {
  Rig rig;
  tpm::Writer point;
  point.tpm2b(Bytes(32, 0xC3)).tpm2b(Bytes(32, 0xC4));
  tpm::Writer parameters;
  parameters.tpm2b(point.data());
  rig.os->answer = [&](const Bytes&) { return Answer{{with_session({}, parameters.data())}}; };
  std::string traced;
  trace::set_sink([&](std::string_view line) { traced += line; });
  auto tpm = rig.tpm();
  auto shared = tpm.ecdh(0x81030000, Bytes(32, 0xA1), Bytes(32, 0xA2));
  trace::set_sink({});
  ASSERT_TRUE(shared) << shared.error().message();
  EXPECT_EQ(shared->x, Botan::secure_vector<std::uint8_t>(32, 0xC3));
  EXPECT_NE(traced.find("> TPM2_ECDH_ZGen 80 02"), std::string::npos) << traced;
  EXPECT_NE(traced.find("bytes (withheld)"), std::string::npos) << traced;
  EXPECT_EQ(traced.find("c3 c3"), std::string::npos) << traced;
}

}  // namespace
