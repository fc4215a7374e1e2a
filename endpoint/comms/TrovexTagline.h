#pragma once

// The greeting the database puts under "tagline" in its root answer; a server that answers
// with another one is not the database.
namespace Comms {
inline constexpr const char kTrovexTagline[] = "You Know, for Symbols";
}  // namespace Comms
