#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AgentGlobals.h"
#include "DocumentArena.h"
#include "Environment.h"
#include "Hash.h"
#include "KDS.h"
#include "KDSUtilities.h"
#include "StringLib.h"
#include "Value.h"

namespace {

// The facts a policy and a host collection would have published.
class EnvelopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AgentGlobals& g = AgentGlobals::Instance();
    g.AgentId.Set(std::string("8f2b6c1e-agent"));
    g.ManagementAgentId.Set(std::string("8f2b6c1e-agent"));
    g.HostId.Set(std::string("4d1c-host"));
    g.HostName.Set(std::string("Web-01"));
    g.Fqdn.Set(std::string("Web-01.Corp.Example"));
    g.Domain.Set(std::string());
    g.IpAddresses.Set({"10.0.0.5", "fe80::1"});
    g.MacAddresses.Set({"52-54-00-12-34-56"});
    g.OsVersion.Set(std::string("12"));
    g.OsVariant.Set(std::string("Debian"));
    g.OsFamily.Set(std::string("debian"));
    g.OsFull.Set(std::string("Debian 12"));
    g.OsKernel.Set(std::string("6.18.0 #1 SMP"));
    g.FqdnEnabled.Set(false);
    g.ExtendedHostInformation.Set(false);
    DataStreams::Publish(DataStreams::MakeDefaultTable("default"));
    DocumentEnrichment::Publish(nullptr);
  }
  void TearDown() override {
    DataStreams::Publish(nullptr);
    DocumentEnrichment::Publish(nullptr);
  }

  // The envelope of the kind on an empty document, as JSON text. The banner and the sequence
  // number depend on the build and the process, so they are checked here and then replaced.
  static std::string Envelope(DocumentKind kind, Value::Map& document) {
    EXPECT_EQ(KDS::WriteEnvelope(document, kind), 0);
    std::string banner;
    if (document.GetAtPath("agent.build.original", banner) == 0) {
      EXPECT_EQ(banner, Environment::GetVersionBanner());
      document.SetAtPath("agent.build.original", false, "<build banner>");
    }
    uint64_t sequence = 0;
    EXPECT_EQ(document.GetAtPath("event.sequence", sequence), 0);
    EXPECT_GT(sequence, 0u);
    document.SetAtPath("event.sequence", false, uint64_t{0});
    std::string architecture;
    if (document.GetAtPath("host.architecture", architecture) == 0) {
      EXPECT_EQ(architecture, Environment::GetArchitecture());
      document.SetAtPath("host.architecture", false, "<architecture>");
    }
    return document.ToJson();
  }
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string content = text.str();
  while (!content.empty() && content.back() == '\n') content.pop_back();
  return content;
}

