#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace symbols {

enum class Base64Alphabet { Url, Standard };

// Unpadded base64, appended to out.
void AppendBase64(std::string& out, const uint8_t* data, size_t size,
                  Base64Alphabet alphabet = Base64Alphabet::Url);
// Writes Base64Length(size) characters.
void EncodeBase64To(char* out, const uint8_t* data, size_t size,
                    Base64Alphabet alphabet = Base64Alphabet::Url);
std::string Base64(std::string_view data, Base64Alphabet alphabet = Base64Alphabet::Url);
size_t Base64Length(size_t size);

// Unpadded base64 only: "=" and bytes outside the alphabet fail. The error text names the
// offset of the first bad byte, as "illegal base64 data at input byte %d".
bool DecodeBase64(std::string_view text, std::string& out, std::string* error = nullptr,
                  Base64Alphabet alphabet = Base64Alphabet::Url);

}  // namespace symbols
