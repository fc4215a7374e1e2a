#include "ReturnPadsStore.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "Base64.h"
#include "Executables.h"
#include "Log.h"
#include "Smile.h"
#include "Symbfile.h"
#include "Uleb128.h"

namespace symbolizer {

namespace {

struct BodyCloser {
  std::shared_ptr<trovex::Body> body;
  ~BodyCloser() {
    if (body) body->Close();
  }
};

// A reply body read as a symbol-library stream.
class BodyStream : public symbols::InputStream {
 public:
  explicit BodyStream(trovex::Body& body) : body_(body) {}
  symbols::Result<size_t> Read(uint8_t* buffer, size_t size) override {
    auto n = body_.Read(reinterpret_cast<char*>(buffer), size);
    if (!n.ok()) return symbols::Error::New(n.error().Message());
    return n.value();
  }

 private:
  trovex::Body& body_;
};

const char* KindName(symbols::smile::Value::Kind kind) {
  using Kind = symbols::smile::Value::Kind;
  switch (kind) {
    case Kind::Null: return "<nil>";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int64";
    case Kind::Text: return "string";
    case Kind::Bytes: return "[]uint8";
    case Kind::Stream: return "*smile.binaryReader";
  }
  return "unknown";
}

}  // namespace

ReturnPadsReader::ReturnPadsReader(ReturnPadsFile file) : rpf_(std::move(file)) {
  prefix_.reserve(128);
  symbols::smile::Encoder encoder(prefix_);
  encoder.Header();
  encoder.StartObject();
  encoder.Int64("Symbfile.created",
                std::chrono::duration_cast<std::chrono::seconds>(rpf_.created.time_since_epoch()).count());
  encoder.Int32("Symbfile.part", rpf_.part);
  encoder.Binary("Symbfile.file.id", rpf_.fileID.Bytes());
  encoder.TextASCII("Symbfile.file.id_str", rpf_.fileID.Base64());
  encoder.Name("Symbfile.data");
  encoder.PrefixBinaryRaw();
  encoder.BinaryLength(rpf_.length);
}

trovex::Result<size_t> ReturnPadsReader::Read(char* buffer, size_t size) {
  switch (status_) {
    case 0: {
      size_t n = std::min(size, prefix_.size() - pos_);
      std::memcpy(buffer, prefix_.data() + pos_, n);
      pos_ += n;
      if (pos_ == prefix_.size()) status_ = 1;
      return n;
    }
    case 1: {
      if (size == 0) return size_t{0};
      auto got = rpf_.input ? rpf_.input->Read(buffer, size) : trovex::Result<size_t>(size_t{0});
      if (!got.ok()) return got.error();
      size_t n = got.value();
      read_ += n;
      if (n > 0) {
        if (read_ > rpf_.length) {
          return trovex::Error::New("unexpected input size " + std::to_string(read_) + ", expected " +
                                    std::to_string(rpf_.length));
        }
        return n;
      }
      if (read_ != rpf_.length) {
        return trovex::Error::New("unexpected input size " + std::to_string(read_) + ", expected " +
                                  std::to_string(rpf_.length));
      }
      buffer[0] = char(0xFB);
      status_ = 3;
      return size_t{1};
    }
    case 2:
      if (size == 0) return size_t{0};
      buffer[0] = char(0xFB);
      status_ = 3;
      return size_t{1};
    default:
      return size_t{0};
  }
}

std::string encodeReturnPadsID(const symbols::FileID& file, int32_t part) {
  std::string out = file.Bytes();
  symbols::uleb128::Encode(out, static_cast<uint32_t>(part));
  return out;
}

std::string ReturnPadsDocumentID(const symbols::FileID& file, int32_t part) {
  return symbols::Base64(encodeReturnPadsID(file, part));
}

trovex::Error indexReturnPadsFile(TrovexClient& client, std::shared_ptr<trovex::Body> input, uint64_t length,
                                  const symbols::FileID& file, int32_t part, int32_t parts) {
  ReturnPadsFile rpf{std::chrono::system_clock::now(), file, part, parts, std::move(input), length};
  auto body = std::make_shared<ReturnPadsReader>(std::move(rpf));
  auto& index = client.identityClient->Index;
  auto reply = index(kReturnPadsIndex, body, index.WithDocumentID(ReturnPadsDocumentID(file, part)),
                     index.WithContext(client.ctx),
                     index.WithHeader({{"Content-Type", "application/smile"}, {"Accept", "application/json"}}));
  if (!reply.ok()) return trovex::Error::Wrap(reply.error(), "failed to index");
  BodyCloser closer{reply.value().Body};
  if (reply.value().StatusCode > 299) {
    printErrorResult(reply.value(), "indexReturnPadsFile");
    return {};
  }
  std::string text;
  if (reply.value().Body) {
    auto all = trovex::ReadAll(*reply.value().Body);
    if (!all.ok()) return trovex::Error::Wrap(all.error(), "failed to parse the response body");
    text = std::move(all.value());
  }
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return trovex::Error::New("failed to parse the response body: invalid reply");
  }
  log::Debugf("Stored %s on %s [%d] in %lldms", file.Base64().c_str(), kReturnPadsIndex, reply.value().StatusCode,
              static_cast<long long>(parsed.value("took", int64_t{0})));
  return {};
}

