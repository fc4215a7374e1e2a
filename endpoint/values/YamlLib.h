#pragma once

#include <cstddef>

#include "StatusCode.h"

class Buffer;

namespace Value {
class Map;
}

// Configuration arrives as YAML: it is turned into JSON text and read by the JSON reader. The
// other way, JSON text is re-emitted as block-style YAML for people to read.
namespace YamlLib {

// Aliases may expand a few bytes into a huge tree: past this much JSON a text is TooBig.
inline constexpr size_t kMaxYamlJsonBytes = size_t{64} << 20;

// The first document of the text, as a map; its top level must be a mapping.
StatusCode ParseYaml(const Buffer& yaml, Value::Map& target,
                     size_t maxJsonBytes = kMaxYamlJsonBytes);
// The JSON texts of every document of the stream, one after the other.
StatusCode YamlToJson(const Buffer& yaml, Buffer& json);
StatusCode JsonToYaml(const Buffer& input, Buffer& yaml);
StatusCode MapToYaml(const Buffer& json, Buffer& yaml);

// libyaml's write handler: appends to the Buffer given as data; 1 on success, 0 otherwise.
int WriteToBuffer(void* buffer, unsigned char* bytes, size_t size);

}  // namespace YamlLib
