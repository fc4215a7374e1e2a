#include "YamlLib.h"

#include <yaml.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "Buffer.h"
#include "Log.h"
#include "StringLib.h"
#include "Value.h"
#include "ValueInternal.h"

namespace YamlLib {

namespace {

// Aliases let a few bytes of YAML stand for an exponential tree, or for a cycle.
constexpr int kMaxDepth = 256;

std::string Lower(std::string_view text) {
  std::string lower(text);
  StringLib::ToLowerInPlace(lower);
  return lower;
}

bool ReadDigits(std::string_view digits, int base, uint64_t& value) {
  if (digits.empty()) {
    value = 0;
    return true;
  }
  auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  return result.ec == std::errc() && result.ptr == digits.data() + digits.size();
}

// The JSON number text of a scalar, or false when the scalar is a string. A number that JSON
// cannot carry exactly (too large an integer, digits that are not of its base) stays a string.
bool NumberText(std::string_view text, std::string& out) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'b')) {
    uint64_t value = 0;
    if (!ReadDigits(text.substr(2), text[1] == 'x' ? 16 : 2, value)) return false;
    out = std::to_string(value);
    return true;
  }
  std::string_view body = text;
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  std::string_view scanned = body;
  if (!scanned.empty() && scanned[0] == '-') scanned.remove_prefix(1);
  bool digit = false;
  bool dot = false;
  bool exponent = false;
  bool digitAfterExponent = false;
  bool sign = false;
  for (char c : scanned) {
    if (c >= '0' && c <= '9') {
      digit = true;
      if (exponent) digitAfterExponent = true;
    } else if (c == '.') {
      if (dot) return false;
      dot = true;
    } else if (c == 'e' || c == 'E') {
      if (exponent || !digit) return false;
      exponent = true;
    } else if (c == '+' || c == '-') {
      if (!exponent || sign) return false;
      sign = true;
    } else {
      return false;
    }
  }
  if (!digit || (exponent && !digitAfterExponent)) return false;

  if (dot || exponent) {
    double value = 0;
    // Like stream extraction, the reading stops where the number cannot go on ("1e5-3").
    auto result = std::from_chars(body.data(), body.data() + body.size(), value);
    if (result.ec != std::errc() || !std::isfinite(value)) return false;
    char fixed[400];
    auto written = std::to_chars(fixed, fixed + sizeof fixed, value, std::chars_format::fixed, 10);
    std::string_view shown(fixed, static_cast<size_t>(written.ptr - fixed));
    while (!shown.empty() && shown.back() == '0') shown.remove_suffix(1);
    if (!shown.empty() && shown.back() == '.') shown.remove_suffix(1);
    // Ten decimals lose small values, and large ones would read back as integers that do not fit.
    bool faithful = std::fabs(value) < 1e15 && (value == 0 || (shown != "0" && shown != "-0"));
    if (faithful) {
      out.assign(shown);
    } else {
      out.clear();
      Value::AppendJsonDouble(out, value);
    }
    return true;
  }
  if (body[0] == '0') {
    if (body.size() > 7) return false;
    uint64_t value = 0;
    if (!ReadDigits(body, 8, value)) return false;
    out = std::to_string(value);
    return true;
  }
  const char* end = body.data() + body.size();
  if (body[0] == '-') {
    if (body.size() > 1 && body[1] == '0') return false;
    int64_t value = 0;
    auto result = std::from_chars(body.data(), end, value);
    if (result.ec != std::errc() || result.ptr != end) return false;
  } else {
    uint64_t value = 0;
    auto result = std::from_chars(body.data(), end, value);
    if (result.ec != std::errc() || result.ptr != end) return false;
  }
  out.assign(body);
  return true;
}

void AppendScalarValue(std::string& out, const yaml_node_t& node) {
  std::string_view text(reinterpret_cast<const char*>(node.data.scalar.value),
                        node.data.scalar.length);
  bool plain = node.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
  std::string lower = Lower(text);
  std::string number;
  if (lower == "~" || lower == "null" || (text.empty() && plain)) {
    out += "null";
  } else if (text.empty()) {
    out += "\"\"";
  } else if (plain && (lower == "true" || lower == "on")) {
    out += "true";
  } else if (plain && (lower == "false" || lower == "off")) {
    out += "false";
  } else if (NumberText(text, number)) {
    out += number;
  } else {
    StringLib::AppendJsonEscaped(out, text.data(), text.size(), true);
  }
}

struct Converter {
  yaml_document_t* document;
  size_t maxJsonBytes;
  std::string out;
  StatusCode status = StatusCode::Success;