void removeReturnPadsFile(TrovexClient& client, const symbols::FileID& file, int32_t part) {
  auto& del = client.client->Delete;
  auto reply = del(kReturnPadsIndex, ReturnPadsDocumentID(file, part), del.WithContext(client.ctx));
  if (!reply.ok()) {
    log::Errorf("Failed to delete: %s", reply.error().Message().c_str());
    return;
  }
  BodyCloser closer{reply.value().Body};
  if (reply.value().StatusCode > 299) printErrorResult(reply.value(), "removeReturnPadsFile");
}

symbols::Error processReturnPads(TrovexClient& client, const symbols::FileID& file, symbols::InputStream& data) {
  auto reader = symbols::symbfile::Reader::NewStream(data);
  if (!reader.ok()) return reader.error();
  symbols::Error err = writeNonLeafSymbols(client, file, *reader.value());
  (void)reader.value()->Close();
  return err;
}

symbols::Error decodeReturnPadsDocument(TrovexClient& client, const symbols::FileID& file, symbols::InputStream& in) {
  symbols::smile::Decoder decoder(in);
  return decoder.Decode([&](std::string_view key, symbols::smile::Value& value) -> symbols::Error {
    if (key != "Symbfile.data") {
      if (value.kind == symbols::smile::Value::Kind::Int) {
        log::Debugf("key %.*s: %lld", int(key.size()), key.data(), static_cast<long long>(value.integer));
      } else {
        log::Debugf("key %.*s: %s", int(key.size()), key.data(), value.text.c_str());
      }
      return {};
    }
    log::Debugf("key %.*s: <binary>", int(key.size()), key.data());
    if (value.kind != symbols::smile::Value::Kind::Stream || !value.stream) {
      return symbols::Error::New(std::string("unexpected type for Symbfile.data: ") + KindName(value.kind));
    }
    return processReturnPads(client, file, *value.stream);
  });
}

FoundResult indexReturnPadsPart(TrovexClient& client, const symbols::FileID& file, int32_t part) {
  std::string id = ReturnPadsDocumentID(file, part);
  auto& get = client.client->Get;
  auto reply = get(kReturnPadsIndex, id, get.WithSourceIncludes({"Symbfile.data"}), get.WithContext(client.ctx),
                   get.WithHeader({{"Content-Type", "application/json"}, {"Accept", "application/smile"}}));
  if (!reply.ok()) {
    return {false, symbols::Error::New("failed to get " + id + ": " + reply.error().Message())};
  }
  BodyCloser closer{reply.value().Body};
  if (reply.value().StatusCode == 404) return {};
  if (reply.value().StatusCode > 299) {
    printErrorResult(reply.value(), "indexReturnPadsPart");
    return {};
  }
  if (!reply.value().Body) return {true, symbols::Error::New("failed to parse return pads " + id + ": empty reply")};
  BodyStream in(*reply.value().Body);
  if (symbols::Error err = decodeReturnPadsDocument(client, file, in)) {
    return {true, symbols::Error::Flatten(err, "failed to parse return pads " + id + ": ")};
  }
  return {true, {}};
}

FoundResult indexPrivateReturnPads(TrovexClient& client, const std::string& id) {
  auto file = symbols::FileIDFromBase64(id);
  if (!file.ok()) return {false, file.error()};
  FoundResult out;
  for (int32_t part = 0; part < kMaxReturnPadsParts; ++part) {
    auto got = indexReturnPadsPart(client, file.value(), part);
    if (part == 0) out.found = got.found;
    if (got.error) {
      out.error = got.error;
      break;
    }
    if (!got.found) break;
  }
  return out;
}

}  // namespace symbolizer
