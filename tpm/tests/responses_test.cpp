// The response parsers believe no size field: each case is a response that lies about one.
#include <gtest/gtest.h>

#include "fake_tpm.hpp"
#include "tpm/commands.hpp"

namespace {

using namespace tpm_test;

// Parses `bytes` as the answer to `command` as far as `then` goes.
template <class F>
auto parse(const tpm::Command& command, const Bytes& bytes, F then)
    -> decltype(then(std::declval<const tpm::Body&>())) {
  // The chain stops at the first stage that fails: the header, a nonzero code as Refused, the
  // body's framing, then the fields read by the function passed in. Callers can thus tell
  // Malformed from Refused.
  auto response = tpm::parse_response(command, bytes);
  if (!response) return std::unexpected(response.error());
  if (response->code != 0)
    return std::unexpected(tpm::Error(tpm::Refused{command.code, response->code}));
  auto body = tpm::parse_body(command, *response);
  if (!body) return std::unexpected(body.error());
  return then(*body);
}

// A unit key's area with both coordinates filled in: the template's 22 bytes plus 64 of
// coordinates, 86 in total.
Bytes public_area() {
  auto key = tpm::unit_key_template();
  key.x = Bytes(32, 0x11);
  key.y = Bytes(32, 0x22);
  return tpm::marshal(key);
}

// ReadPublic's three sized fields: the area, the name and the qualified name. For the 86-byte area
// above that is 88 + 36 + 36 = 160 bytes, or 170 once plain() has added the header.
Bytes read_public_parameters(const Bytes& area) {
  tpm::Writer w;
  w.tpm2b(area).tpm2b(Bytes(34, 0x0B)).tpm2b(Bytes(34, 0x0C));
  return w.take();
}

// Overwrites only bytes 2 to 5, the big-endian size in the header; the shift runs 24, 16, 8, 0.
// The response is taken by value, so the caller's copy keeps its true size.
Bytes with_size(Bytes response, std::uint32_t size) {
  for (int i = 0; i < 4; ++i) response[2 + i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
  return response;
}

// The valid shapes that the malformed answers further down depart from. Without them, parsers that
// refused everything would pass that test.
TEST(Responses, WellFormedOnesParse) {
  const auto rp = tpm::read_public(0x81800000);
  auto area = parse(rp, plain(read_public_parameters(public_area())), tpm::parse_read_public);
  ASSERT_TRUE(area) << area.error().message();
  ASSERT_TRUE(area->ecc);
  EXPECT_EQ(area->ecc->x, Bytes(32, 0x11));
  EXPECT_EQ(area->name, Bytes(34, 0x0B));

  // Load's new handle stands before parameterSize, not among the parameters, which hold only the
  // name.
  const auto load = tpm::load(0x80000000, Bytes{1}, Bytes{2});
  tpm::Writer name;
  name.tpm2b(Bytes(34, 5));
  auto handle = parse(load, with_session({0x80000001}, name.data()), tpm::parse_load);
  ASSERT_TRUE(handle) << handle.error().message();
  EXPECT_EQ(*handle, 0x80000001u);

  // StartAuthSession: the session's handle, then nonceTPM; PolicySecret: an empty timeout and
  // a NULL ticket, as swtpm answers.
  tpm::Writer started;
  started.u32(0x03000001).tpm2b(Bytes(32, 0x5A));
  auto session = parse(tpm::start_policy_session(), plain(started.data()),
                       tpm::parse_start_auth_session);
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(*session, 0x03000001u);
  tpm::Writer ticket;
  ticket.u16(0).u16(tpm::tag::auth_secret).u32(tpm::handle::null).u16(0);
  auto proved = parse(tpm::policy_secret(0x81030000, 0x03000001), with_session({}, ticket.data()),
                      tpm::parse_policy_secret);
  EXPECT_TRUE(proved) << proved.error().message();

  tpm::Writer sig;
  // The second number has 31 bytes: a shorter value is accepted and comes back at its own length,
  // without padding.
  sig.u16(tpm::alg::ecdsa).u16(tpm::alg::sha256).tpm2b(Bytes(32, 1)).tpm2b(Bytes(31, 2));
  auto signature = parse(tpm::sign(1, Bytes(32)), with_session({}, sig.data()), tpm::parse_sign);
  ASSERT_TRUE(signature) << signature.error().message();
  EXPECT_EQ(signature->s, Bytes(31, 2));
}

TEST(Responses, ARefusalIsItsCodeAlone) {
  // EvictControl is sent with a session, yet its refusal is the bare ten-byte header tagged as
  // having none. parse_response succeeds and keeps the code; making an error of it is left to the
  // caller, as parse does above.
  const auto command = tpm::evict_control(0x80000000, 0x81800000);
  auto response = tpm::parse_response(command, refusal(0x14C));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->code, 0x14Cu);
}

TEST(Responses, AForeignKeyIsReadWithoutBeingParsed) {
  // An RSA key's area: this library keeps its type and bytes and calls it nobody's ECC key.
  const Bytes rsa_area{0x00, 0x01, 0x00, 0x0B, 0xDE, 0xAD};
  auto area = parse(tpm::read_public(0x81000001), plain(read_public_parameters(rsa_area)),
                    tpm::parse_read_public);
  ASSERT_TRUE(area) << area.error().message();
  EXPECT_EQ(area->type, tpm::alg::rsa);
  // An area of another key type leaves ecc empty, so callers must test ecc before using it.
  EXPECT_FALSE(area->ecc);
  EXPECT_EQ(area->bytes, rsa_area);
}

// An answer that must come out as Malformed, together with its command, because the same bytes can
// be right for one command and wrong for another.
struct Bad {
  const char* name;
  tpm::Command command;
  Bytes bytes;
};

// The parsers return different types; this reduces them to one, so that a single loop can run the
// whole table. A value is true whenever there is one, and the outcome lies in whether there is an
// error.
tpm::Result<bool> whole(const tpm::Command& command, const Bytes& bytes) {
  auto parsed = [&](const tpm::Body& body) -> tpm::Result<bool> {
    switch (command.code) {
      case tpm::cc::read_public: {
        auto r = tpm::parse_read_public(body);
        if (!r) return std::unexpected(r.error());
        return true;
      }
      case tpm::cc::get_capability: {
        // The answer repeats which capability it lists, so the one asked for is passed in to be
        // compared.
        auto r = tpm::parse_get_capability(body, tpm::cap::handles);
        if (!r) return std::unexpected(r.error());
        return true;
      }
      case tpm::cc::ecdh_zgen: {
        auto r = tpm::parse_ecdh_zgen(body);
        if (!r) return std::unexpected(r.error());
        return true;
      }
      case tpm::cc::create: {
        auto r = tpm::parse_create(body);
        if (!r) return std::unexpected(r.error());
        return true;
      }
      case tpm::cc::sign: {
        auto r = tpm::parse_sign(body);
        if (!r) return std::unexpected(r.error());
        return true;
      }
      case tpm::cc::start_auth_session: {
        auto r = tpm::parse_start_auth_session(body);
        if (!r) return std::unexpected(r.error());
        return true;
      }
      case tpm::cc::policy_secret: {
        auto r = tpm::parse_policy_secret(body);
        if (!r) return std::unexpected(r.error());
        return true;
      }
      // EvictControl, whose answer has no parameters, lands here. Load does too, but its one row
      // breaks off inside the handle.
      default: {
        auto r = tpm::parse_empty(command, body);
        if (!r) return std::unexpected(r.error());
        return true;
      }
    }
  };
  return parse(command, bytes, parsed);
}

TEST(Responses, EveryLyingSizeIsMalformed) {
  const auto rp = tpm::read_public(0x81800000);
  const auto good_rp = plain(read_public_parameters(public_area()));
  // The last field loses a byte but still claims 34. The table drops the old header and lets
  // plain() write a new one, so the header tells the truth and only the inner size lies.
  Bytes rp_cut = good_rp;
  rp_cut.pop_back();
  // The extra byte sits inside the sized field, whose size counts it: 87 bytes around an 86-byte
  // key, which shows only when the area itself is parsed.
  Bytes area_long = public_area();
  area_long.push_back(0);
  Bytes rp_extra = good_rp;
  rp_extra.push_back(0);

  const auto evict = tpm::evict_control(0x80000000, 0x81800000);
  Bytes session_answer = with_session({}, {});
  tpm::Writer oversize;  // parameterSize 0xFFFF with nothing behind it
  oversize.u32(0xFFFF).u16(0).u8(1).u16(0);
  // parameterSize 0, then two complete five-byte session answers, although the command carried one
  // session.
  tpm::Writer two_sessions;
  two_sessions.u32(0).u16(0).u8(1).u16(0).u16(0).u8(1).u16(0);
  // One session answer whose hmac is a single byte; for a password session it has to be empty.
  tpm::Writer hmac;
  hmac.u32(0).u16(0).u8(1).u16(1).u8(0xAA);

  const auto cap = tpm::get_capability(tpm::cap::handles, 0x81000000, 64);
  // 0x40000000 handles of four bytes are 2^32 bytes, which wraps to 0 in 32-bit arithmetic, so the
  // count must be refused without relying on such a product.
  tpm::Writer many;  // claims 0x40000000 handles, carries one
  many.u8(0).u32(tpm::cap::handles).u32(0x40000000).u32(0x81000000);
  // Consistent in itself, with a count of 0, but about a capability that was not asked for.
  tpm::Writer other_cap;
  other_cap.u8(0).u32(tpm::cap::tpm_properties).u32(0);
  tpm::Writer more_two;
  more_two.u8(2).u32(tpm::cap::handles).u32(0);

  const auto ecdh = tpm::ecdh_zgen(1, Bytes{1}, Bytes{2});
  // The x field takes 2 + 2 bytes and the size of y another 2, which makes up the 6 claimed; y
  // then asks for 9 bytes with none left.
  tpm::Writer point_inner_long;  // the point's size covers x but y claims more
  point_inner_long.u16(6).tpm2b(Bytes(2, 1)).u16(9);

  // Laid out like the accepted ECDSA signature above, with a different algorithm in front.
  tpm::Writer sig_rsa;
  sig_rsa.u16(0x0014).u16(tpm::alg::sha256).tpm2b(Bytes{1}).tpm2b(Bytes{2});

  // The fields before the ticket are complete, two of them empty; the ticket has its tag but no
  // hierarchy or digest.
  tpm::Writer create_short;
  create_short.tpm2b(Bytes(10, 1)).tpm2b(public_area()).tpm2b({}).tpm2b({}).u16(0x8021);

  const auto start = tpm::start_policy_session();
  // A handle's top byte tells its kind: 0x02 here, 0x03 for the policy session accepted above.
  tpm::Writer hmac_session;  // an HMAC session's handle where a policy session was asked
  hmac_session.u32(0x02000000).tpm2b(Bytes(32, 1));
  tpm::Writer nonce_long;  // nonceTPM claims a byte more than came
  nonce_long.u32(0x03000000).u16(33).bytes(Bytes(32, 1));
  const auto secret = tpm::policy_secret(0x81030000, 0x03000000);
  tpm::Writer ticket_short;  // the ticket without its digest
  ticket_short.u16(0).u16(tpm::tag::auth_secret).u32(tpm::handle::null);
  // with_session counts the extra byte in both parameterSize and the header, so those sizes are
  // true and the leftover shows only after the ticket has been read.
  tpm::Writer ticket_extra;
  ticket_extra.u16(0).u16(tpm::tag::auth_secret).u32(tpm::handle::null).u16(0).u8(0);

  const Bad cases[] = {
      {"fewer bytes than a header", rp, Bytes{0x80, 0x01, 0, 0, 0, 10, 0, 0, 0}},
      {"header size below the bytes", rp, with_size(good_rp, static_cast<std::uint32_t>(good_rp.size() - 1))},
      {"header size above the bytes", rp, with_size(good_rp, static_cast<std::uint32_t>(good_rp.size() + 1))},
      {"refusal with a body", rp, response(tpm::tag::no_sessions, 0x18B, Bytes{0})},
      {"refusal tagged with sessions", evict, response(tpm::tag::sessions, 0x14C)},
      {"success tagged without sessions", evict, response(tpm::tag::no_sessions, 0, session_answer)},
      {"success tagged with sessions", rp, response(tpm::tag::sessions, 0, read_public_parameters(public_area()))},
      {"TPM 1.2 tag", rp, response(0x00C4, 0, {})},
      {"TPM2B runs past the end", rp, plain(Bytes(rp_cut.begin() + 10, rp_cut.end()))},
      {"bytes after the last field", rp, rp_extra},
      {"public area longer than its key", rp, plain(read_public_parameters(area_long))},
      {"public area of one byte", rp, plain(read_public_parameters(Bytes{0x00}))},
      {"parameterSize past the end", evict, response(tpm::tag::sessions, 0, oversize.data())},
      {"two session answers", evict, response(tpm::tag::sessions, 0, two_sessions.data())},
      {"a password session with an hmac", evict, response(tpm::tag::sessions, 0, hmac.data())},
      {"no session area", evict, response(tpm::tag::sessions, 0, Bytes{0, 0, 0, 0})},
      {"parameters for EvictControl", evict, with_session({}, Bytes{0})},
      {"handle count past the end", cap, plain(many.data())},
      {"another capability", cap, plain(other_cap.data())},
      {"moreData neither 0 nor 1", cap, plain(more_two.data())},
      {"point's y past its size", ecdh, with_session({}, point_inner_long.data())},
      {"an RSA signature", tpm::sign(1, Bytes(32)), with_session({}, sig_rsa.data())},
      {"creation ticket cut short", tpm::create(1, tpm::unit_key_template()), with_session({}, create_short.data())},
      {"handles cut short", tpm::load(1, Bytes{}, Bytes{}), response(tpm::tag::sessions, 0, Bytes{0x80, 0})},
      {"an HMAC session for a policy session", start, plain(hmac_session.data())},
      {"nonceTPM past the end", start, plain(nonce_long.data())},
      {"no session handle", start, plain(Bytes{0x03, 0})},
      {"a ticket without its digest", secret, with_session({}, ticket_short.data())},
      {"a byte after the ticket", secret, with_session({}, ticket_extra.data())},
  };
  // Each row must be refused, and refused as Malformed. That holds for a refusal with a body too,
  // so the shape of an answer has to be judged before its code is reported.
  for (const auto& c : cases) {
    const auto result = whole(c.command, c.bytes);
    // Ends the test at an accepted answer, because error() on the next line may be called only
    // when there is no value.
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(result.error().as<tpm::Malformed>()) << c.name << ": " << result.error().message();
  }
}

}  // namespace
