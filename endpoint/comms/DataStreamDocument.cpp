#include "DataStreamDocument.h"

#include <msgpack.h>

#include <mutex>
#include <shared_mutex>

#include "Log.h"
#include "TraceStatus.h"
#include "Unique.h"
#include "Value.h"

namespace Comms {

namespace {

std::shared_mutex routingLock;
KafkaRouting routing;

// The text under the key as GetString gives it, read in place when the value is a text: every
// document is read here. spare holds any other value's text; empty when there is none.
std::string_view TextIn(const Value::Map& map, std::string_view key, std::string& spare) {
  const Value::Ptr* value = map.Find(key);
  if (value == nullptr) return {};
  if ((*value)->GetType() == Value::Type::String)
    return static_cast<const Value::String&>(**value).View();
  if ((*value)->GetString(spare) != StatusCode::Success) spare.clear();
  return spare;
}

int AppendPacked(void* data, const char* bytes, size_t length) {
  static_cast<std::string*>(data)->append(bytes, length);
  return 0;
}

int PackString(msgpack_packer& packer, const std::string& text) {
  if (msgpack_pack_str(&packer, text.size()) != 0) return -1;
  return msgpack_pack_str_body(&packer, text.data(), text.size());
}

int PackBool(msgpack_packer& packer, bool value) {
  return value ? msgpack_pack_true(&packer) : msgpack_pack_false(&packer);
}

// Decodes the stored objects one by one from a buffer.
class ObjectReader {
 public:
  ObjectReader(const uint8_t* bytes, size_t length)
      : bytes_(reinterpret_cast<const char*>(bytes)), length_(length) {
    msgpack_unpacked_init(&result_);
  }
  ~ObjectReader() { msgpack_unpacked_destroy(&result_); }
  ObjectReader(const ObjectReader&) = delete;
  ObjectReader& operator=(const ObjectReader&) = delete;

  // Null at the end or on undecodable data.
  const msgpack_object* Next() {
    if (offset_ >= length_) return nullptr;
    if (msgpack_unpack_next(&result_, bytes_, length_, &offset_) != MSGPACK_UNPACK_SUCCESS)
      return nullptr;
    return &result_.data;
  }

