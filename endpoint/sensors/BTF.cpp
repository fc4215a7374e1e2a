#include "BTF.h"

#include <bpf/btf.h>

#include <cstring>

#include "Log.h"

namespace BTF {

namespace {

constexpr size_t kMaxPath = 1024;

int64_t Failed(StatusCode status) {
  NV_TRACE_CLEANUP(status);
  return -1;
}

}  // namespace

int64_t MemberOffset(const struct btf* btf, const std::string& path) {
  if (btf == nullptr || path.size() >= kMaxPath) return Failed(StatusCode::UnexpectedFailure);
  char copy[kMaxPath];
  std::memcpy(copy, path.c_str(), path.size() + 1);
  char* cursor = nullptr;
  const char* token = strtok_r(copy, ".", &cursor);
  if (token == nullptr) return Failed(StatusCode::NotFound);
  const int32_t id = btf__find_by_name_kind(btf, token, BTF_KIND_STRUCT);
  if (id < 0) return Failed(StatusCode::NotFound);
  const struct btf_type* type = btf__type_by_id(btf, static_cast<uint32_t>(id));
  uint64_t bits = 0;
  while ((token = strtok_r(nullptr, ".", &cursor)) != nullptr) {
    if (type == nullptr || !btf_is_struct(type)) return Failed(StatusCode::NotFound);
    const bool anonymous = std::strcmp(token, "(anon)") == 0;
    const struct btf_member* found = nullptr;
    const struct btf_member* member = btf_members(type);
    for (uint16_t i = 0; i < btf_vlen(type) && found == nullptr; ++i, ++member) {
      const char* name = btf__name_by_offset(btf, member->name_off);
      const bool unnamed = name == nullptr || name[0] == '\0';
      if (anonymous ? unnamed : (!unnamed && std::strcmp(name, token) == 0)) found = member;
    }
    if (found == nullptr) return Failed(StatusCode::NotFound);
    if (btf_kflag(type)) {
      if (BTF_MEMBER_BITFIELD_SIZE(found->offset) != 0) return Failed(StatusCode::InvalidState);
      bits += BTF_MEMBER_BIT_OFFSET(found->offset);
    } else {
      bits += found->offset;
    }
    type = btf__type_by_id(btf, found->type);
    if (type == nullptr) return Failed(StatusCode::NotFound);
  }
  if (bits % 8 != 0) {
    NV_LOG(LogError, "bit offset not multiple of 8");
    return Failed(StatusCode::InvalidState);
  }
  return static_cast<int64_t>(bits / 8);
}

}  // namespace BTF
