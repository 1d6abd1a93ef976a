/*
 * Runs the commands on a key file in a temporary directory and compares what they print, or the
 * error they return, with exact text. Printed output is caught by replacing the output sink: a
 * capture collects it, and a failing sink stands in for a full disk or a broken pipe. The report
 * builders of the test and bench commands are also called directly, with made-up results and
 * durations, so that verdicts and rounding can be checked without a device.
 */
#include "tarnwick/cmd/bench.hpp"
#include "tarnwick/cmd/info.hpp"
#include "tarnwick/cmd/key.hpp"
#include "tarnwick/cmd/provision.hpp"
#include "tarnwick/cmd/test.hpp"

#include <gtest/gtest.h>

#include <animal_name/animal_name.hpp>
#include <cmath>
#include <filesystem>
#include <functional>

#include "captured_output.hpp"
#include "tarnwick/cmd/print_json.hpp"
#include "tarnwick/output.hpp"
#include "temp_dir.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

using Captured = test_support::CapturedOutput;

class Commands : public testing::Test {
 protected:
  // Each call makes a new Device for the same path, so what one run leaves for the next is the key
  // file.
  Device device() const { return Device(file::Device{(dir_ / "k").string()}); }
  // Must stay declared before dir_, which is initialised from it; members are initialised in order
  // of declaration.
  test_support::TempDir tmp_{"tarnwick-cmd"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(Commands, KeyDocumentHasKeyThenNameOfTheKeyString) {
  Captured out;
  ASSERT_TRUE(cmd::key::Cmd{false}.run(device()));
  // The expected key is read back from the file the run created, not taken from the printed text.
  const auto keypair = file::load_keypair((dir_ / "k").string());
  ASSERT_TRUE(keypair);
  const std::string key = keypair->public_key().to_string();
  EXPECT_EQ(out.text, "{\n  \"key\": \"" + key + "\",\n  \"name\": \"" +
                          animal_name::AnimalName::from_str(key).to_string() + "\"\n}\n");
  EXPECT_EQ(out.writes, 1);  // one write of the whole document

  // The same document again without --generate; a different one with it.
  Captured again;
  // The newest capture receives the writes, so out still holds the first document to compare with.
  ASSERT_TRUE(cmd::key::Cmd{false}.run(device()));
  EXPECT_EQ(again.text, out.text);
  Captured generated;
  ASSERT_TRUE(cmd::key::Cmd{true}.run(device()));
  EXPECT_NE(generated.text, out.text);
}

// The directory "none" does not exist, so creating the key file fails in each of the four
// commands, and the report must carry the path that was being written.
TEST_F(Commands, FailedDeviceOperationPrintsNothing) {
  Captured out;
  const Device missing_dir(file::Device{(dir_ / "none" / "k").string()});
  for (const auto& result :
       {cmd::info::Cmd{}.run(missing_dir), cmd::key::Cmd{}.run(missing_dir),
        cmd::provision::Cmd{}.run(missing_dir), cmd::bench::Cmd{3}.run(missing_dir)}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().report(), "No such file or directory\n\nCaused by:\n    writing " +
                                           (dir_ / "none" / "k").string());
  }
  EXPECT_EQ(out.text, "");
}

// The key is made before it is printed: an output that fails then must not lose it.
TEST_F(Commands, KeyThatCouldNotBePrintedIsInTheError) {
  // Refuses every write as a full disk would, while the key file itself can still be written.
  ScopedOutput full([](std::string_view) -> Result<void> {
    return fail(Error::from_errno(ENOSPC, Error::Kind::Internal));
  });
  // The first pass creates the key file; the second runs provision on that same file, and the
  // error must name its key as well.
  for (const bool generate : {true, false}) {
    SCOPED_TRACE(generate);
    const auto result =
        generate ? cmd::key::Cmd{true}.run(device()) : cmd::provision::Cmd{}.run(device());
    ASSERT_FALSE(result);
    // Loading the file after the failure shows that the key survived and is the one the error
    // names.
    const auto keypair = file::load_keypair((dir_ / "k").string());
    ASSERT_TRUE(keypair);
    const std::string key = keypair->public_key().to_string();
    EXPECT_EQ(result.error().report(),
              "No space left on device\n\nCaused by:\n    the key pair was not printed: key \"" +
                  key + "\", name \"" + animal_name::AnimalName::from_str(key).to_string() + "\"");
    // The added text about the key must not change the kind that the sink's error came with.
    EXPECT_EQ(result.error().kind(), Error::Kind::Internal);
  }
}

// info and bench create a missing key file and print a document without the key: when that
// print fails, the new key is named all the same; a key that was there already is not.
TEST_F(Commands, KeyFileCreatedThenNotPrintedIsInTheError) {
  ScopedOutput full([](std::string_view) -> Result<void> {
    return fail(Error::from_errno(ENOSPC, Error::Kind::Internal));
  });
  const std::vector<std::pair<std::string, std::function<Result<void>(const Device&)>>> commands{
      {"info", [](const Device& d) { return cmd::info::Cmd{}.run(d); }},
      {"bench", [](const Device& d) { return cmd::bench::Cmd{1}.run(d); }},
  };
  for (const auto& [name, run] : commands) {
    SCOPED_TRACE(name);
    // Gives each command a missing file to create. Without this, bench would find the file info
    // made, and its first error would not name a key.
    fs::remove(dir_ / "k");
    const auto made = run(device());
    ASSERT_FALSE(made);
    const auto keypair = file::load_keypair((dir_ / "k").string());
    ASSERT_TRUE(keypair);
    const std::string key = keypair->public_key().to_string();
    EXPECT_EQ(made.error().report(),
              "No space left on device\n\nCaused by:\n    the key pair was not printed: key \"" +
                  key + "\", name \"" + animal_name::AnimalName::from_str(key).to_string() + "\"");
    EXPECT_EQ(made.error().kind(), Error::Kind::Internal);
    // The file exists by now, so the same failure must come back without the key.
    const auto found = run(device());
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().report(), "No space left on device");
  }
}

