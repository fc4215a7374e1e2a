#include <msgpack.h>

#include <cstring>

#include "Log.h"
#include "StringLib.h"
#include "Unicode.h"
#include "Value.h"

namespace Value {

namespace {

StatusCode Written(int result) {
  if (result != 0) {
    NV_TRACE_RETURN(StatusCode::ExternalFailure);
    return StatusCode::ExternalFailure;
  }
  return StatusCode::Success;
}

StatusCode PackText(msgpack_packer* packer, std::string_view text) {
  StatusCode status = Written(msgpack_pack_str(packer, text.size()));
  if (status != StatusCode::Success) return status;
  return Written(msgpack_pack_str_body(packer, text.data(), text.size()));
}

StatusCode NoPacker() {
  NV_TRACE_RETURN(StatusCode::UnexpectedFailure);
  return StatusCode::UnexpectedFailure;
}

}  // namespace

StatusCode Null::Pack(msgpack_packer* packer) const {
  if (packer == nullptr) return NoPacker();
  return Written(msgpack_pack_nil(packer));
}

StatusCode Bool::Pack(msgpack_packer* packer) const {
  if (packer == nullptr) return NoPacker();
  return Written(value_ ? msgpack_pack_true(packer) : msgpack_pack_false(packer));
}

StatusCode U64::Pack(msgpack_packer* packer) const {
  if (packer == nullptr) return NoPacker();
  return Written(msgpack_pack_uint64(packer, value_));
}

StatusCode S64::Pack(msgpack_packer* packer) const {
  if (packer == nullptr) return NoPacker();
  return Written(msgpack_pack_int64(packer, value_));
}

StatusCode Double::Pack(msgpack_packer* packer) const {
  if (packer == nullptr) return NoPacker();
  return Written(msgpack_pack_double(packer, value_));
}

StatusCode String::Pack(msgpack_packer* packer) const {
  if (packer == nullptr) return NoPacker();
  return PackText(packer, View());
}

StatusCode Vector::Pack(msgpack_packer* packer) const {
  if (packer == nullptr) return NoPacker();
  StatusCode status = Written(msgpack_pack_array(packer, elements_.size()));
  if (status != StatusCode::Success) return status;
  for (const Ptr& element : elements_) {
    status = element->Pack(packer);
    if (status != StatusCode::Success) {
      NV_TRACE_RETURN(status);
      return status;
    }
  }
  return StatusCode::Success;
}

StatusCode Map::Pack(msgpack_packer* packer) const {
  if (packer == nullptr) return NoPacker();
  StatusCode status = Written(msgpack_pack_map(packer, Size()));
  if (status != StatusCode::Success) return status;
  for (const auto& [key, value] : Entries()) {
    status = PackText(packer, key);
    if (status != StatusCode::Success) return status;
    status = value->Pack(packer);
    if (status != StatusCode::Success) {
      NV_TRACE_RETURN(status);
      return status;
    }
  }
  return StatusCode::Success;
}

// ---------------------------------------------------------------- unpacking

namespace {

uint64_t BigEndian(const uint8_t* p, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | p[i];
  return value;
}

// Every announced element needs at least one byte of its own. msgpack-c reserves room for a
// container's elements as soon as it reads the header, so a few bytes claiming billions of
// elements must be refused before they reach it.
bool CountsFitTheBytes(const uint8_t* p, size_t size) {
  const uint8_t* end = p + size;
  uint64_t pending = 1;
  while (pending > 0) {
    if (p >= end) return true;  // cut short: msgpack-c reports it
    --pending;
    uint8_t lead = *p++;
    size_t left = static_cast<size_t>(end - p);
    uint64_t skip = 0;
    uint64_t items = 0;
    auto sized = [&](int bytes) {
      if (left < static_cast<size_t>(bytes)) return false;
      skip = BigEndian(p, bytes);
      p += bytes;
      left -= bytes;
      return true;
    };
    if (lead <= 0x7f || lead >= 0xe0 || lead == 0xc0 || lead == 0xc2 || lead == 0xc3) {
    } else if (lead >= 0x80 && lead <= 0x8f) {
      items = 2u * (lead & 0x0f);
    } else if (lead >= 0x90 && lead <= 0x9f) {
      items = lead & 0x0f;
    } else if (lead >= 0xa0 && lead <= 0xbf) {
      skip = lead & 0x1f;
    } else {
      switch (lead) {
        case 0xc4: case 0xd9: if (!sized(1)) return true; break;
        case 0xc5: case 0xda: if (!sized(2)) return true; break;
        case 0xc6: case 0xdb: if (!sized(4)) return true; break;
        case 0xc7: if (!sized(1)) return true; skip += 1; break;
        case 0xc8: if (!sized(2)) return true; skip += 1; break;
        case 0xc9: if (!sized(4)) return true; skip += 1; break;
        case 0xca: case 0xce: case 0xd2: skip = 4; break;
        case 0xcb: case 0xcf: case 0xd3: skip = 8; break;
        case 0xcc: case 0xd0: skip = 1; break;
        case 0xcd: case 0xd1: skip = 2; break;
        case 0xd4: skip = 2; break;
        case 0xd5: skip = 3; break;
        case 0xd6: skip = 5; break;
        case 0xd7: skip = 9; break;
        case 0xd8: skip = 17; break;
        case 0xdc: if (!sized(2)) return true; items = skip; skip = 0; break;
        case 0xdd: if (!sized(4)) return true; items = skip; skip = 0; break;
        case 0xde: if (!sized(2)) return true; items = 2 * skip; skip = 0; break;
        case 0xdf: if (!sized(4)) return true; items = 2 * skip; skip = 0; break;
        default: return true;  // 0xc1: msgpack-c refuses it
      }
    }
    if (skip > left) return true;
    p += skip;
    pending += items;
    if (pending > static_cast<uint64_t>(end - p)) return false;
  }
  return true;
}

StatusCode Unsupported(uint32_t kind) {
  NV_LOG(LogError, "Unsupported raw data type in message (%u)", kind);
  NV_TRACE_RETURN(StatusCode::UnexpectedFailure);
  return StatusCode::UnexpectedFailure;
}

StatusCode BinText(const msgpack_object& object, std::string& out) {
  StatusCode status =
      StringLib::Base64Encode(object.via.bin.ptr, object.via.bin.size, out);
  if (status != StatusCode::Success) NV_TRACE_RETURN(status);
  return status;
}

StatusCode AppendElement(Map& map, std::string_view key, const msgpack_object& element) {
  switch (element.type) {
    case MSGPACK_OBJECT_NIL:
      return map.AppendNull(key);
    case MSGPACK_OBJECT_BOOLEAN:
      return map.AppendBool(key, element.via.boolean);
    case MSGPACK_OBJECT_POSITIVE_INTEGER:
      return map.AppendU64(key, element.via.u64);
    case MSGPACK_OBJECT_NEGATIVE_INTEGER:
      return map.AppendS64(key, element.via.i64);
    case MSGPACK_OBJECT_FLOAT64:
      return map.AppendDouble(key, element.via.f64);
    case MSGPACK_OBJECT_STR:
      return map.AppendStringMove(key, std::string(element.via.str.ptr, element.via.str.size));
    case MSGPACK_OBJECT_BIN: {
      std::string text;
      StatusCode status = BinText(element, text);
      if (status != StatusCode::Success) return status;
      return map.AppendStringMove(key, std::move(text));
    }
    case MSGPACK_OBJECT_MAP: {
      Map inner;
      StatusCode status = Deserializer::ToMap(&element, inner);
      if (status != StatusCode::Success) return status;
      return map.AppendMap(key, inner);
    }
    default:
      return Unsupported(element.type);
  }
}

StatusCode StoreMember(Map& map, std::string_view key, const msgpack_object& value) {
  switch (value.type) {
    case MSGPACK_OBJECT_NIL:
      return map.SetNull(key);
    case MSGPACK_OBJECT_BOOLEAN:
      return map.SetBool(key, value.via.boolean);
    case MSGPACK_OBJECT_POSITIVE_INTEGER:
      return map.SetU64(key, value.via.u64);
    case MSGPACK_OBJECT_NEGATIVE_INTEGER:
      return map.SetS64(key, value.via.i64);
    case MSGPACK_OBJECT_FLOAT64:
      return map.SetDouble(key, value.via.f64);
    case MSGPACK_OBJECT_STR:
      return map.SetStringMove(key, std::string(value.via.str.ptr, value.via.str.size));
    case MSGPACK_OBJECT_BIN: {
      std::string text;
      StatusCode status = BinText(value, text);
      if (status != StatusCode::Success) return status;
      return map.SetStringMove(key, std::move(text));
    }
    case MSGPACK_OBJECT_ARRAY: {
      for (uint32_t i = 0; i < value.via.array.size; ++i) {
        StatusCode status = AppendElement(map, key, value.via.array.ptr[i]);
        if (status != StatusCode::Success) return status;
      }
      return map.AddVector(key);
    }
    case MSGPACK_OBJECT_MAP: {
      Map inner;
      StatusCode status = Deserializer::ToMap(&value, inner);
      if (status != StatusCode::Success) return status;
      return map.MoveMapIn(key, inner);
    }
    default:
      return Unsupported(value.type);
  }
}

}  // namespace

StatusCode Deserializer::ToMap(const msgpack_object* decoded, Map& target) {
  if (decoded == nullptr || decoded->type != MSGPACK_OBJECT_MAP) {
    NV_TRACE_RETURN(StatusCode::UnexpectedFailure);
    return StatusCode::UnexpectedFailure;
  }
  const msgpack_object_map& members = decoded->via.map;
  std::string key;
  for (uint32_t i = 0; i < members.size; ++i) {
    const msgpack_object& k = members.ptr[i].key;
    if (k.type == MSGPACK_OBJECT_STR) {
      key.assign(k.via.str.ptr, k.via.str.size);
    } else if (k.type == MSGPACK_OBJECT_BIN) {
      key.assign(k.via.bin.ptr, k.via.bin.size);
    } else {
      NV_LOG(LogError, "Ignoring non-string key in message (type=%u)",
             static_cast<unsigned>(k.type));
      continue;
    }
    // A key is text in every other form of the document; invalid bytes in it are repaired.
    if (unicode_utf8_valid_length(reinterpret_cast<const uint8_t*>(key.data()), key.size()) !=
        key.size()) {
      std::string repaired;
      bool replaced = false;
      bool escape = false;
      StatusCode status =
          StringLib::SanitizeUtf8ForJson(key.data(), key.size(), repaired, replaced, escape);
      if (status != StatusCode::Success) {
        NV_TRACE_RETURN(status);
        return status;
      }
      key = std::move(repaired);
    }
    StatusCode status = StoreMember(target, key, members.ptr[i].val);
    if (status != StatusCode::Success) {
      NV_TRACE_RETURN(status);
      return status;
    }
  }
  return StatusCode::Success;
}

StatusCode Map::UnpackMessage(const std::string& bytes) {
  if (!CountsFitTheBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) {
    NV_TRACE_RETURN(StatusCode::InvalidInput);
    return StatusCode::InvalidInput;
  }
  msgpack_unpacked result;
  msgpack_unpacked_init(&result);
  size_t offset = 0;
  StatusCode status = StatusCode::Success;
  msgpack_unpack_return decoded =
      msgpack_unpack_next(&result, bytes.data(), bytes.size(), &offset);
  if (decoded != MSGPACK_UNPACK_SUCCESS || offset != bytes.size() ||
      result.data.type != MSGPACK_OBJECT_MAP) {
    status = StatusCode::InvalidInput;
  } else {
    status = Deserializer::ToMap(&result.data, *this);
  }
  msgpack_unpacked_destroy(&result);
  if (status != StatusCode::Success) NV_TRACE_RETURN(status);
  return status;
}

}  // namespace Value