  void Node(yaml_node_t* node, bool isKey, bool isLast, int depth) {
    if (status != StatusCode::Success) return;
    if (depth > kMaxDepth) {
      status = StatusCode::RecursionLimit;
      return;
    }
    if (out.size() > maxJsonBytes) {
      status = StatusCode::TooBig;
      return;
    }
    switch (node->type) {
      case YAML_SEQUENCE_NODE: {
        out += '[';
        yaml_node_item_t* first = node->data.sequence.items.start;
        yaml_node_item_t* last = node->data.sequence.items.top;
        for (yaml_node_item_t* item = first; item < last; ++item) {
          yaml_node_t* child = yaml_document_get_node(document, *item);
          if (child == nullptr) continue;
          Node(child, false, item + 1 == last, depth + 1);
        }
        out += ']';
        if (!isLast) out += ',';
        break;
      }
      case YAML_MAPPING_NODE: {
        out += '{';
        yaml_node_pair_t* first = node->data.mapping.pairs.start;
        yaml_node_pair_t* last = node->data.mapping.pairs.top;
        for (yaml_node_pair_t* pair = first; pair < last; ++pair) {
          yaml_node_t* key = yaml_document_get_node(document, pair->key);
          if (key == nullptr) {
            NV_LOG(LogInfo, "Yaml parsing error, could not get pNode key");
            return;
          }
          yaml_node_t* value = yaml_document_get_node(document, pair->value);
          if (value == nullptr) {
            NV_LOG(LogInfo, "Yaml parsing error, could not get pNode value");
            return;
          }
          Node(key, true, false, depth + 1);
          Node(value, false, pair + 1 == last, depth + 1);
        }
        out += '}';
        if (!isLast) out += ',';
        break;
      }
      case YAML_SCALAR_NODE:
        if (isKey) {
          StringLib::AppendJsonEscaped(out, reinterpret_cast<const char*>(node->data.scalar.value),
                                       node->data.scalar.length, true);
          out += ':';
        } else {
          AppendScalarValue(out, *node);
          if (!isLast) out += ',';
        }
        break;
      default:
        NV_LOG(LogInfo, "Invalid yaml node found while parsing document");
        break;
    }
  }
};

// The YAML text of a Buffer: one NUL at the end of the data is not part of it.
std::string_view TextOf(const Buffer& buffer) {
  std::string_view text(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetSize());
  if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return text;
}

StatusCode Convert(const Buffer& yaml, std::string& json, bool firstOnly, size_t maxJsonBytes) {
  std::string_view text = TextOf(yaml);
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) {
    NV_TRACE_RETURN(StatusCode::InvalidParameter);
    return StatusCode::InvalidParameter;
  }
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  StatusCode status = StatusCode::Success;
  for (;;) {
    yaml_document_t document;
    if (!yaml_parser_load(&parser, &document)) {
      status = StatusCode::YamlParseError;
      break;
    }
    yaml_node_t* root = yaml_document_get_root_node(&document);
    if (root == nullptr) {
      yaml_document_delete(&document);
      break;
    }
    Converter converter{&document, maxJsonBytes, {}};
    converter.out.swap(json);
    converter.Node(root, false, true, 0);
    converter.out.swap(json);
    yaml_document_delete(&document);
    status = converter.status;
    if (status != StatusCode::Success || firstOnly) break;
  }
  yaml_parser_delete(&parser);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    json.clear();
  }
  return status;
}

}  // namespace

StatusCode YamlToJson(const Buffer& yaml, Buffer& json) {
  std::string text;
  StatusCode status = Convert(yaml, text, false, kMaxYamlJsonBytes);
  if (status != StatusCode::Success) return status;
  json.Assign(text.data(), text.size());
  return StatusCode::Success;
}

StatusCode ParseYaml(const Buffer& yaml, Value::Map& target, size_t maxJsonBytes) {
  // Only the first document is read: the JSON reader refuses text after the object.
  std::string text;
  StatusCode status = Convert(yaml, text, true, maxJsonBytes);
  if (status != StatusCode::Success) return status;
  status = target.ParseJson(text, true);
  if (status != StatusCode::Success) NV_TRACE_RETURN(status);
  return status;
}

int WriteToBuffer(void* buffer, unsigned char* bytes, size_t size) {
  if (buffer == nullptr || bytes == nullptr) return 0;
  static_cast<Buffer*>(buffer)->Append(bytes, size);
  return 1;
}

StatusCode JsonToYaml(const Buffer& input, Buffer& yaml) {
  std::string_view text = TextOf(input);
  if (text.empty()) {
    NV_TRACE_RETURN(StatusCode::InvalidParameter);
    return StatusCode::InvalidParameter;
  }
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) {
    NV_TRACE_RETURN(StatusCode::YamlParseError);
    return StatusCode::YamlParseError;
  }
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  yaml_emitter_t emitter;
  if (!yaml_emitter_initialize(&emitter)) {
    yaml_parser_delete(&parser);
    NV_TRACE_RETURN(StatusCode::YamlEmitError);
    return StatusCode::YamlEmitError;
  }
  Buffer local;
  yaml_emitter_set_output(&emitter, WriteToBuffer, &local);
  StatusCode status = StatusCode::Success;
  for (bool done = false; !done;) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) {
      status = StatusCode::YamlParseError;
      break;
    }
    done = event.type == YAML_STREAM_END_EVENT;
    if (event.type == YAML_SEQUENCE_START_EVENT) {
      event.data.sequence_start.style = YAML_BLOCK_SEQUENCE_STYLE;
    } else if (event.type == YAML_MAPPING_START_EVENT) {
      event.data.mapping_start.style = YAML_BLOCK_MAPPING_STYLE;
    } else if (event.type == YAML_SCALAR_EVENT && event.data.scalar.length > 0) {
      event.data.scalar.style = YAML_PLAIN_SCALAR_STYLE;
      event.data.scalar.plain_implicit = 1;
    }
    // The emitter owns the event from here on, whether it succeeds or not.
    if (!yaml_emitter_emit(&emitter, &event)) {
      status = StatusCode::YamlEmitError;
      break;
    }
  }
  yaml_emitter_delete(&emitter);
  yaml_parser_delete(&parser);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  yaml.Assign(local.GetData(), local.GetSize());
  return StatusCode::Success;
}

StatusCode MapToYaml(const Buffer& json, Buffer& yaml) { return JsonToYaml(json, yaml); }

}  // namespace YamlLib