TEST(PrintJson, FailingOutputIsAnErrorWithNothingHalfWritten) {
  std::string partial;
  ScopedOutput broken([&](std::string_view) -> Result<void> {
    return fail(Error::from_errno(EPIPE, Error::Kind::Internal));
  });
  const auto result = print_json(json::Value::object());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().report(), "Broken pipe");
}

// The entries come out sorted by name, not in the order they were added. An error takes the place
// of the checks and counts as a failure, and each line of a cause with several lines is indented.
TEST(TestReport, VerdictsChecksAndErrors) {
  std::vector<cmd::test::TestResult> results;
  results.push_back({"sign(/k)", pass("ok")});
  results.push_back({"ecdh(/k)", mismatch_outcome("aa", "bb")});
  results.push_back(
      {"miner_key(/k)", fail(Error("io error", Error(Error::Kind::BadKeyFile, "first\nsecond")))});
  EXPECT_EQ(json::pretty(cmd::test::report(results)),
            R"json({
  "result": "fail",
  "tests": {
    "ecdh(/k)": {
      "checks": {
        "expected": "aa",
        "found": "bb"
      },
      "result": "fail"
    },
    "miner_key(/k)": {
      "error": "io error\n\nCaused by:\n    first\n    second",
      "result": "fail"
    },
    "sign(/k)": {
      "checks": "ok",
      "result": "pass"
    }
  }
})json");
}

// An empty list passes, and one failure is enough to fail the whole.
TEST(TestReport, PassesOnlyWhenEveryTestPasses) {
  EXPECT_EQ(cmd::test::report({})["result"], "pass");
  EXPECT_EQ(json::pretty(cmd::test::report({})), "{\n  \"result\": \"pass\",\n  \"tests\": {}\n}");
  std::vector<cmd::test::TestResult> results;
  results.push_back({"a", pass("ok")});
  results.push_back({"b", pass("ok")});
  EXPECT_EQ(cmd::test::report(results)["result"], "pass");
  results.push_back({"c", fail_outcome("x")});
  EXPECT_EQ(cmd::test::report(results)["result"], "fail");
  // A later test of the same name replaces the earlier entry but not the verdict.
  results.push_back({"c", pass("ok")});
  // The entries are keyed by name, so the second "c" overwrites the first, yet the verdict still
  // counts the failure that is no longer listed.
  const auto doc = cmd::test::report(results);
  EXPECT_EQ(doc["result"], "fail");
  EXPECT_EQ(doc["tests"]["c"]["result"], "pass");
}

struct BenchCase {
  const char* label;
  std::uint32_t iterations;
  std::int64_t total_ns;
  std::string document;
};

class BenchReport : public testing::TestWithParam<BenchCase> {};

