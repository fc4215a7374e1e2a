#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "ArtifactContents.h"
#include "FilterListLoad.h"
#include "Hash.h"
#include "support/LogCapture.h"

namespace {

// Registrations outlive every test, so the validators stay quiet unless a test arms them.
std::atomic<int> gArmedRejections{0};
std::vector<std::string> gCalls;

StatusCode FirstValidator(const ArtifactContents&, std::string& error) {
  gCalls.push_back("first");
  if (gArmedRejections.load() == 0) return StatusCode::Success;
  error = "first says no";
  return StatusCode::InvalidInput;
}

StatusCode SecondValidator(const ArtifactContents&, std::string&) {
  gCalls.push_back("second");
  return StatusCode::Success;
}

constexpr const char* kEmptyList = R"({"entries":[]})";

ArtifactContents Contents(std::initializer_list<std::pair<const char*, const char*>> items) {
  ArtifactContents contents;
  for (const auto& [name, text] : items) contents.emplace(name, Buffer(text));
  return contents;
}

std::string Sha256Of(const std::string& text) {
  DigestSet digests;
  EXPECT_EQ(Hash::ComputeDigests(text.data(), text.size(), digests, false, false, true), 0);
  return digests.sha256;
}

class ArtifactValidationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    FilterLib::InstallFilterListLoader();
    Artifacts::RegisterGlobalArtifactValidator(&FirstValidator);
    Artifacts::RegisterGlobalArtifactValidator(&SecondValidator);
  }
  void SetUp() override {
    gCalls.clear();
    gArmedRejections = 0;
  }
};

TEST_F(ArtifactValidationTest, ContentsByKind) {
  struct Case {
    const char* name;
    int32_t kind;
    ArtifactContents contents;
    int32_t status;
    const char* logged;
  } cases[] = {
      {"global, exception list only", 1, Contents({{"global-exceptionlist-linux", kEmptyList}}), 0,
       ""},
      {"global, both lists", 1,
       Contents({{"global-exceptionlist-linux", kEmptyList},
                 {"global-trustlist-linux-v1", kEmptyList}}),
       0, ""},
      {"global, no exception list", 1, Contents({{"global-trustlist-linux-v1", kEmptyList}}), -4,
       "Global artifact validation failed: invalid exception list"},
      {"global, exception list not JSON", 1,
       Contents({{"global-exceptionlist-linux", "not json"}}), -1,
       "Global artifact validation failed: invalid exception list"},
      {"global, trust list without entries", 1,
       Contents({{"global-exceptionlist-linux", kEmptyList},
                 {"global-trustlist-linux-v1", R"({"other":1})"}}),
       -1, "Global artifact validation failed: invalid trust list"},
      {"user lists", 2, Contents({{"endpoint-exceptionlist-linux-v1", kEmptyList}}), 0, ""},
      {"user set with global names only", 2,
       Contents({{"global-exceptionlist-linux", kEmptyList}}), -4,
       "User artifact validation failed: invalid exception list"},
      {"no kind", 0, Contents({}), -37, ""},
      {"another kind", 7, Contents({}), 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const StatusCode status = Artifacts::ValidateContents(c.kind, c.contents);
    if (c.status == -1) {
      EXPECT_NE(status, StatusCode::Success);
    } else {
      EXPECT_EQ(static_cast<int32_t>(status), c.status);
    }
    if (*c.logged != '\0') {
      EXPECT_EQ(log.Count(c.logged), 1u);
      EXPECT_EQ(log.Count("Failed to validate filter list"), 1u);
    }
  }
}

TEST_F(ArtifactValidationTest, ValidatorsRunInOrderAndTheFirstRejectionStops) {
  const ArtifactContents contents = Contents({{"global-exceptionlist-linux", kEmptyList}});
  EXPECT_EQ(Artifacts::ValidateContents(1, contents), StatusCode::Success);
  EXPECT_EQ(gCalls, (std::vector<std::string>{"first", "second"}));

  gCalls.clear();
  gArmedRejections = 1;
  LogCapture log;
  EXPECT_EQ(Artifacts::ValidateContents(1, contents), StatusCode::InvalidInput);
  EXPECT_EQ(gCalls, (std::vector<std::string>{"first"}));
  EXPECT_EQ(log.Count("Global artifact validation failed: first says no"), 1u);

  // The user kind has a list of its own.
  gCalls.clear();
  EXPECT_EQ(Artifacts::ValidateContents(
                2, Contents({{"endpoint-exceptionlist-linux-v1", kEmptyList}})),
            StatusCode::Success);
  EXPECT_TRUE(gCalls.empty());
}

TEST_F(ArtifactValidationTest, CombinedHash) {
  const ArtifactContents contents =
      Contents({{"b", "BB"}, {"a", "A"}, {"c", "CCC"}, {"unlisted", "U"}});
  struct Case {
    const char* name;
    std::vector<std::string> list;
    std::string expected;
  } cases[] = {
      {"listed ones in identifier order", {"c", "a", "b"}, Sha256Of("ABBCCC")},
      {"the same in another list order", {"b", "c", "a"}, Sha256Of("ABBCCC")},
      {"absent identifiers are ignored", {"a", "missing"}, Sha256Of("A")},
      {"none present", {"x", "y"}, Sha256Of("")},
      {"matching is case-sensitive", {"A"}, Sha256Of("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Artifacts::ComputeArtifactsHash(contents, c.list), c.expected);
  }
  ArtifactContents changed = contents;
  changed["unlisted"] = Buffer("other");
  EXPECT_EQ(Artifacts::ComputeArtifactsHash(changed, {"a", "b", "c"}), Sha256Of("ABBCCC"));
  changed["b"] = Buffer("bb");
  EXPECT_EQ(Artifacts::ComputeArtifactsHash(changed, {"a", "b", "c"}), Sha256Of("AbbCCC"));
}

TEST_F(ArtifactValidationTest, DigestsPerArtifact) {
  std::map<std::string, std::string> digests = {{"stale", "x"}};
  EXPECT_EQ(Artifacts::ComputeArtifactDigests(Contents({{"a", "A"}, {"empty", ""}}), digests),
            StatusCode::Success);
  EXPECT_EQ(digests, (std::map<std::string, std::string>{{"a", Sha256Of("A")},
                                                         {"empty", Sha256Of("")}}));
}

}  // namespace