TEST_F(EnvelopeTest, GoldenDocumentPerKind) {
  const DocumentKind kinds[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
  for (DocumentKind kind : kinds) {
    SCOPED_TRACE(kind);
    Value::Map document;
    const std::string json = Envelope(kind, document);
    const std::string path =
        std::string(NORVANE_TEST_DATA_DIR) + "/envelope/kind-" + std::to_string(kind) + ".json";
    if (getenv("NORVANE_WRITE_GOLDEN") != nullptr) std::ofstream(path) << json << "\n";
    EXPECT_EQ(json, ReadFile(path));
  }
}

TEST_F(EnvelopeTest, KindZeroWritesNothing) {
  Value::Map document;
  document.SetString("keep", "me");
  EXPECT_EQ(KDS::WriteEnvelope(document, 0), StatusCode::UnexpectedFailure);
  EXPECT_EQ(document.ToJson(), "{\"keep\":\"me\"}");
}

TEST_F(EnvelopeTest, PolicyFlagsShapeTheHostSection) {
  struct Case {
    const char* what;
    DocumentKind kind;
    bool extended;
    bool fqdn;
    const char* host;
  };
  const Case cases[] = {
      {"event, plain", 5, false, false,
       R"({"id":"4d1c-host","name":"web-01","os":{"type":"linux"}})"},
      {"event, fully qualified name lower-cased", 5, false, true,
       R"({"id":"4d1c-host","name":"web-01.corp.example","os":{"type":"linux"}})"},
      {"event, extended by policy", 5, true, true,
       R"({"architecture":"<architecture>","hostname":"Web-01","id":"4d1c-host",)"
       R"("ip":["10.0.0.5","fe80::1"],"mac":["52-54-00-12-34-56"],"name":"web-01.corp.example",)"
       R"("os":{"Ext":{"variant":"Debian"},"family":"debian","full":"Debian 12",)"
       R"("kernel":"6.18.0 #1 SMP","name":"Linux","platform":"debian","type":"linux",)"
       R"("version":"12"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AgentGlobals::Instance().ExtendedHostInformation.Set(c.extended);
    AgentGlobals::Instance().FqdnEnabled.Set(c.fqdn);
    Value::Map document;
    Envelope(c.kind, document);
    Value::Map host;
    ASSERT_EQ(document.GetMap("host", host), 0);
    EXPECT_EQ(host.ToJson(), c.host);
  }
}

TEST_F(EnvelopeTest, ListsInTheDocumentAreCompletedNotRepeated) {
  Value::Map document;
  Value::Map event;
  ASSERT_EQ(document.GetOrAddMap("event", event), 0);
  event.AppendString("category", "malware");
  event.AppendString("type", "info");
  Value::Map host;
  ASSERT_EQ(document.GetOrAddMap("host", host), 0);
  host.AppendString("ip", "fe80::1");
  host.AppendString("ip", "192.168.1.1");

  ASSERT_EQ(KDS::WriteEnvelope(document, 1), 0);
  std::vector<std::string> categories, types, addresses;
  ASSERT_EQ(event.GetStringVector("category", categories), 0);
  EXPECT_EQ(categories, (std::vector<std::string>{"malware", "intrusion_detection"}));
  ASSERT_EQ(event.GetStringVector("type", types), 0);
  EXPECT_EQ(types, (std::vector<std::string>{"info"}));
  ASSERT_EQ(host.GetStringVector("ip", addresses), 0);
  EXPECT_EQ(addresses, (std::vector<std::string>{"fe80::1", "192.168.1.1", "10.0.0.5"}));
}

TEST_F(EnvelopeTest, ASectionHoldingSomethingElseIsSkipped) {
  Value::Map document;
  document.SetString("host", "not a map");
  document.SetU64("kds", 3);
  ASSERT_EQ(KDS::WriteEnvelope(document, 12), 0);
  std::string text;
  EXPECT_EQ(document.GetString("host", text), 0);
  EXPECT_EQ(text, "not a map");
  uint64_t number = 0;
  EXPECT_EQ(document.GetU64("kds", number), 0);
  EXPECT_EQ(document.GetAtPath("agent.type", text), 0);
  EXPECT_EQ(text, "endpoint");
  EXPECT_EQ(document.GetAtPath("event.action", text), 0);
  EXPECT_EQ(text, "endpoint_metrics");
  EXPECT_EQ(document.GetAtPath("data_stream.dataset", text), 0);
  EXPECT_EQ(text, "endpoint.metrics");
}

TEST_F(EnvelopeTest, EnrichmentFillsGapsAndTheEnvelopeWins) {
  auto fields = std::make_shared<Value::Map>();
  fields->SetAtPath("labels.team", true, "blue");
  fields->SetAtPath("agent.type", true, "not-endpoint");
  fields->SetAtPath("producer", true, "enrichment");
  DocumentEnrichment::Publish(fields);
  Value::Map document;
  document.SetString("producer", "own");
  ASSERT_EQ(KDS::WriteEnvelope(document, 15), 0);
  std::string text;
  EXPECT_EQ(document.GetAtPath("labels.team", text), 0);
  EXPECT_EQ(text, "blue");
  EXPECT_EQ(document.GetAtPath("agent.type", text), 0);
  EXPECT_EQ(text, "endpoint");
  EXPECT_EQ(document.GetAtPath("producer", text), 0);
  EXPECT_EQ(text, "own");
  // The published map itself is never written to.
  EXPECT_EQ(fields->ToJson(),
            R"({"agent":{"type":"not-endpoint"},"labels":{"team":"blue"},"producer":"enrichment"})");
}

// Before a policy publishes fields, and after one without any, the map exists and is empty; the
// envelope then adds nothing of its own beyond its fields.
TEST_F(EnvelopeTest, CustomFieldsStartAsAnEmptyMap) {
  const auto none = DocumentEnrichment::Get();
  ASSERT_NE(none, nullptr);
  EXPECT_TRUE(none->IsEmpty());
  Value::Map plain;
  ASSERT_EQ(KDS::WriteEnvelope(plain, 15), 0);

  auto fields = std::make_shared<Value::Map>();
  fields->SetAtPath("Custom.site", true, "north");
  DocumentEnrichment::Publish(fields);
  EXPECT_EQ(AgentGlobals::Instance().CustomDocumentFields.Get(), fields);
  Value::Map enriched;
  ASSERT_EQ(KDS::WriteEnvelope(enriched, 15), 0);
  std::string site;
  EXPECT_EQ(enriched.GetAtPath("Custom.site", site), 0);
  EXPECT_EQ(site, "north");
  EXPECT_NE(plain.GetAtPath("Custom.site", site), 0);

  DocumentEnrichment::Publish(nullptr);
  ASSERT_NE(DocumentEnrichment::Get(), nullptr);
  EXPECT_TRUE(DocumentEnrichment::Get()->IsEmpty());
}

TEST_F(EnvelopeTest, DocumentsGetConsecutiveSequenceNumbers) {
  Value::Map first, second;
  ASSERT_EQ(KDS::WriteEnvelope(first, 5), 0);
  ASSERT_EQ(KDS::WriteEnvelope(second, 10), 0);
  uint64_t a = 0, b = 0;
  ASSERT_EQ(first.GetAtPath("event.sequence", a), 0);
  ASSERT_EQ(second.GetAtPath("event.sequence", b), 0);
  EXPECT_EQ(b, a + 1);
}

// The same document written with and without the kept template, the sequence numbers set
// aside: a table of kinds, documents holding sections of their own and policy readings.
TEST_F(EnvelopeTest, SharingWritesWhatWritingWrites) {
  struct Case {
    const char* what;
    DocumentKind kind;
    bool extended;
    bool fqdn;
    const char* enrichment;  // JSON or nullptr
    const char* own;         // the document before its envelope
  };
  const Case cases[] = {
      {"process event, empty", 5, false, false, nullptr, "{}"},
      {"file event with its own fields", 2, false, false, nullptr,
       R"({"event":{"action":["creation"],"category":["file"]},"file":{"path":"/tmp/a"},)"
       R"("message":"Zivededi file event"})"},
      {"network event, extended host", 4, true, true, nullptr,
       R"({"destination":{"port":443},"process":{"pid":7}})"},
      {"own host addresses are completed", 5, true, false, nullptr,
       R"({"host":{"ip":["192.168.1.1","fe80::1"]}})"},
      {"own agent and data stream sections", 2, false, false, nullptr,
       R"({"agent":{"extra":"kept"},"data_stream":{"type":"own"}})"},
      {"sections holding something else", 12, false, false, nullptr,
       R"({"host":"not a map","kds":3,"norvane":[1]})"},
      {"enrichment with host and agent fields", 5, false, true,
       R"({"host":{"labels":"blue"},"agent":{"type":"not-endpoint"},"labels":{"team":"x"}})",
       R"({"process":{"name":"sh"}})"},
      {"an alert", 1, false, false, nullptr, R"({"rule":{"name":"r"}})"},
      {"metrics", 12, true, false, nullptr, "{}"},
  };
  const auto withoutSequence = [](Value::Map& document) {
    uint64_t sequence = 0;
    EXPECT_EQ(document.GetAtPath("event.sequence", sequence), 0);
    EXPECT_GT(sequence, 0u);
    document.SetAtPath("event.sequence", false, uint64_t{0});
    return document.ToJson();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AgentGlobals::Instance().ExtendedHostInformation.Set(c.extended);
    AgentGlobals::Instance().FqdnEnabled.Set(c.fqdn);
    std::shared_ptr<Value::Map> fields;
    if (c.enrichment != nullptr) {
      fields = std::make_shared<Value::Map>();
      ASSERT_EQ(fields->ParseJson(c.enrichment, false), 0);
    }
    DocumentEnrichment::Publish(fields);
    Value::Map written;
    ASSERT_EQ(written.ParseJson(c.own, false), 0);
    ASSERT_EQ(KDS::WriteEnvelope(written, c.kind), 0);
    const std::string expected = withoutSequence(written);
    // Twice: the first writes the template, the second takes it as kept.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      Value::Map shared;
      ASSERT_EQ(shared.ParseJson(c.own, false), 0);
      ASSERT_EQ(KDS::WriteEnvelopeSharing(shared, c.kind), 0);
      EXPECT_EQ(withoutSequence(shared), expected);
    }
  }
  Value::Map untouched;
  untouched.SetString("keep", "me");
  EXPECT_EQ(KDS::WriteEnvelopeSharing(untouched, 0), StatusCode::UnexpectedFailure);
  EXPECT_EQ(untouched.ToJson(), "{\"keep\":\"me\"}");
}

// A document keeps the readings of its own time: a fact changed after it was written reaches
// only the documents written later, and a writer of a copy changes neither.
TEST_F(EnvelopeTest, ASharedSectionKeepsTheReadingsOfItsTime) {
  const auto sectionOf = [](Value::Map& document, const char* key) {
    Value::Map section;
    EXPECT_EQ(document.GetMap(key, section), 0) << key;
    return section;
  };
  Value::Map first, second;
  ASSERT_EQ(KDS::WriteEnvelopeSharing(first, 5), 0);
  ASSERT_EQ(KDS::WriteEnvelopeSharing(second, 5), 0);
  // Both took the kept sections, and the event sections stay their own.
  for (const char* key : {"agent", "norvane", "kds", "data_stream", "host"})
    EXPECT_TRUE(sectionOf(first, key).SharesWith(sectionOf(second, key))) << key;
  EXPECT_FALSE(sectionOf(first, "event").SharesWith(sectionOf(second, "event")));

  Value::Map copy;
  ASSERT_EQ(copy.CopyFrom(first), 0);
  ASSERT_EQ(copy.SetAtPath("host.name", true, "changed-in-a-copy"), 0);
  ASSERT_EQ(copy.SetAtPath("agent.id", true, "changed-in-a-copy"), 0);

  AgentGlobals::Instance().HostName.Set(std::string("Renamed-02"));
  AgentGlobals::Instance().AgentId.Set(std::string("another-agent"));
  Value::Map third;
  ASSERT_EQ(KDS::WriteEnvelopeSharing(third, 5), 0);
  std::string text;
  for (Value::Map* earlier : {&first, &second}) {
    ASSERT_EQ(earlier->GetAtPath("host.name", text), 0);
    EXPECT_EQ(text, "web-01");
    ASSERT_EQ(earlier->GetAtPath("agent.id", text), 0);
    EXPECT_EQ(text, "8f2b6c1e-agent");
  }
  ASSERT_EQ(third.GetAtPath("host.name", text), 0);
  EXPECT_EQ(text, "renamed-02");
  ASSERT_EQ(third.GetAtPath("agent.id", text), 0);
  EXPECT_EQ(text, "another-agent");
  EXPECT_FALSE(sectionOf(first, "host").SharesWith(sectionOf(third, "host")));

  // Another kind and a policy flag each get their own template.
  Value::Map file;
  ASSERT_EQ(KDS::WriteEnvelopeSharing(file, 2), 0);
  ASSERT_EQ(file.GetAtPath("data_stream.dataset", text), 0);
  EXPECT_EQ(text, "endpoint.events.file");
  AgentGlobals::Instance().ExtendedHostInformation.Set(true);
  Value::Map extended;
  ASSERT_EQ(KDS::WriteEnvelopeSharing(extended, 5), 0);
  EXPECT_EQ(extended.GetAtPath("host.hostname", text), 0);
  EXPECT_EQ(text, "Renamed-02");
  EXPECT_NE(third.GetAtPath("host.hostname", text), 0);
}

// Documents sharing sections are read on other threads while their writer goes on writing and a
// fact changes; each reads as written (ThreadSanitizer sees the readers).
TEST_F(EnvelopeTest, SharedSectionsAreReadOnOtherThreadsWhileWritingGoesOn) {
  constexpr int kDocuments = 400;
  std::vector<Value::Map> documents(kDocuments);
  for (int i = 0; i < kDocuments / 2; ++i) ASSERT_EQ(KDS::WriteEnvelopeSharing(documents[i], 4), 0);
  std::vector<std::string> seen(kDocuments / 2);
  std::thread reader([&] {
    for (int i = 0; i < kDocuments / 2; ++i) seen[i] = documents[i].ToJson();
  });
  std::thread writer([] {
    for (int i = 0; i < kDocuments / 2; ++i) {
      Value::Map own;
      KDS::WriteEnvelopeSharing(own, 4);
      std::string json = own.ToJson();
      EXPECT_NE(json.find("\"endpoint.events.network\""), std::string::npos);
    }
  });
  AgentGlobals::Instance().HostName.Set(std::string("Later-03"));
  for (int i = kDocuments / 2; i < kDocuments; ++i)
    ASSERT_EQ(KDS::WriteEnvelopeSharing(documents[i], 4), 0);
  reader.join();
  writer.join();
  for (int i = 0; i < kDocuments / 2; ++i)
    EXPECT_NE(seen[i].find(R"("name":"web-01")"), std::string::npos) << seen[i];
  std::string name;
  ASSERT_EQ(documents[kDocuments - 1].GetAtPath("host.name", name), 0);
  EXPECT_EQ(name, "later-03");
}

TEST_F(EnvelopeTest, MessageIsTakenOver) {
  Value::Map document;
  std::string text = "Malware prevention alert";
  KDS::SetMessage(document, std::move(text));
  std::string stored;
  EXPECT_EQ(document.GetString("message", stored), 0);
  EXPECT_EQ(stored, "Malware prevention alert");
}

TEST_F(EnvelopeTest, EntityIdsAreStablePerAgentProcessAndStartSecond) {
  const std::string id = KDSUtilities::MakeEntityId(4242, 1700000000, 5);
  ASSERT_EQ(id.size(), 22u);
  const std::string base64 =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (char c : id) EXPECT_NE(base64.find(c), std::string::npos) << id;
  // The first 16 bytes of SHA-256 over the agent id, the pid and the second, little-endian.
  const std::shared_ptr<Hash> hash = PlatformHash::CreateSha256();
  const std::string agent = "8f2b6c1e-agent";
  const uint8_t tail[12] = {0x92, 0x10, 0, 0, 0x00, 0xf1, 0x53, 0x65, 0, 0, 0, 0};
  hash->Update(agent.data(), agent.size());
  hash->Update(tail, sizeof tail);
  std::string digest;
  ASSERT_EQ(hash->Final(digest), 0);
  std::string expected;
  ASSERT_EQ(StringLib::Base64Encode(digest.data(), 16, expected), 0);
  EXPECT_EQ(id, expected.substr(0, 22));

  EXPECT_EQ(KDSUtilities::MakeEntityId(4242, 1700000000, 999), id);
  EXPECT_NE(KDSUtilities::MakeEntityId(4243, 1700000000, 5), id);
  EXPECT_NE(KDSUtilities::MakeEntityId(4242, 1700000001, 5), id);
  AgentGlobals::Instance().AgentId.Set(std::string("other-agent"));
  EXPECT_NE(KDSUtilities::MakeEntityId(4242, 1700000000, 5), id);
}

TEST(FileHashesTest, SectionHoldsWhatWasAskedAndKnown) {
  Value::Map file;
  DigestSet all{"md5text", "sha1text", "sha256text"};
  ASSERT_EQ(KDSFile::SetHashes(file, all, true, true), 0);
  EXPECT_EQ(file.ToJson(), R"({"hash":{"md5":"md5text","sha1":"sha1text","sha256":"sha256text"}})");
  // MD5 not asked for: the one written before goes.
  ASSERT_EQ(KDSFile::SetHashes(file, all, false, true), 0);
  EXPECT_EQ(file.ToJson(), R"({"hash":{"sha1":"sha1text","sha256":"sha256text"}})");
  // Nothing known: the section stays, empty.
  ASSERT_EQ(KDSFile::SetHashes(file, DigestSet{}, true, true), 0);
  EXPECT_EQ(file.ToJson(), R"({"hash":{}})");
  Value::Map broken;
  broken.SetString("hash", "x");
  EXPECT_EQ(KDSFile::SetHashes(broken, all, true, true), StatusCode::InvalidType);
}

TEST(EndpointStateTest, IsolationSections) {
  struct Case {
    HostIsolationFlags flags;
    const char* json;
  };
  const Case cases[] = {
      {{false, true, false},
       R"({"Zivededi":{"configuration":{"isolation":false},"state":{"isolation":false}}})"},
      {{true, true, true},
       R"({"Zivededi":{"configuration":{"isolation":true},"state":{"isolation":true}}})"},
      {{true, false, true},
       R"({"Zivededi":{"configuration":{"isolation":false},"state":{"isolation":true}}})"},
      {{false, false, true},
       R"({"Zivededi":{"configuration":{"isolation":false},"state":{"isolation":true}}})"},
  };
  for (const Case& c : cases) {
    AgentGlobals::Instance().HostIsolation.Set(c.flags);
    Value::Map document;
    KDS::WriteEndpointState(document);
    EXPECT_EQ(document.ToJson(), c.json);
  }
  AgentGlobals::Instance().HostIsolation.Set({true, true, true});
  Value::Map document;
  ASSERT_EQ(document.SetAtPath("Zivededi.configuration", true, "x"), 0);
  KDS::WriteEndpointState(document);
  EXPECT_EQ(document.ToJson(), R"({"Zivededi":{"configuration":"x","state":{"isolation":true}}})");
  document.Clear();
  document.SetU64("Zivededi", 1);
  KDS::WriteEndpointState(document);
  EXPECT_EQ(document.ToJson(), R"({"Zivededi":1})");
  AgentGlobals::Instance().HostIsolation.Set(HostIsolationFlags{});
}

// The kept sections outlive the document whose build made them: none of their values may be in
// that document's arena, which they would keep until the next change of a fact.
// A reading into an earlier one keeps none of its texts: a kind the data streams leave out reads
// as empty, as a fresh reading has it.
TEST_F(EnvelopeTest, AReadingIntoAnEarlierOneEqualsAFreshReading) {
  KDS::EnvelopeInputs inputs = KDS::ReadEnvelopeInputs(5);
  ASSERT_FALSE(inputs.streamDataset.empty());
  for (const DocumentKind kind : {5, 2, 3}) {
    KDS::ReadEnvelopeInputs(kind, inputs);
    EXPECT_TRUE(inputs == KDS::ReadEnvelopeInputs(kind)) << kind;
  }
  EXPECT_TRUE(inputs.streamType.empty());
  EXPECT_TRUE(inputs.streamDataset.empty());
}

TEST_F(EnvelopeTest, AnEnvelopeKeptDuringABuildInAnArenaIsOnTheHeap) {
  // Under sixteen bytes, so that a text on the heap is held by its value, not viewed.
  AgentGlobals::Instance().AgentId.Set(std::string("arena-agent"));
  Value::Map document;
  {
    Value::DocumentArena arena;
    ASSERT_EQ(KDS::WriteEnvelopeSharing(document, 5), 0);
  }
  Value::Map agent;
  ASSERT_EQ(document.GetMap("agent", agent), 0);
  const Value::Ptr* id = agent.Find("id");
  ASSERT_NE(id, nullptr);
  EXPECT_FALSE(static_cast<const Value::String&>(**id).IsView());
  // The document's own section is still built in the arena.
  Value::Map event;
  ASSERT_EQ(document.GetMap("event", event), 0);
  const Value::Ptr* module = event.Find("module");
  ASSERT_NE(module, nullptr);
  EXPECT_TRUE(static_cast<const Value::String&>(**module).IsView());
}

}  // namespace