// Takes the duration as a plain number of nanoseconds, so no clock is involved and the expected
// digits are exact.
TEST_P(BenchReport, RoundsHalfAwayFromZeroAndNullsWhatIsNotFinite) {
  const auto& c = GetParam();
  EXPECT_EQ(json::pretty(cmd::bench::report(c.iterations, std::chrono::nanoseconds(c.total_ns))),
            c.document);
}

// The average uses whole milliseconds, the rate the full time: 40,900,000 ns over 100 counts as 40
// ms, so 0.4 and not 0.41, while the rate is 100 / 0.0409 s = 2444.99. For the same reason 999,999
// ns averages 0.0. One millisecond over 8 is 0.125, rounded to 0.13. Zero iterations in no time is
// 0 / 0 for both figures, and 5 in no time is an infinite rate; these print as null.
INSTANTIATE_TEST_SUITE_P(
    Cases, BenchReport,
    testing::Values(
        BenchCase{"zero_iterations", 0, 0,
                  "{\n  \"avg_ms\": null,\n  \"iterations\": 0,\n  \"rate\": null\n}"},
        BenchCase{"whole_ms_average_full_ns_rate", 100, 40'900'000,
                  "{\n  \"avg_ms\": 0.4,\n  \"iterations\": 100,\n  \"rate\": 2444.99\n}"},
        BenchCase{"below_one_ms", 10, 999'999,
                  "{\n  \"avg_ms\": 0.0,\n  \"iterations\": 10,\n  \"rate\": 10000.01\n}"},
        BenchCase{"no_time_at_all", 5, 0,
                  "{\n  \"avg_ms\": 0.0,\n  \"iterations\": 5,\n  \"rate\": null\n}"},
        BenchCase{"half_rounds_up", 8, 1'000'000,
                  "{\n  \"avg_ms\": 0.13,\n  \"iterations\": 8,\n  \"rate\": 8000.0\n}"},
        BenchCase{"seconds_and_nanoseconds", 3, 2'500'000'000,
                  "{\n  \"avg_ms\": 833.33,\n  \"iterations\": 3,\n  \"rate\": 1.2\n}"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Commands, BenchTimesOnlyTheSigning) {
  std::int64_t ticks = 0;
  int draws = 0;
  // Each clock reading advances 1 ms, and each draw 1 s: only sign time may be counted.
  cmd::bench::Sources sources{[&] { return std::chrono::nanoseconds(ticks += 1'000'000); },
                              [&](std::span<std::uint8_t> out) -> Result<void> {
                                ++draws;
                                ticks += 1'000'000'000;
                                // Fills each draw with its own number, so successive messages
                                // differ.
                                std::fill(out.begin(), out.end(), static_cast<std::uint8_t>(draws));
                                return {};
                              }};
  Captured out;
  ASSERT_TRUE(cmd::bench::Cmd{4}.run(device(), sources));
  EXPECT_EQ(draws, 4);
  // Four signatures at 1 ms each make 4 ms, so the average is 1.0 and the rate 1000.0. Were a draw
  // timed too, the average would be about 1001.
  EXPECT_EQ(out.text, "{\n  \"avg_ms\": 1.0,\n  \"iterations\": 4,\n  \"rate\": 1000.0\n}\n");
}

// The error must come back unchanged, with no partial figures printed.
TEST_F(Commands, BenchStopsAtARandomSourceFailureAndPrintsNothing) {
  cmd::bench::Sources sources{[] { return std::chrono::nanoseconds(0); },
                              [](std::span<std::uint8_t>) -> Result<void> {
                                return fail(Error::Kind::Internal, "random source failed");
                              }};
  Captured out;
  const auto result = cmd::bench::Cmd{2}.run(device(), sources);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().report(), "random source failed");
  EXPECT_EQ(out.text, "");
}

TEST_F(Commands, TestCommandOnEd25519FileReportsEcdhErrorAndSucceeds) {
  // Makes the key file first, so the test command has a key to work on.
  ASSERT_TRUE(device().get_keypair(false));
  Captured out;
  // A failed check is reported in the document only: run still succeeds although the result below
  // is "fail".
  ASSERT_TRUE(cmd::test::Cmd{}.run(device()));
  const auto doc = json::Value::parse(out.text);
  EXPECT_EQ(doc["result"], "fail");
  const std::string ecdh = "ecdh(" + (dir_ / "k").string() + ")";
  EXPECT_EQ(doc["tests"][ecdh]["error"], "invalid curve error");
  EXPECT_EQ(doc["tests"]["sign(" + (dir_ / "k").string() + ")"]["checks"], "ok");
}

}  // namespace
}  // namespace tarnwick
