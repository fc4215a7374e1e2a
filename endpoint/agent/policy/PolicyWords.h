#pragma once

// The words of the policy's log lines for a switch.
namespace PolicyWords {

inline const char* YesNo(bool value) { return value ? "yes" : "no"; }
inline const char* TrueFalse(bool value) { return value ? "true" : "false"; }

}  // namespace PolicyWords