 private:
  const char* bytes_;
  size_t length_;
  size_t offset_ = 0;
  msgpack_unpacked result_;
};

bool ReadString(const msgpack_object* object, std::string& out) {
  if (!object || object->type != MSGPACK_OBJECT_STR) return false;
  out.assign(object->via.str.ptr, object->via.str.size);
  return true;
}

bool ReadBool(const msgpack_object* object, bool& out) {
  if (!object || object->type != MSGPACK_OBJECT_BOOLEAN) return false;
  out = object->via.boolean;
  return true;
}

StatusCode Stopped() {
  NV_TRACE_CLEANUP(StatusCode::InvalidFormat);
  return StatusCode::InvalidFormat;
}

StatusCode UnpackForm1(const uint8_t* bytes, size_t length, DataStreamDocument& out) {
  Value::Map map;
  int64_t version = 0;
  if (map.UnpackMessage(std::string(reinterpret_cast<const char*>(bytes), length)) !=
          StatusCode::Success ||
      map.GetS64("version", version) != StatusCode::Success || version != 1) {
    return Stopped();
  }
  if (map.GetString("index", out.index) != StatusCode::Success ||
      map.GetString("document", out.document) != StatusCode::Success ||
      map.GetString("id", out.id) != StatusCode::Success ||
      map.GetBool("is_event", out.is_event) != StatusCode::Success ||
      map.GetBool("is_alert", out.is_alert) != StatusCode::Success ||
      map.GetBool("rejected", out.rejected) != StatusCode::Success) {
    return Stopped();
  }
  return StatusCode::Success;
}

}  // namespace

void SetKafkaRouting(KafkaRouting hook) {
  std::unique_lock<std::shared_mutex> locked(routingLock);
  routing = std::move(hook);
}

std::shared_ptr<DataStreamDocument> DataStreamDocument::Create(const Value::Map& document,
                                                               std::string* json) {
  auto made = std::make_shared<DataStreamDocument>();
  // Views into the document, which outlives this call.
  std::string spares[4];
  std::string_view type, dataset, space, kind;
  if (Value::Map stream; document.GetMap("data_stream", stream) == StatusCode::Success) {
    type = TextIn(stream, "type", spares[0]);
    dataset = TextIn(stream, "dataset", spares[1]);
    space = TextIn(stream, "namespace", spares[2]);
  }
  if (Value::Map event; document.GetMap("event", event) == StatusCode::Success)
    kind = TextIn(event, "kind", spares[3]);
  if (type.empty() || dataset.empty() || space.empty()) {
    NV_LOG(LogError, "Rejecting document without proper data_stream information");
    NV_LOG(LogDebug, "Rejected document %s", document.ToJson().c_str());
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return made;
  }
  {
    std::shared_lock<std::shared_mutex> locked(routingLock);
    if (routing) routing(document, *made);
  }
  if (json != nullptr) {
    made->document = std::move(*json);
  } else if (document.AppendJson(made->document) != StatusCode::Success) {
    made->document.clear();
    NV_LOG(LogError, "Rejecting document, can't be turned into JSON");
    NV_LOG(LogDebug, "Rejected document %s", document.ToJson().c_str());
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return made;
  }
  made->index.reserve(type.size() + dataset.size() + space.size() + 2);
  made->index.append(type).append("-").append(dataset).append("-").append(space);
  made->rejected = false;
  made->is_event = type == "logs" || type == ".logs";
  made->is_alert = kind == "alert";
  made->id = Unique::NextId();
  return made;
}

StatusCode DataStreamDocument::Pack(std::string& out) const {
  // Written straight into out, sized up front: no buffer of its own to grow, copy and free.
  out.clear();
  out.reserve(index.size() + document.size() + id.size() + kafka_topic.size() +
              kafka_key.size() + 40);
  msgpack_packer packer;
  msgpack_packer_init(&packer, &out, AppendPacked);
  const bool packed =
      msgpack_pack_uint8(&packer, 2) == 0 && PackString(packer, index) == 0 &&
      PackString(packer, document) == 0 && PackString(packer, id) == 0 &&
      PackBool(packer, is_event) == 0 && PackBool(packer, is_alert) == 0 &&
      PackBool(packer, rejected) == 0 && PackString(packer, kafka_topic) == 0 &&
      PackString(packer, kafka_key) == 0 &&
      msgpack_pack_uint32(&packer, static_cast<uint32_t>(kafka_partition)) == 0 &&
      PackBool(packer, kafka_partition_unassigned) == 0;
  if (!packed) {
    out.clear();
    NV_RETURN_TRACED(StatusCode::OutOfMemory);
  }
  return StatusCode::Success;
}

StatusCode DataStreamDocument::Unpack(const uint8_t* bytes, size_t length,
                                      DataStreamDocument& out) {
  ObjectReader reader(bytes, length);
  const msgpack_object* first = reader.Next();
  if (!first) return Stopped();
  if (first->type == MSGPACK_OBJECT_MAP) return UnpackForm1(bytes, length, out);
  if (first->type != MSGPACK_OBJECT_POSITIVE_INTEGER || first->via.u64 != 2) return Stopped();
  if (!ReadString(reader.Next(), out.index) || !ReadString(reader.Next(), out.document) ||
      !ReadString(reader.Next(), out.id) || !ReadBool(reader.Next(), out.is_event) ||
      !ReadBool(reader.Next(), out.is_alert) || !ReadBool(reader.Next(), out.rejected)) {
    return Stopped();
  }
  if (!ReadString(reader.Next(), out.kafka_topic)) out.kafka_topic = kDefaultKafkaTopic;
  if (!ReadString(reader.Next(), out.kafka_key)) out.kafka_key = kDefaultKafkaKey;
  const msgpack_object* partition = reader.Next();
  out.kafka_partition = partition && partition->type == MSGPACK_OBJECT_POSITIVE_INTEGER
                            ? static_cast<int32_t>(static_cast<uint32_t>(partition->via.u64))
                            : 0;
  if (!ReadBool(reader.Next(), out.kafka_partition_unassigned)) out.kafka_partition_unassigned = true;
  return StatusCode::Success;
}

}  // namespace Comms
