#pragma once

#include <cstdint>
#include <string>

#include "StatusCode.h"

class Buffer;
class UnicodeString;

namespace System {

// The five fields of uname; the outputs are untouched on failure.
StatusCode GetKernelInfo(std::string& systemName, std::string& nodeName, std::string& release,
                         std::string& version, std::string& machine);

StatusCode GetUptimeSeconds(uint64_t& seconds);

// The host's identifier in UUID text form: the first 32 hex digits of SHA-256 over the trimmed
// hardware product id (when one is readable) followed by the unique install string. Recomputed
// on every call; never logged, since host-bound keys derive from it.
StatusCode GenerateSystemUuid(UnicodeString& identifier);

// A 32-byte key and a 16-byte vector bound to this host: key = SHA-256(identifier, input),
// vector = the first 16 bytes of SHA-256(identifier, input, key).
StatusCode DeriveHostKey(const Buffer& fixedInput, Buffer& key, Buffer& vector);
// The same over the configured host-key input.
StatusCode DeriveHostKey(Buffer& key, Buffer& vector);

// The input that DeriveHostKey mixes into the key when the caller brings none. A setting
// rather than a secret: whoever changes it can no longer read what was stored under the old one.
void SetHostKeyInput(const Buffer& input);
Buffer GetHostKeyInput();
const Buffer& DefaultHostKeyInput();

}  // namespace System
