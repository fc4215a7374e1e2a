#pragma once

#include <cstdint>
#include <string>

struct btf;

// Member offsets of kernel structures, for the probes that read them without their headers.
namespace BTF {

// The byte offset of the member a dotted path names ("task_struct.signal"; "(anon)" names a
// member without a name), or -1 when the path cannot be resolved to whole bytes. Typedefs are
// not followed: every intermediate member is declared with a struct type.
int64_t MemberOffset(const struct btf* btf, const std::string& path);

}  // namespace BTF
